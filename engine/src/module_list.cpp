#include "engine/module_list.h"

// Defined where the "orvane_learning" module registers itself; calling it keeps that object, and
// so the registration, in the link.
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

void requireOwnModules() { rime_require_module_orvane_learning(); }

RimeTraits rimeTraits(const char* sharedDataDir, const char* userDataDir, const char* logDir) {
  RimeTraits traits{};
  RIME_STRUCT_INIT(RimeTraits, traits);
  traits.shared_data_dir = sharedDataDir;
  traits.user_data_dir = userDataDir;
  traits.distribution_name = "Orvane Input";
  traits.distribution_code_name = "orvane";
  traits.distribution_version = "0.1";
  traits.app_name = "rime.orvane.macos";
  traits.modules = rimeModules();
  traits.min_log_level = 2;
  traits.log_dir = logDir;
  return traits;
}

}  // namespace orvane
