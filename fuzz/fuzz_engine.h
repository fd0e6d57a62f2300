#pragma once
// The one long-lived Engine a fuzzer drives, started on the built data in a temporary user
// folder that is removed at exit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/engine.h"

namespace fuzzing {

inline orvane::Engine* engine = nullptr;
inline std::filesystem::path userDataRoot;

inline void finishEngine() {
  delete engine;
  engine = nullptr;
  std::error_code ignored;
  if (!userDataRoot.empty()) std::filesystem::remove_all(userDataRoot, ignored);
}

inline void startEngine() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-fuzz-XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  userDataRoot = templ;
  engine = new orvane::Engine();
  engine->initialize(NIVOLA_DIST_DIR, userDataRoot / "user");
  // Registered after librime's own singletons, so it runs before their destructors at exit.
  std::atexit(finishEngine);
}

}  // namespace fuzzing
