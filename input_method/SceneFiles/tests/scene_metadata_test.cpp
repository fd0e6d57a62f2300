#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/state.h"
#include "scene_files/scene_files.h"
#include "test_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace scene = orvane::scene;
using nivola::json::Value;

namespace {

class SceneMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(scene::sharedDirectory());
    fs::create_directories(scene::sharedDirectory());
    platform::state::remove("system");
  }
  void TearDown() override { platform::state::remove("system"); }
};

// A preferences object of exactly `size` bytes holding "statusBar": true.
std::string paddedPreferences(std::size_t size) {
  std::string head = R"({"statusBar":true,"pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Kills the test process if a read blocks, so a stall fails loudly instead of hanging.
struct StallGuard {
  StallGuard() { ::alarm(10); }
  ~StallGuard() { ::alarm(0); }
};

}  // namespace

TEST_F(SceneMetadata, DesktopAllowedTable) {
  const std::string prefs = scene::inputPreferencesPath();
  struct Case {
    const char* name;
    std::function<void()> setup;  // puts something at the preferences path
    bool selected;
    bool secure;
    bool expected;
  };
  auto content = [&](std::string text) { return [=] { nivola::testing::writeFile(prefs, text); }; };
  auto nothing = [] {};
  const std::vector<Case> cases = {
      {"not selected", nothing, false, false, false},
      {"not selected, statusBar true", content(R"({"statusBar":true})"), false, false, false},
      {"secure input", nothing, true, true, false},
      {"secure input, statusBar true", content(R"({"statusBar":true})"), true, true, false},
      {"missing file", nothing, true, false, true},
      {"65536 bytes", content(paddedPreferences(65536)), true, false, true},
      {"65537 bytes", content(paddedPreferences(65537)), true, false, false},
      {"empty file", content(""), true, false, false},
      {"not JSON", content("statusBar = true"), true, false, false},
      {"array", content(R"([{"statusBar":true}])"), true, false, false},
      {"string", content(R"("statusBar")"), true, false, false},
      {"boolean", content("true"), true, false, false},
      {"trailing garbage", content(R"({"statusBar":true} x)"), true, false, false},
      {"statusBar missing", content(R"({"theme":"dark"})"), true, false, true},
      {"statusBar true", content(R"({"statusBar":true})"), true, false, true},
      {"statusBar false", content(R"({"statusBar":false})"), true, false, false},
      {"statusBar 0", content(R"({"statusBar":0})"), true, false, false},
      {"statusBar 0.0", content(R"({"statusBar":0.0})"), true, false, false},
      {"statusBar 1", content(R"({"statusBar":1})"), true, false, true},
      {"statusBar 0.5", content(R"({"statusBar":0.5})"), true, false, true},
      {"statusBar -2", content(R"({"statusBar":-2})"), true, false, true},
      {"statusBar \"yes\"", content(R"({"statusBar":"yes"})"), true, false, false},
      {"statusBar \"true\"", content(R"({"statusBar":"true"})"), true, false, false},
      {"statusBar null", content(R"({"statusBar":null})"), true, false, false},
      {"statusBar []", content(R"({"statusBar":[]})"), true, false, false},
      {"statusBar {}", content(R"({"statusBar":{}})"), true, false, false},
      {"folder at the path", [&] { fs::create_directory(prefs); }, true, false, true},
      {"link to a file",
       [&] {
         nivola::testing::writeFile(nivola::testing::testHome() / "elsewhere.json", R"({"statusBar":false})");
         fs::create_symlink(nivola::testing::testHome() / "elsewhere.json", prefs);
       },
       true, false, false},
      {"dangling link", [&] { fs::create_symlink("/nonexistent/preferences.json", prefs); }, true, false, true},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(prefs.c_str(), 0600), 0); }, true, false, true},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", prefs); }, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefs);
    fs::remove_all(nivola::testing::testHome() / "elsewhere.json");
    c.setup();
    platform::state::setValue("system", "secureInput", c.secure);
    StallGuard guard;
    EXPECT_EQ(scene::desktopAllowed(c.selected, prefs), c.expected);
    Value metadata = scene::currentSceneMetadata(c.selected, scene::defaultSceneMetadata(1.0));
    EXPECT_EQ(metadata[scene::key::desktopAllowed], c.expected);
  }
}

TEST_F(SceneMetadata, WithoutASessionOnlyTheDefaultsAndTheAddedKeys) {
  const double now = 1765000000123.0;
  EXPECT_EQ(scene::defaultSceneMetadata(now), (Value{{"visible", false}, {"status", 0}, {"time", now}}));
  for (bool selected : {true, false}) {
    SCOPED_TRACE(selected);
    Value expected = {{"visible", false},
                      {"status", 0},
                      {"time", now},
                      {"processIdentifier", static_cast<std::int64_t>(::getpid())},
                      {"desktopAllowed", selected},
                      {"statusOwnerProtocol", 2},
                      {"keyBubbleProtocol", 3}};
    EXPECT_EQ(scene::currentSceneMetadata(selected, scene::defaultSceneMetadata(now)), expected);
  }
}

