// platform-sim: the command-line face of the platform state folder. This file holds the help
// text and the dispatch; each area's commands are in sim_<area>.cpp.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "sim_commands.h"

namespace platform_sim {

namespace {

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

}  // namespace

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

void print(const nivola::json::Value& value) { std::cout << nivola::json::dumpCompact(value) << "\n" << std::flush; }

int intArgument(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || !end || *end || errno == ERANGE || value < INT_MIN || value > INT_MAX) throw UsageError{};
  return static_cast<int>(value);
}

namespace {

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string& cmd = args[0];
  const std::size_t n = args.size();
  if (cmd == "path" || cmd == "keys" || cmd == "areas" || cmd == "get" || cmd == "set" || cmd == "unset" ||
      cmd == "write" || cmd == "reset" || cmd == "system-path") {
    return runState(args);
  } else if (cmd == "post" || cmd == "listen") {
    return runNotifications(args);
  } else if (cmd == "cursors") {
    return runCursors(args);
  } else if (cmd == "apps" && n == 1) {
    return runApps(args);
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
}

}  // namespace

}  // namespace platform_sim

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return platform_sim::run(args);
  } catch (const platform_sim::UsageError&) {
    return platform_sim::usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform-sim: %s\n", e.what());
    return 1;
  }
}
