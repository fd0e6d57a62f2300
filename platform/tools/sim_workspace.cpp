// platform-sim's apps and workspace: the running applications and the workspace stand-in.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "platform/state.h"
#include "platform/workspace.h"

#include "sim_commands.h"

namespace platform_sim {

namespace process = platform::process;
namespace state = platform::state;
namespace workspace = platform::workspace;

int runApps(const std::vector<std::string>&) {
  // Each HOME is a machine of its own: its applications are the ones sharing its state folder.
  for (const auto& app : process::runningApplications({.realUser = ::getuid(), .bundlePath = std::nullopt})) {
    if (!workspace::onThisMachine(app.pid)) continue;
    print({{"pid", app.pid},
           {"executable", app.executablePath},
           {"bundle", app.bundlePath},
           {"identifier", app.bundleIdentifier ? nivola::json::Value(*app.bundleIdentifier) : nivola::json::Value()}});
  }
  return 0;
}

int runWorkspace(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const std::size_t n = args.size();
  if (verb == "answer" && n == 3) {
    auto object = nivola::json::parseObject(args[2]);
    if (!object) {
      std::fputs("platform-sim: not a JSON object\n", stderr);
      return 1;
    }
    state::update("workspace", [&](nivola::json::Value& v) {
      if (!v["openAnswers"].is_array()) v["openAnswers"] = nivola::json::Value::array();
      v["openAnswers"].push_back(*object);
    });
  } else if (verb == "frontmost" && n == 2) {
    auto app = workspace::frontmostApplication();
    print(
        app ? nivola::json::Value{{"pid", app->processIdentifier()},
                                  {"bundle",
                                   app->bundlePath() ? nivola::json::Value(*app->bundlePath()) : nivola::json::Value()},
                                  {"identifier", app->bundleIdentifier() ? nivola::json::Value(*app->bundleIdentifier())
                                                                         : nivola::json::Value()}}
            : nivola::json::Value());
  } else if (verb == "frontmost" && n == 3) {
    if (args[2] == "none") {
      state::unsetValue("workspace", "frontmost");
    } else {
      char* end = nullptr;
      long pid = std::strtol(args[2].c_str(), &end, 10);
      if (!end || *end || pid <= 0 || pid > 0x7fffffff) return usage();
      state::setValue("workspace", "frontmost", static_cast<int>(pid));
    }
  } else if ((verb == "opened" || verb == "registered") && n == 2) {
    nivola::json::Value list = state::value("workspace", verb);
    for (const auto& entry : list) print(entry);
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
