// platform-sim: the command-line face of the platform state folder.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/code_signing.h"
#include "platform/cursors.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/finder_sync.h"
#include "platform/images.h"
#include "platform/imk.h"
#include "platform/input_sources.h"
#include "platform/json.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/services.h"
#include "platform/sharing.h"
#include "platform/state.h"
#include "platform/workspace.h"
#include "platform_sim/remote_client.h"

namespace {

namespace codesign = platform::code_signing;
namespace json = platform::json;
namespace tis = platform::input_sources;
namespace notifications = platform::notifications;
namespace process = platform::process;
namespace state = platform::state;
namespace workspace = platform::workspace;

const char* kUsage =
    "usage: platform-sim <command> [arguments]\n"
    "  path                          print the state folder\n"
    "  keys                          list the known keys with their defaults\n"
    "  areas                         list the areas that have state\n"
    "  get <area> [<key>]            print an area (JSON object) or one value (default if unset)\n"
    "  set <area> <key> <value>      set a known key; the value is JSON (a bare word is a string)\n"
    "  unset <area> <key>            forget a value\n"
    "  write <area> <json-object>    replace a whole area\n"
    "  reset [<area>]                forget an area, or all state\n"
    "  system-path <fixed-path>      where a fixed system path lives on this machine\n"
    "  post <name> [<object> [<user-info-json>]]   post a distributed notification\n"
    "  listen [<name>] [--seconds N] [--count N]   print distributed notifications as JSON lines\n"
    "  apps                          running applications as JSON lines\n"
    "  workspace answer <json-object>   script the answer of the next open (see platform/testing.h)\n"
    "  workspace frontmost [<pid>|none] print or record the frontmost application\n"
    "  workspace opened                 what was opened, as JSON lines\n"
    "  workspace registered             Launch Services registrations, as JSON lines\n"
    "  cursors seed [default|<json>] reset the window server's cursors: the default seed, or\n"
    "                                {\"registered\":{name:cursor},\"system\":[{\"number\",\"name\",\"cursor\"}]}\n"
    "  cursors dump [<name>] [--pixels] [--png <folder>]   registered cursors as JSON lines\n"
    "                                (rgba in base64; each image also as <folder>/<name>-<i>.png)\n"
    "  cursors fault register|remove <status> [<name>] [--times N] [--skip N]\n"
    "                                refuse calls with a status (after letting N through)\n"
    "  cursors fault readback <times> [<name>] [--skip N]\n"
    "                                read-backs come back with one pixel changed\n"
    "  cursors clear-faults | log | clear-log\n"
    "  codesign trust <pem-file>        keep a certificate as an anchor of \"anchor apple generic\"\n"
    "  codesign sign <path> <identifier> <key-pem-file> <cert-pem-file>...   sign a bundle or program\n"
    "  codesign check <path> [<requirement>]   print the validity status (exit 1 unless 0)\n"
    "  codesign info <path>             signing information as JSON\n"
    "  input-sources list | current     the registry's sources (all installed) as JSON lines\n"
    "  input-sources seed <json-array> [<current-id>]   replace the registry's sources\n"
    "  input-sources fail <operation> [<id>] <status>   fail the next list/enable/disable/select/register\n"
    "  input-sources register <bundle> | enable <id> | disable <id> | select <id>   print the status\n"
    "  imk [--name <connection>] [--client <bundle-id>] <step>...   a text client of a running input\n"
    "                                method (default: the one serving), standing for an application\n"
    "                                (default: com.orvane.platform-sim.imk); steps, in order:\n"
    "                                activate | deactivate | commit | type <text> |\n"
    "                                key [<modifier>+...]<code> [<characters>] (a key down with\n"
    "                                those modifiers held: shift, control, option, command) |\n"
    "                                modifiers <modifier>[+...]|none (the modifiers held change) |\n"
    "                                set-text <text> |\n"
    "                                show (prints text, markedText, selection, marked as JSON) |\n"
    "                                windows <folder> [--scale S] (PNGs of its visible windows) |\n"
    "                                ping | wait <seconds>\n"
    "  events input <type>...        record user input events now (CGEventType: 10 key down, 1 click)\n"
    "  events idle [<type>]          seconds since the last input event (of the type)\n"
    "  finder select <path>...       the Finder window's selected items (none: nothing selected)\n"
    "  finder target <path>|none     the folder the Finder window shows\n"
    "  finder enable | disable       the user's switch of the Finder Sync extension\n"
    "  finder menu [items|container|sidebar|toolbar]   print the running extension's menu of a kind\n"
    "  finder choose [--wait] <kind> <title>...   choose the item reached through these titles (one\n"
    "                                a level); --wait: wait until NivolaTools is done with it and\n"
    "                                print the dialogs it showed meanwhile, each with its answer, as\n"
    "                                JSON lines (exit 1 when it ended in \"操作未完成\")\n"
    "  finder toolbar                the extension's toolbar item as JSON\n"
    "  dialogs answer [--title <title>] <json-object>   script the answer of the next dialog of any\n"
    "                                process: {\"button\": N, \"texts\": [...], \"selectedItem\": N,\n"
    "                                \"urls\": [...]}; with --title only the dialog of that title takes it\n"
    "  dialogs pending               the scripted answers not taken yet, in order, as JSON lines\n"
    "  dialogs shown                 the dialogs shown since the last reset, as JSON lines\n"
    "  services list                 the Services menus' entries as JSON lines, each with whether\n"
    "                                its provider runs\n"
    "  services perform <title-or-message> --text <text>   pick a Services menu item with the text\n"
    "                                selected: its running provider's method gets it on a private\n"
    "                                pasteboard; prints {\"taken\",\"provider\",\"error\"}, exit 1 unless taken\n"
    "  share log                     what the sharing services (AirDrop) were given, as JSON lines\n"
    "  --help                        print this help\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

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

void print(const json::Value& value) { std::cout << json::dumpCompact(value) << "\n" << std::flush; }

json::Value valueFromText(const std::string& text) {
  if (auto parsed = json::parse(text)) return *parsed;
  return text;
}

int runWorkspace(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const std::size_t n = args.size();
  if (verb == "answer" && n == 3) {
    auto object = json::parseObject(args[2]);
    if (!object) {
      std::fputs("platform-sim: not a JSON object\n", stderr);
      return 1;
    }
    state::update("workspace", [&](json::Value& v) {
      if (!v["openAnswers"].is_array()) v["openAnswers"] = json::Value::array();
      v["openAnswers"].push_back(*object);
    });
  } else if (verb == "frontmost" && n == 2) {
    auto app = workspace::frontmostApplication();
    print(app ? json::Value{{"pid", app->processIdentifier()},
                            {"bundle", app->bundlePath() ? json::Value(*app->bundlePath()) : json::Value()},
                            {"identifier",
                             app->bundleIdentifier() ? json::Value(*app->bundleIdentifier()) : json::Value()}}
              : json::Value());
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
    json::Value list = state::value("workspace", verb);
    for (const auto& entry : list) print(entry);
  } else {
    return usage();
  }
  return 0;
}

// A whole decimal number given on the command line; anything else is a usage error.
struct UsageError {};
int intArgument(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || !end || *end || errno == ERANGE || value < INT_MIN || value > INT_MAX) throw UsageError{};
  return static_cast<int>(value);
}

