// Test entry point: gives every test process its own empty HOME and TMPDIR, so paths under the
// user's home and the simulated machine state start fresh and the real home is never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {
std::filesystem::path gHome;
}

namespace nivola::testing {
const std::filesystem::path& testHome() { return gHome; }
}  // namespace nivola::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/nivola-test-XXXXXX";
  if (!mkdtemp(templ.data())) return 2;
  gHome = templ;
  std::filesystem::create_directories(gHome / "tmp");
  setenv("HOME", gHome.c_str(), 1);
  setenv("TMPDIR", (gHome / "tmp").c_str(), 1);
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_RUNTIME_DIR");
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!std::getenv("NIVOLA_KEEP_TEST_HOME")) std::filesystem::remove_all(gHome, ec);
  return rc;
}
