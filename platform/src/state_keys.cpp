// The table of shared facts and their defaults. An area that keeps facts in the state folder
// adds its rows here; platform-sim lists, reads and checks them from this table.
#include "platform/state.h"

namespace platform::state {

const std::vector<KeyInfo>& knownKeys() {
  static const std::vector<KeyInfo> keys = {
      {"system", "osMajorVersion", 15, "major version of the simulated macOS"},
      {"system", "secureInput", false, "secure event input is on"},
      {"system", "root", "/", "folder standing for / in fixed system paths"},
      {"system", "airDrop", false, "the machine has AirDrop (its sharing service is offered)"},
      // ui.h: the general pasteboard
      {"pasteboard", "string", "", "plain-text string of the general pasteboard (absent: none)"},
      {"pasteboard", "png", "", "the image on the general pasteboard, PNG bytes in base64 (absent: none)"},
      {"pasteboard", "changeCount", 0, "general pasteboard's change count, raised by every clear"},
      // code_signing.h
      {"code-signing", "anchors", nivola::json::Value::array(), "PEM certificates standing for Apple's roots"},
      // input_sources.h
      {"input-sources", "sources", nivola::json::Value::array(), "the text-input-source registry's sources"},
      {"input-sources", "current", "com.apple.keylayout.ABC", "id of the selected keyboard input source"},
      {"input-sources", "faults", nivola::json::Value::object(),
       "injected failures of the next calls, by operation[:id]"},
      // workspace.h
      {"workspace", "frontmost", 0, "pid of the frontmost application (0: none)"},
      {"workspace", "openAnswers", nivola::json::Value::array(), "scripted answers of the next opens, taken in order"},
      {"workspace", "opened", nivola::json::Value::array(), "record of the applications, files and URLs opened"},
      {"workspace", "registered", nivola::json::Value::array(), "Launch Services registrations {path, identifier}"},
      {"workspace", "icons", nivola::json::Value::object(), "custom icons: item path to the PNG file that holds it"},
      {"workspace", "iconFailures", 0, "how many of the next setIcon calls fail"},
      {"workspace", "urlFailures", 0, "how many of the next openURL calls fail"},
      // ui.h: dialogs answered across processes
      {"dialogs", "answers", nivola::json::Value::array(),
       "scripted answers of the next dialogs of any process, in order; one with a \"title\" answers only the dialog of "
       "that title"},
      {"dialogs", "shown", nivola::json::Value::array(),
       "the last dialogs shown by any process without a responder of its own, each with its number, pid and the answer "
       "taken"},
      {"dialogs", "count", 0, "how many dialogs were shown so far (the number of the last one)"},
      // finder_sync.h: the Finder window the extension serves
      {"finder", "target", "", "folder the Finder window shows (empty: none)"},
      {"finder", "selection", nivola::json::Value::array(), "paths of the selected items"},
      {"finder", "watched", nivola::json::Value::array(), "folders the Finder Sync extension watches"},
      {"finder", "enabled", false, "the user enabled the Finder Sync extension"},
      {"finder", "extensions", nivola::json::Value::array(),
       "pids of the running Finder Sync extensions, oldest first"},
      // services.h: the Services menus and their providers
      {"services", "menus", nivola::json::Value::array(),
       "the Services menus' entries as last refreshed: {title, message, sendTypes, userData, bundle, identifier}"},
      {"services", "providers", nivola::json::Value::object(),
       "pid of the process providing each bundle's services, by path"},
      {"services", "refreshes", 0, "how many times an application asked for the Services menus to be refreshed"},
      // sharing.h: what the sharing services were given
      {"sharing", "performed", nivola::json::Value::array(), "record of performed shares: {service, items, pid, time}"},
      // events.h: the console session and the last input events
      {"session", "present", true, "a login session exists (CGSessionCopyCurrentDictionary answers)"},
      {"session", "onConsole", true, "the session is on the console"},
      {"session", "loginDone", true, "login has completed"},
      {"session", "userID", -1, "user id of the session (-1: the process's real user)"},
      {"session", "screenLocked", false, "the screen is locked"},
      {"events", "lastInput", nivola::json::Value::object(), "uptime of the last user input event, by CGEventType"},
  };
  return keys;
}

}  // namespace platform::state