namespace cursors = platform::cursors;

int runCursors(const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  const std::string verb = n >= 2 ? args[1] : "";
  if (verb == "seed" && (n == 2 || n == 3)) {
    if (n == 2 || args[2] == "default") {
      cursors::seedDefault();
      return 0;
    }
    auto object = json::parseObject(args[2]);
    if (!object) return usage();
    std::vector<std::pair<std::string, cursors::Cursor>> registered;
    std::vector<std::tuple<int, std::string, std::optional<cursors::Cursor>>> table;
    if (object->contains("registered")) {
      for (const auto& [name, value] : (*object)["registered"].items()) {
        auto cursor = cursors::cursorFromJson(value);
        if (!cursor) throw std::invalid_argument("malformed cursor " + name);
        registered.emplace_back(name, std::move(*cursor));
      }
    }
    if (object->contains("system")) {
      for (const auto& entry : (*object)["system"]) {
        std::optional<cursors::Cursor> cursor;
        if (entry.contains("cursor")) {
          cursor = cursors::cursorFromJson(entry["cursor"]);
          if (!cursor) throw std::invalid_argument("malformed system cursor");
        }
        table.emplace_back(entry.at("number").get<int>(), entry.at("name").get<std::string>(), std::move(cursor));
      }
    }
    cursors::seed(registered, table);
  } else if (verb == "dump" && n <= 5) {
    bool pixels = false;
    std::string only;
    std::string pngFolder;
    for (std::size_t i = 2; i < n; ++i) {
      if (args[i] == "--pixels")
        pixels = true;
      else if (args[i] == "--png" && i + 1 < n)
        pngFolder = args[++i];
      else if (only.empty())
        only = args[i];
      else
        return usage();
    }
    for (const auto& [name, cursor] : cursors::registeredCursors()) {
      if (!only.empty() && name != only) continue;
      json::Value line = cursors::cursorToJson(cursor, pixels);
      line["name"] = name;
      // Each image as <name>-<index>.png, for a person to look at.
      for (std::size_t i = 0; !pngFolder.empty() && i < cursor.images.size(); ++i) {
        const cursors::Image& image = cursor.images[i];
        platform::images::Bitmap bitmap{.width = image.width,
                                        .height = image.height,
                                        .pointWidth = double(image.width),
                                        .pointHeight = double(image.height),
                                        .pixels = image.rgba};
        const std::string path = platform::files::joinPath(pngFolder, name + "-" + std::to_string(i) + ".png");
        platform::files::writeFileAtomic(path, platform::images::encodePng(bitmap), {.mode = 0644});
        line["images"][i]["png"] = path;
      }
      print(line);
    }
  } else if (verb == "fault" && n >= 4) {
    cursors::Fault fault;
    fault.operation = args[2];
    std::size_t i = 4;
    if (fault.operation == "readback") {
      fault.times = intArgument(args[3]);
    } else {
      fault.status = intArgument(args[3]);
    }
    for (; i < n; ++i) {
      if (args[i] == "--times" && i + 1 < n && fault.operation != "readback")
        fault.times = intArgument(args[++i]);
      else if (args[i] == "--skip" && i + 1 < n)
        fault.skip = intArgument(args[++i]);
      else if (fault.name.empty())
        fault.name = args[i];
      else
        return usage();
    }
    cursors::addFault(fault);
  } else if (verb == "clear-faults" && n == 2) {
    cursors::clearFaults();
  } else if (verb == "log" && n == 2) {
    for (const auto& entry : cursors::callLog()) print(entry);
  } else if (verb == "clear-log" && n == 2) {
    cursors::clearCallLog();
  } else {
    return usage();
  }
  return 0;
}

