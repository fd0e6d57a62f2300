// platform-sim's input-sources: the input source registry.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/input_sources.h"
#include "platform/state.h"

#include "sim_commands.h"

namespace platform_sim {

namespace state = platform::state;
namespace tis = platform::input_sources;

namespace {

nivola::json::Value sourceJson(const tis::InputSource& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? nivola::json::Value(*v) : nivola::json::Value(); };
  auto flag = [](const std::optional<bool>& v) { return v ? nivola::json::Value(*v) : nivola::json::Value(); };
  return {{"id", s.id},
          {"bundleId", text(s.bundleId)},
          {"bundlePath", text(s.bundlePath)},
          {"selectCapable", flag(s.selectCapable)},
          {"enabled", flag(s.enabled)},
          {"selected", flag(s.selected)},
          {"type", text(s.type)},
          {"name", text(s.localizedName)}};
}

}  // namespace

int runInputSources(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const std::size_t n = args.size();
  if (verb == "list" && n == 2) {
    auto sources = tis::list({}, true);
    if (!sources) {
      std::fputs("platform-sim: the registry gave no list\n", stderr);
      return 1;
    }
    for (const auto& s : *sources) print(sourceJson(s));
  } else if (verb == "current" && n == 2) {
    print(sourceJson(*tis::currentKeyboardInputSource()));
  } else if (verb == "seed" && (n == 3 || n == 4)) {
    auto sources = nivola::json::parse(args[2]);
    if (!sources || !sources->is_array()) {
      std::fputs("platform-sim: not a JSON array\n", stderr);
      return 1;
    }
    state::update("input-sources", [&](nivola::json::Value& registry) {
      registry["sources"] = *sources;
      if (n == 4)
        registry["current"] = args[3];
      else
        registry.erase("current");
    });
  } else if (verb == "fail" && (n == 4 || n == 5)) {
    char* end = nullptr;
    long status = std::strtol(args[n - 1].c_str(), &end, 10);
    if (!end || *end || args[n - 1].empty()) return usage();
    std::string key = n == 5 ? args[2] + ":" + args[3] : args[2];
    state::update("input-sources", [&](nivola::json::Value& registry) {
      if (!registry["faults"].is_object()) registry["faults"] = nivola::json::Value::object();
      registry["faults"][key] = status;
    });
  } else if ((verb == "register" || verb == "enable" || verb == "disable" || verb == "select") && n == 3) {
    tis::OSStatus status = verb == "register"  ? tis::registerInputSource(args[2])
                           : verb == "enable"  ? tis::enable(args[2])
                           : verb == "disable" ? tis::disable(args[2])
                                               : tis::select(args[2]);
    std::cout << status << "\n";
    return status == 0 ? 0 : 1;
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
