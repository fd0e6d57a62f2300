#pragma once
// Test fixtures over the data the build deployed into its dist folder: an application data root
// in the test's temporary HOME whose files are links to the built data, so each case controls
// its own manifest and prebuilt folder, plus probes of librime's maintenance.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "test_support.h"

namespace orvane::testing {

namespace fs = std::filesystem;

inline fs::path distDir() { return nivola::testing::distDirectory(); }

using nivola::testing::readFile;
using nivola::testing::writeFile;

// An application data root under `root`: data/ holds links to the built shared data, data/build
// links to each built file. `revision` set: manifest with that "dataRevision"; unset: no manifest.
inline fs::path makeApplicationRoot(const fs::path& root, const std::optional<std::string>& revision) {
  const fs::path built = distDir() / "data";
  fs::create_directories(root / "data" / "build");
  for (const auto& entry : fs::directory_iterator(built)) {
    if (entry.path().filename() == "build") continue;
    fs::create_symlink(entry.path(), root / "data" / entry.path().filename());
  }
  for (const auto& entry : fs::directory_iterator(built / "build")) {
    fs::create_symlink(entry.path(), root / "data" / "build" / entry.path().filename());
  }
  if (revision) writeFile(root / "manifest.json", "{\"dataRevision\":\"" + *revision + "\"}");
  return root;
}

// librime's quick check only deploys when a data file is newer than the recorded build time. A
// build time far in the future therefore survives a quick check and is replaced by a full one.
inline constexpr const char* kFutureBuildTime = "2100000000";

inline void seedBuildTime(const fs::path& userDataRoot) {
  writeFile(userDataRoot / "user.yaml", std::string("var:\n  last_build_time: ") + kFutureBuildTime + "\n");
}

inline bool fullMaintenanceRan(const fs::path& userDataRoot) {
  return readFile(userDataRoot / "user.yaml").find(kFutureBuildTime) == std::string::npos;
}

// librime can be set up only once per process: an earlier start of the same user data runs in
// a child process. Returns true when that start succeeded.
template <typename Start>
bool startInChild(Start start) {
  const pid_t child = ::fork();
  if (child == 0) {
    bool ok = false;
    try {
      start();
      ok = true;
    } catch (...) {
    }
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace orvane::testing