int runCodesign(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const std::size_t n = args.size();
  if (verb == "trust" && n == 3) {
    std::string pem = platform::files::readFile(args[2]);
    state::update("code-signing", [&](json::Value& v) {
      if (!v["anchors"].is_array()) v["anchors"] = json::Value::array();
      v["anchors"].push_back(pem);
    });
  } else if (verb == "sign" && n >= 6) {
    std::vector<std::string> certificates;
    for (std::size_t i = 5; i < n; ++i) certificates.push_back(platform::files::readFile(args[i]));
    auto status = codesign::sign(args[2], args[3], platform::files::readFile(args[4]), certificates);
    if (status != 0) {
      std::fprintf(stderr, "platform-sim: signing failed: %d\n", static_cast<int>(status));
      return 1;
    }
  } else if (verb == "check" && (n == 3 || n == 4)) {
    std::optional<codesign::Code> code;
    std::optional<codesign::Requirement> requirement;
    auto status = codesign::createStaticCodeWithPath(args[2], code);
    if (status == 0 && n == 4) status = codesign::createRequirement(args[3], requirement);
    if (status == 0)
      status = codesign::checkValidity(
          *code,
          codesign::kSecCSCheckAllArchitectures | codesign::kSecCSCheckNestedCode | codesign::kSecCSStrictValidate,
          requirement ? &*requirement : nullptr);
    std::cout << status << "\n";
    return status == 0 ? 0 : 1;
  } else if (verb == "info" && n == 3) {
    std::optional<codesign::Code> code;
    codesign::SigningInformation info;
    auto status = codesign::createStaticCodeWithPath(args[2], code);
    if (status == 0) status = codesign::copySigningInformation(*code, codesign::kSecCSSigningInformation, info);
    if (status != 0) {
      std::fprintf(stderr, "platform-sim: %d\n", static_cast<int>(status));
      return 1;
    }
    print({{"signed", info.signedCode},
           {"identifier", info.identifier ? json::Value(*info.identifier) : json::Value()},
           {"teamIdentifier", info.teamIdentifier ? json::Value(*info.teamIdentifier) : json::Value()}});
  } else {
    return usage();
  }
  return 0;
}

