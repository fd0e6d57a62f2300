// platform-sim's services: the Services menus and their providers.
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/services.h"

#include "sim_commands.h"

namespace platform_sim {

namespace services = platform::services;

int runServices(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const std::size_t n = args.size();
  if (verb == "list" && n == 2) {
    for (const auto& entry : services::menuEntries()) {
      print({{"title", entry.title},
             {"message", entry.message},
             {"sendTypes", entry.sendTypes},
             {"bundle", entry.bundlePath},
             {"identifier", entry.bundleIdentifier},
             {"running", services::runningProvider(entry.bundlePath).has_value()}});
    }
  } else if (verb == "perform" && n == 5 && args[3] == "--text") {
    services::Pasteboard pasteboard;
    pasteboard.setString(args[4]);
    const services::PerformResult result = services::performService(args[2], pasteboard);
    print({{"taken", result.taken},
           {"provider", result.provider},
           {"error", result.error ? nivola::json::Value(*result.error) : nivola::json::Value()}});
    return result.taken ? 0 : 1;
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
