// Test entry point: gives every test its own empty HOME and TMPDIR, so paths under the user's
// home and the simulated machine state start fresh and the real home is never touched, whether
// CTest runs each test in a process of its own or the whole program runs at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {
std::string gTemporaryBase;
std::vector<std::filesystem::path> gHomes;
std::filesystem::path gHome;

// A fresh private folder (0700) beside the others, made the test's HOME and TMPDIR.
bool useFreshHome() {
  std::string templ = gTemporaryBase + "/nivola-test-XXXXXX";
  if (!mkdtemp(templ.data())) return false;
  gHome = templ;
  gHomes.push_back(gHome);
  std::filesystem::create_directories(gHome / "tmp");
  setenv("HOME", gHome.c_str(), 1);
  setenv("TMPDIR", (gHome / "tmp").c_str(), 1);
  return true;
}

// Each test after the first starts in a fresh home of its own.
class FreshHome : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (++started_ > 1 && !useFreshHome()) std::abort();
  }
  int started_ = 0;
};
}  // namespace

namespace nivola::testing {
const std::filesystem::path& testHome() { return gHome; }
}  // namespace nivola::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* base = std::getenv("TMPDIR");
  gTemporaryBase = base && *base ? base : "/tmp";
  if (!useFreshHome()) return 2;
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_RUNTIME_DIR");
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!std::getenv("NIVOLA_KEEP_TEST_HOME"))
    for (const auto& home : gHomes) std::filesystem::remove_all(home, ec);
  return rc;
}
