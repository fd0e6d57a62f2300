// The table of shared facts and their defaults. An area that keeps facts in the state folder
// adds its rows here; platform-sim lists, reads and checks them from this table.
#include "platform/state.h"

namespace platform::state {

const std::vector<KeyInfo>& knownKeys() {
  static const std::vector<KeyInfo> keys = {
      {"system", "osMajorVersion", 15, "major version of the simulated macOS"},
      {"system", "secureInput", false, "secure event input is on"},
      {"system", "root", "/", "folder standing for / in fixed system paths"},
  };
  return keys;
}

}  // namespace platform::state
