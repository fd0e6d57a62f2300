// platform-sim's dialogs: scripted answers to dialogs and the dialogs shown.
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/state.h"

#include "sim_commands.h"

namespace platform_sim {

namespace state = platform::state;

int runDialogs(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const bool titled = args.size() == 5 && args[2] == "--title";
  if (verb == "answer" && (args.size() == 3 || titled)) {
    auto object = nivola::json::parseObject(args.back());
    if (!object) {
      std::fputs("platform-sim: not a JSON object\n", stderr);
      return 1;
    }
    if (titled) (*object)["title"] = args[3];
    state::update("dialogs", [&](nivola::json::Value& v) {
      if (!v["answers"].is_array()) v["answers"] = nivola::json::Value::array();
      v["answers"].push_back(*object);
    });
  } else if ((verb == "shown" || verb == "pending") && args.size() == 2) {
    const nivola::json::Value list = state::value("dialogs", verb == "shown" ? "shown" : "answers");
    for (const auto& entry : list) print(entry);
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
