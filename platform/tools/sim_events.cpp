// platform-sim's events: user input events and idle time.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/events.h"

#include "sim_commands.h"

namespace platform_sim {

int runEvents(const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  if (args[1] == "input" && n >= 3) {
    for (std::size_t i = 2; i < n; ++i) {
      char* end = nullptr;
      const long type = std::strtol(args[i].c_str(), &end, 10);
      if (*end || type < 0 || type > 64) return usage();
      platform::events::recordInputEvent(static_cast<std::uint32_t>(type), platform::clock::uptimeSeconds());
    }
  } else if (args[1] == "idle" && (n == 2 || n == 3)) {
    const double idle = n == 2 ? platform::events::secondsSinceLastInput()
                               : platform::events::secondsSinceLastEventType(
                                     static_cast<std::uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10)));
    print(idle);
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
