// The table of shared facts and their defaults. An area that keeps facts in the state folder
// adds its rows here; platform-sim lists, reads and checks them from this table.
#include "platform/state.h"

namespace platform::state {

const std::vector<KeyInfo>& knownKeys() {
  static const std::vector<KeyInfo> keys = {
      {"system", "osMajorVersion", 15, "major version of the simulated macOS"},
      {"system", "secureInput", false, "secure event input is on"},
      {"system", "root", "/", "folder standing for / in fixed system paths"},
      // ui.h: the general pasteboard
      {"pasteboard", "string", "", "plain-text string of the general pasteboard (absent: none)"},
      {"pasteboard", "changeCount", 0, "general pasteboard's change count, raised by every clear"},
  };
  return keys;
}

}  // namespace platform::state
