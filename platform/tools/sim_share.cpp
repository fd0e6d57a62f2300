// platform-sim's share: what the sharing services were given.
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/sharing.h"

#include "sim_commands.h"

namespace platform_sim {

int runShare(const std::vector<std::string>& args) {
  if (args[1] == "log" && args.size() == 2) {
    for (const auto& entry : platform::sharing::performed()) print(entry);
    return 0;
  }
  return usage();
}

}  // namespace platform_sim
