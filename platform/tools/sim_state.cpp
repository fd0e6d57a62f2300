// platform-sim's commands on the state folder itself: its areas and keys.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/state.h"

#include "sim_commands.h"

namespace platform_sim {

namespace state = platform::state;

namespace {

nivola::json::Value valueFromText(const std::string& text) {
  if (auto parsed = nivola::json::parse(text)) return *parsed;
  return text;
}

}  // namespace

int runState(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  const std::size_t n = args.size();
  if (cmd == "path" && n == 1) {
    std::cout << state::directory() << "\n";
  } else if (cmd == "keys" && n == 1) {
    for (const auto& k : state::knownKeys())
      print({{"area", k.area}, {"key", k.key}, {"default", k.defaultValue}, {"help", k.help}});
  } else if (cmd == "areas" && n == 1) {
    for (const auto& a : state::areas()) std::cout << a << "\n";
  } else if (cmd == "get" && (n == 2 || n == 3)) {
    print(n == 2 ? state::read(args[1]) : state::value(args[1], args[2]));
  } else if (cmd == "set" && n == 4) {
    state::setValue(args[1], args[2], valueFromText(args[3]));
  } else if (cmd == "unset" && n == 3) {
    state::unsetValue(args[1], args[2]);
  } else if (cmd == "write" && n == 3) {
    auto object = nivola::json::parseObject(args[2]);
    if (!object) {
      std::fputs("platform-sim: not a JSON object\n", stderr);
      return 1;
    }
    state::write(args[1], *object);
  } else if (cmd == "reset" && (n == 1 || n == 2)) {
    if (n == 2) {
      state::remove(args[1]);
    } else {
      for (const auto& a : state::areas()) state::remove(a);
    }
  } else if (cmd == "system-path" && n == 2) {
    std::cout << state::systemPath(args[1]) << "\n";
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