json::Value sourceJson(const tis::InputSource& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  auto flag = [](const std::optional<bool>& v) { return v ? json::Value(*v) : json::Value(); };
  return {{"id", s.id},
          {"bundleId", text(s.bundleId)},
          {"bundlePath", text(s.bundlePath)},
          {"selectCapable", flag(s.selectCapable)},
          {"enabled", flag(s.enabled)},
          {"selected", flag(s.selected)},
          {"type", text(s.type)},
          {"name", text(s.localizedName)}};
}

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
    auto sources = json::parse(args[2]);
    if (!sources || !sources->is_array()) {
      std::fputs("platform-sim: not a JSON array\n", stderr);
      return 1;
    }
    state::update("input-sources", [&](json::Value& registry) {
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
    state::update("input-sources", [&](json::Value& registry) {
      if (!registry["faults"].is_object()) registry["faults"] = json::Value::object();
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

// ---- imk: a remote text client --------------------------------------------------------------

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
  auto send = [&](const json::Value& request) -> json::Value {
    auto reply = client->request(request);
    if (!reply) throw std::runtime_error("the input method did not answer");
    if (reply->value("ok", false) != true) throw std::runtime_error("refused: " + reply->value("error", std::string()));
    return *reply;
  };
  auto shown = [](const json::Value& reply) {
    return json::Value{{"text", reply.value("text", "")},
                       {"markedText", reply.value("markedText", "")},
                       {"selection", reply.value("selection", json::Value())},
                       {"marked", reply.value("marked", json::Value())}};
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
      json::Value request{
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
      const json::Value reply = send({{"op", "windows"}, {"folder", folder}, {"scale", scale}});
      for (const auto& file : reply.value("files", json::Value::array())) print(file);
    } else if (step == "wait" && hasArg) {
      ::usleep(static_cast<useconds_t>(std::atof(args[++i].c_str()) * 1e6));
    } else {
      return usage();
    }
  }
  return 0;
}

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

// ---- finder: the Finder stand-in --------------------------------------------------------------

std::optional<int> menuKind(const std::string& word) {
  if (word == "items") return 0;
  if (word == "container") return 1;
  if (word == "sidebar") return 2;
  if (word == "toolbar") return 3;
  return std::nullopt;
}

// How long `finder choose --wait` waits for NivolaTools (it may be started for the request, and
// its dialogs are answered at once by scripted answers or cancelled).
constexpr double kChooseWaitSeconds = 120;

// One request to the running extension and its reply; the request is sent again while no reply
// comes (the extension carries each out once).
json::Value askExtension(json::Value request) {
  // The extension loaded last that still runs: one that ended (a zombie too) or is stopped
  // leaves the others serving.
  const auto serving = [](std::int64_t pid) {
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
           platform::process::ownProcessState(static_cast<pid_t>(pid)) == platform::process::ProcessState::running;
  };
  std::int64_t pid = 0;
  const json::Value running = state::value("finder", "extensions");
  for (auto it = running.rbegin(); it != running.rend() && pid == 0; ++it) {
    const auto listed = json::integerValue(*it).value_or(0);
    if (serving(listed)) pid = listed;
  }
  if (pid == 0) throw std::runtime_error("no Finder Sync extension runs");
  request["pid"] = pid;
  request["id"] = std::to_string(::getpid()) + "-" + std::to_string(platform::clock::wallClockMillis());
  auto& center = notifications::DistributedNotificationCenter::defaultCenter();
  std::optional<json::Value> reply;
  // It hears only this request's wait: the run loop goes on (choose --wait) after it returns.
  const notifications::ObserverId observer =
      center.addObserver(platform::finder_sync::kFinderReplyNotification, [&](const notifications::Notification& note) {
        if (!note.object.is_string()) return;
        auto parsed = json::parseObject(note.object.get<std::string>());
        if (parsed && parsed->value("id", json::Value()) == request["id"]) reply = std::move(*parsed);
      });
  auto& loop = platform::runloop::RunLoop::main();
  const std::string text = json::dumpCompact(request);
  for (int attempt = 0; attempt < 30 && !reply && serving(pid); ++attempt) {
    center.post(platform::finder_sync::kFinderRequestNotification, text);
    loop.runUntil([&] { return reply.has_value(); }, 1.0, 0.02);
  }
  center.removeObserver(observer);
  if (!reply) throw std::runtime_error("the Finder Sync extension did not answer");
  return *reply;
}

int runFinder(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const std::size_t n = args.size();
  if (verb == "select") {
    state::setValue("finder", "selection", std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (verb == "target" && n == 3) {
    state::setValue("finder", "target", args[2] == "none" ? std::string() : args[2]);
  } else if ((verb == "enable" || verb == "disable") && n == 2) {
    state::setValue("finder", "enabled", verb == "enable");
  } else if (verb == "menu" && n <= 3) {
    const auto kind = menuKind(n == 3 ? args[2] : "items");
    if (!kind) throw UsageError();
    const json::Value reply = askExtension({{"kind", *kind}});
    if (!reply.contains("menu")) throw std::runtime_error(reply.value("error", std::string("no menu")));
    std::cout << reply["menu"].get<std::string>() << std::flush;
  } else if (verb == "choose" && n >= 4) {
    const bool wait = args[2] == "--wait";
    const std::size_t first = wait ? 3 : 2;
    if (n < first + 2) throw UsageError();
    const auto kind = menuKind(args[first]);
    if (!kind) throw UsageError();
    // A request from Finder ends with NivolaTools hiding itself: listen before choosing.
    std::optional<pid_t> done;
    std::optional<notifications::ObserverId> observer;
    std::int64_t before = 0;
    if (wait) {
      before = json::integerValue(state::value("dialogs", "count")).value_or(0);
      observer = workspace::addWorkspaceObserver(workspace::NSWorkspaceDidHideApplicationNotification,
                                                 [&](const notifications::Notification& note) {
                                                   if (!done) done = note.senderPid;
                                                 });
    }
    const json::Value reply =
        askExtension({{"kind", *kind},
                      {"choose", std::vector<std::string>(args.begin() + static_cast<long>(first) + 1, args.end())}});
    if (!reply.value("chosen", false)) throw std::runtime_error(reply.value("error", std::string("not chosen")));
    if (!wait) return 0;
    platform::runloop::RunLoop::main().runUntil([&] { return done.has_value(); }, kChooseWaitSeconds, 0.1);
    workspace::removeWorkspaceObserver(*observer);
    if (!done) throw std::runtime_error("NivolaTools did not finish the request");
    bool failed = false;
    for (const auto& dialog : state::value("dialogs", "shown")) {
      if (json::integerValue(dialog.value("number", json::Value(0))).value_or(0) <= before) continue;
      if (json::integerValue(dialog.value("pid", json::Value(0))).value_or(0) != *done) continue;
      if (dialog.value("messageText", std::string()) == "操作未完成") failed = true;
      print({{"messageText", dialog.value("messageText", json::Value(""))},
             {"informativeText", dialog.value("informativeText", json::Value(""))},
             {"buttons", dialog.value("buttons", json::Value::array())},
             {"answer", dialog.value("answer", json::Value())}});
    }
    return failed ? 1 : 0;
  } else if (verb == "toolbar" && n == 2) {
    json::Value reply = askExtension({{"toolbar", true}});
    reply.erase("id");
    reply.erase("pid");
    print(reply);
  } else {
    return usage();
  }
  return 0;
}

int runDialogs(const std::vector<std::string>& args) {
  const std::string& verb = args[1];
  const bool titled = args.size() == 5 && args[2] == "--title";
  if (verb == "answer" && (args.size() == 3 || titled)) {
    auto object = json::parseObject(args.back());
    if (!object) {
      std::fputs("platform-sim: not a JSON object\n", stderr);
      return 1;
    }
    if (titled) (*object)["title"] = args[3];
    state::update("dialogs", [&](json::Value& v) {
      if (!v["answers"].is_array()) v["answers"] = json::Value::array();
      v["answers"].push_back(*object);
    });
  } else if ((verb == "shown" || verb == "pending") && args.size() == 2) {
    const json::Value list = state::value("dialogs", verb == "shown" ? "shown" : "answers");
    for (const auto& entry : list) print(entry);
  } else {
    return usage();
  }
  return 0;
}

// ---- services and sharing ------------------------------------------------------------------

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
           {"error", result.error ? json::Value(*result.error) : json::Value()}});
    return result.taken ? 0 : 1;
  } else {
    return usage();
  }
  return 0;
}

int runShare(const std::vector<std::string>& args) {
  if (args[1] == "log" && args.size() == 2) {
    for (const auto& entry : platform::sharing::performed()) print(entry);
    return 0;
  }
  return usage();
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
    auto object = json::parseObject(args[2]);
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
  } else if (cmd == "post" && n >= 2 && n <= 4) {
    json::Value object = n >= 3 ? json::Value(args[2]) : json::Value();
    json::Value userInfo;
    if (n == 4) {
      auto parsed = json::parseObject(args[3]);
      if (!parsed) {
        std::fputs("platform-sim: user info must be a JSON object\n", stderr);
        return 1;
      }
      userInfo = *parsed;
    }
    notifications::DistributedNotificationCenter::defaultCenter().post(args[1], object, userInfo);
  } else if (cmd == "listen") {
    std::string name;
    double seconds = 1e9;
    long count = -1;
    for (std::size_t i = 1; i < n; ++i) {
      if (args[i] == "--seconds" && i + 1 < n) {
        seconds = std::atof(args[++i].c_str());
      } else if (args[i] == "--count" && i + 1 < n) {
        count = std::atol(args[++i].c_str());
      } else if (name.empty() && args[i].rfind("--", 0) != 0) {
        name = args[i];
      } else {
        return usage();
      }
    }
    long received = 0;
    auto& loop = platform::runloop::RunLoop::main();
    notifications::DistributedNotificationCenter::defaultCenter().addObserver(
        name, [&](const notifications::Notification& note) {
          print({{"name", note.name}, {"object", note.object}, {"userInfo", note.userInfo}, {"pid", note.senderPid}});
          ++received;
        });
    // A line on standard error tells a waiting test that the socket is ready.
    std::fputs("listening\n", stderr);
    std::fflush(stderr);
    loop.runUntil([&] { return count >= 0 && received >= count; }, seconds, 0.1);
  } else if (cmd == "cursors") {
    return runCursors(args);
  } else if (cmd == "apps" && n == 1) {
    // Each HOME is a machine of its own: its applications are the ones sharing its state folder.
    for (const auto& app : process::runningApplications({.realUser = ::getuid(), .bundlePath = std::nullopt})) {
      if (!workspace::onThisMachine(app.pid)) continue;
      print({{"pid", app.pid},
             {"executable", app.executablePath},
             {"bundle", app.bundlePath},
             {"identifier", app.bundleIdentifier ? json::Value(*app.bundleIdentifier) : json::Value()}});
    }
  } else if (cmd == "input-sources" && n >= 2) {
    return runInputSources(args);
  } else if (cmd == "codesign" && n >= 3) {
    return runCodesign(args);
  } else if (cmd == "workspace" && n >= 2) {
    return runWorkspace(args);
  } else if (cmd == "imk" && n >= 2) {
    return runImk(args);
  } else if (cmd == "events" && n >= 2) {
    return runEvents(args);
  } else if (cmd == "finder" && n >= 2) {
    return runFinder(args);
  } else if (cmd == "dialogs" && n >= 2) {
    return runDialogs(args);
  } else if (cmd == "services" && n >= 2) {
    return runServices(args);
  } else if (cmd == "share" && n >= 2) {
    return runShare(args);
  } else {
    return usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const UsageError&) {
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform-sim: %s\n", e.what());
    return 1;
  }
}