TEST_F(SceneMetadata, NotSelectedHidesTheSessionButKeepsItsCounters) {
  const Value session = {{"visible", true}, {"time", 5.5},     {"status", 128 + 64 + 8 + 2 + 1},
                         {"pulse", 17},     {"group", 3},      {"zone", 2},
                         {"context", 42},   {"commitCount", 9}};
  Value hidden = scene::currentSceneMetadata(false, session);
  EXPECT_EQ(hidden["visible"], false);
  EXPECT_EQ(hidden["status"], 128 + 64 + 2 + 1);
  for (const char* k : {"time", "pulse", "group", "zone", "context", "commitCount"})
    EXPECT_EQ(hidden[k], session[k]) << k;
  EXPECT_EQ(hidden["desktopAllowed"], false);

  Value shown = scene::currentSceneMetadata(true, session);
  EXPECT_EQ(shown["visible"], true);
  EXPECT_EQ(shown["status"], 203);
  EXPECT_EQ(shown["desktopAllowed"], true);
  EXPECT_EQ(shown.size(), session.size() + 4);

  // A session that is not visible keeps its status as it is (the visible bit is already off).
  Value quiet = session;
  quiet["visible"] = false;
  quiet["status"] = 128 + 1;
  EXPECT_EQ(scene::currentSceneMetadata(false, quiet)["status"], 129);
  // The caller's metadata is left alone.
  EXPECT_EQ(session["visible"], true);
}

// The answer of an unchanged file is kept between ticks; every way of changing the file is seen
// on the next call.
TEST_F(SceneMetadata, DesktopAllowedSeesEveryChangeOfThePreferences) {
  const std::string prefs = scene::inputPreferencesPath();
  const fs::path elsewhere = nivola::testing::testHome() / "elsewhere.json";
  struct Case {
    const char* name;
    std::function<void()> change;  // applied to a file holding "statusBar": 1, answer kept
    bool expected;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, same size", [&] { nivola::testing::writeFile(prefs, R"({"statusBar":0})"); }, false},
      {"replaced by rename",
       [&] {
         nivola::testing::writeFile(prefs + ".new", R"({"statusBar":0})");
         fs::rename(prefs + ".new", prefs);
       },
       false},
      {"removed", [&] { fs::remove(prefs); }, true},
      {"replaced by a link",
       [&] {
         nivola::testing::writeFile(elsewhere, R"({"statusBar":0})");
         fs::remove(prefs);
         fs::create_symlink(elsewhere, prefs);
       },
       false},
      {"grown past the cap", [&] { nivola::testing::writeFile(prefs, paddedPreferences(65537)); }, false},
      {"made a folder",
       [&] {
         fs::remove(prefs);
         fs::create_directory(prefs);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefs);
    fs::remove_all(elsewhere);
    nivola::testing::writeFile(prefs, R"({"statusBar":1})");
    ASSERT_TRUE(nivola::testing::waitUntilClockPasses(prefs));
    EXPECT_TRUE(scene::desktopAllowed(true, prefs));
    EXPECT_TRUE(scene::desktopAllowed(true, prefs));
    c.change();
    EXPECT_EQ(scene::desktopAllowed(true, prefs), c.expected);
    // And the new answer holds on the following ticks.
    EXPECT_EQ(scene::desktopAllowed(true, prefs), c.expected);
  }

  // The file behind a link changes while the link stays.
  fs::remove_all(prefs);
  nivola::testing::writeFile(elsewhere, R"({"statusBar":1})");
  fs::create_symlink(elsewhere, prefs);
  ASSERT_TRUE(nivola::testing::waitUntilClockPasses(prefs));
  EXPECT_TRUE(scene::desktopAllowed(true, prefs));
  nivola::testing::writeFile(elsewhere, R"({"statusBar":0})");
  EXPECT_FALSE(scene::desktopAllowed(true, prefs));

  // Written through a shared mapping that stays open: inotify hears nothing until the writer lets
  // the file go, but its times move, and the file is looked at again within a second or so.
  fs::remove_all(prefs);
  nivola::testing::writeFile(prefs, R"({"statusBar":1})");
  ASSERT_TRUE(nivola::testing::waitUntilClockPasses(prefs));
  EXPECT_TRUE(scene::desktopAllowed(true, prefs));
  {
    const int fd = ::open(prefs.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto size = static_cast<std::size_t>(fs::file_size(prefs));
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* text = static_cast<char*>(mapped);
    const std::string content(text, size);
    text[content.find('1')] = '0';
    bool seen = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !seen && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(100)))
      seen = !scene::desktopAllowed(true, prefs);
    EXPECT_TRUE(seen) << "a write through a mapping is seen while the mapping is open";
    ::munmap(mapped, size);
    ::close(fd);
  }
  nivola::testing::writeFile(prefs, R"({"statusBar":1})");
  EXPECT_TRUE(scene::desktopAllowed(true, prefs));
  fs::remove_all(prefs);
  nivola::testing::writeFile(elsewhere, R"({"statusBar":1})");
  fs::create_symlink(elsewhere, prefs);

  // Secure input and selection are asked every time, whatever the file said before.
  nivola::testing::writeFile(elsewhere, R"({"statusBar":1})");
  EXPECT_TRUE(scene::desktopAllowed(true, prefs));
  platform::state::setValue("system", "secureInput", true);
  EXPECT_FALSE(scene::desktopAllowed(true, prefs));
  platform::state::setValue("system", "secureInput", false);
  EXPECT_FALSE(scene::desktopAllowed(false, prefs));
  EXPECT_TRUE(scene::desktopAllowed(true, prefs));
}
