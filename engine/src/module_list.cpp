#include "engine/module_list.h"

// Defined where each of our modules registers itself.
void rime_require_module_logsink();
void rime_require_module_varpage();
void rime_require_module_orvane_learning();

namespace orvane {

namespace {

// Debian's librime defaults to {"default", "plugins"} only, which never initializes our own
// modules; naming the list explicitly gives the intended order. "plugins" loads lua and
// octagram, so it must come before them; names not registered (predict) are skipped.
// "orvane_learning" provides the translator through which the engine data stops learning while
// "incognito_mode" is on.
const char* kModules[] = {"default", "plugins", "logsink",         "lua",  "octagram",
                          "predict", "varpage", "orvane_learning", nullptr};

}  // namespace

const char** rimeModules() { return kModules; }

void requireOwnModules() {
  rime_require_module_logsink();
  rime_require_module_varpage();
  rime_require_module_orvane_learning();
}

}  // namespace orvane
