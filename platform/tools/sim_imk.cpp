// platform-sim's imk: a remote text client of a running input method.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/imk.h"
#include "platform_sim/remote_client.h"

#include "sim_commands.h"

namespace platform_sim {

namespace {

// The characters a key types on its own, as the keyboard sends them; the input method and the
// client then see the same key whether or not the characters were given.
std::string keyCharacters(long keyCode) {
  switch (keyCode) {
    case 36: return "\r";
    case 76: return "\x03";
    case 48: return "\t";
    case 49: return " ";
    case 51: return "\x7f";
    case 53: return "\x1b";
    case 117: return "\xEF\x9C\xA8";  // U+F728, forward delete
    case 123: return "\xEF\x9C\x82";  // U+F702, left arrow
    case 124: return "\xEF\x9C\x83";  // U+F703
    case 125: return "\xEF\x9C\x81";  // U+F701
    case 126: return "\xEF\x9C\x80";  // U+F700
    case 115: return "\xEF\x9C\xA9";  // U+F729, home
    case 119: return "\xEF\x9C\xAB";  // U+F72B, end
    case 116: return "\xEF\x9C\xAC";  // U+F72C, page up
    case 121: return "\xEF\x9C\xAD";  // U+F72D, page down
    default: return "";
  }
}

// NSEventModifierFlags of a modifier's name, and the key code of its left-hand key.
struct Modifier {
  const char* name;
  std::uint64_t flag;
  int keyCode;
};
constexpr Modifier kModifiers[] = {{"shift", platform::imk::modifier::shift, 56},
                                   {"control", platform::imk::modifier::control, 59},
                                   {"option", platform::imk::modifier::option, 58},
                                   {"command", platform::imk::modifier::command, 55}};

// "shift+control" (any order, each once) as flags; nothing for an unknown or repeated name.
std::optional<std::uint64_t> modifierFlags(const std::string& names, int* lastKeyCode = nullptr) {
  std::uint64_t flags = 0;
  for (std::size_t start = 0; start <= names.size();) {
    std::size_t end = names.find('+', start);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(start, end - start);
    const Modifier* found = nullptr;
    for (const auto& m : kModifiers)
      if (name == m.name) found = &m;
    if (!found || (flags & found->flag)) return std::nullopt;
    flags |= found->flag;
    if (lastKeyCode) *lastKeyCode = found->keyCode;
    start = end + 1;
  }
  return flags;
}

}  // namespace

int runImk(const std::vector<std::string>& args) {
  std::size_t i = 1;
  std::string name;
  std::string clientBundle;
  for (bool more = true; more;) {
    more = false;
    if (i + 1 < args.size() && args[i] == "--name") {
      name = args[i + 1];
      i += 2;
      more = true;
    } else if (i + 1 < args.size() && args[i] == "--client") {
      clientBundle = args[i + 1];
      i += 2;
      more = true;
    }
  }
  if (i >= args.size()) return usage();
  std::optional<platform_sim::RemoteClient> client;
  if (name.empty()) {
    // The first server that answers (sockets of ended servers are skipped).
    for (const auto& path : platform::imk::serverSocketPaths())
      if ((client = platform_sim::RemoteClient::connectToSocket(path))) break;
  } else {
    client = platform_sim::RemoteClient::connect(name);
  }
  if (!client) {
    std::fputs("platform-sim: no input method server answers\n", stderr);
    return 1;
  }
  auto send = [&](const nivola::json::Value& request) -> nivola::json::Value {
    auto reply = client->request(request);
    if (!reply) throw std::runtime_error("the input method did not answer");
    if (reply->value("ok", false) != true) throw std::runtime_error("refused: " + reply->value("error", std::string()));
    return *reply;
  };
  auto shown = [](const nivola::json::Value& reply) {
    return nivola::json::Value{{"text", reply.value("text", "")},
                               {"markedText", reply.value("markedText", "")},
                               {"selection", reply.value("selection", nivola::json::Value())},
                               {"marked", reply.value("marked", nivola::json::Value())}};
  };
  for (; i < args.size(); ++i) {
    const std::string& step = args[i];
    const bool hasArg = i + 1 < args.size();
    if (step == "activate" && !clientBundle.empty()) {
      send({{"op", step}, {"bundleIdentifier", clientBundle}});
    } else if (step == "activate" || step == "deactivate" || step == "commit" || step == "ping") {
      send({{"op", step}});
    } else if (step == "show") {
      print(shown(send({{"op", "state"}})));
    } else if (step == "type" && hasArg) {
      auto text = nivola::utf8::toUtf16(args[++i]);
      if (!text) return usage();
      for (char16_t c : *text) {
        auto event = platform::imk::keyEventForCharacter(c);
        if (!event) {
          std::fprintf(stderr, "platform-sim: no key types U+%04X\n", static_cast<unsigned>(c));
          return 1;
        }
        send(platform_sim::RemoteClient::keyRequest(*event));
      }
    } else if (step == "key" && hasArg) {
      // [<modifier>+...]<code>: the modifiers held while the key goes down.
      const std::string& spec = args[++i];
      const std::size_t plus = spec.rfind('+');
      std::uint64_t flags = 0;
      if (plus != std::string::npos) {
        const auto held = modifierFlags(spec.substr(0, plus));
        if (!held) return usage();
        flags = *held;
      }
      const std::string digits = plus == std::string::npos ? spec : spec.substr(plus + 1);
      char* end = nullptr;
      const long code = std::strtol(digits.c_str(), &end, 10);
      if (digits.empty() || *end || code < 0 || code > 0xFFFF) return usage();
      nivola::json::Value request{
          {"op", "key"}, {"keyCode", code}, {"characters", keyCharacters(code)}, {"modifierFlags", flags}};
      if (i + 1 < args.size() && args[i + 1].size() == 1) request["characters"] = args[++i];
      send(request);
    } else if (step == "modifiers" && hasArg) {
      // A modifier change (flagsChanged): the modifiers now held, none for all released. Its key
      // code is the last named modifier's key, or Shift's for a release.
      int keyCode = 56;
      std::uint64_t flags = 0;
      if (args[++i] != "none") {
        const auto held = modifierFlags(args[i], &keyCode);
        if (!held) return usage();
        flags = *held;
      }
      send({{"op", "key"},
            {"type", platform::imk::event_type::flagsChanged},
            {"keyCode", keyCode},
            {"characters", ""},
            {"modifierFlags", flags}});
    } else if (step == "set-text" && hasArg) {
      send({{"op", "set-text"}, {"text", args[++i]}});
    } else if (step == "windows" && hasArg) {
      std::string folder = platform::files::absolutePath(args[++i]);
      double scale = 1;
      if (i + 2 < args.size() && args[i + 1] == "--scale") {
        scale = std::atof(args[i + 2].c_str());
        i += 2;
      }
      platform::files::createDirectories(folder, 0700);
      const nivola::json::Value reply = send({{"op", "windows"}, {"folder", folder}, {"scale", scale}});
      for (const auto& file : reply.value("files", nivola::json::Value::array())) print(file);
    } else if (step == "wait" && hasArg) {
      ::usleep(static_cast<useconds_t>(std::atof(args[++i].c_str()) * 1e6));
    } else {
      return usage();
    }
  }
  return 0;
}

}  // namespace platform_sim
