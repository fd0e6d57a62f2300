// The wake input restore against the simulated system: the registry, the session, the frontmost
// application, the idle time and the lock, sleep and display notifications.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "input_control/install.h"
#include "platform/bundle.h"
#include "platform/events.h"
#include "platform/input_sources.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "platform/workspace.h"
#include "test_support.h"
#include "wake_restore/wake_restore.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace tis = platform::input_sources;
using Event = QKWakeRestorePolicy::Event;
using nlohmann::json;

constexpr const char* kOwn = "com.orvane.nivola.inputmethod.Orvane.Hans";
constexpr const char* kParent = "com.orvane.nivola.inputmethod.Orvane";
constexpr const char* kAbc = "com.apple.keylayout.ABC";

// A bundle of the own identity at the per-user install location.
std::string makeOwnBundle() {
  const std::string path = input_control::userInstallPath();
  fs::create_directories(fs::path(path) / "Contents/MacOS");
  platform::bundle::writePropertyList(path + "/Contents/Info.plist",
                                      {{"CFBundleIdentifier", kParent},
                                       {"CFBundleExecutable", "OrvaneInput"},
                                       {"ComponentInputModeDict", {{"tsInputModeListKey", {{kOwn, json::object()}}}}}},
                                      platform::bundle::PlistFormat::xml);
  nivola::testing::writeFile(path + "/Contents/MacOS/OrvaneInput", "#!/bin/sh\n", 0755);
  return path;
}

std::vector<std::string> logged(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : platform::testing::capturedLog())
    if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
  return out;
}

class WakeInputRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests of one program share a home: no user input left over from an earlier one.
    platform::state::remove("events");
    bundle_ = makeOwnBundle();
    ASSERT_EQ(tis::registerInputSource(bundle_), tis::noErr);
    ASSERT_EQ(tis::enable(kParent), tis::noErr);
    ASSERT_EQ(tis::enable(kOwn), tis::noErr);
    ASSERT_EQ(tis::select(kOwn), tis::noErr);
    platform::testing::setFrontmostApplication(::getpid());
    platform::testing::captureLog(true);
    platform::testing::setUptime(100);
  }
  void TearDown() override { platform::testing::resetClock(); }

  // Locked on the own mode; the system shows ABC after the unlock at `resumeAt`.
  void lockAndUnlock(QKWakeInputRestore& restore, double resumeAt) {
    restore.tick(kOwn);
    restore.suspend(Event::lock);
    ASSERT_TRUE(restore.policy().restoreWanted);
    ASSERT_EQ(tis::select(kAbc), tis::noErr);
    platform::testing::setUptime(resumeAt);
    restore.resume(Event::lock);
    ASSERT_TRUE(restore.policy().armed());
  }

  void at(double uptime, QKWakeInputRestore& restore) {
    platform::testing::setUptime(uptime);
    restore.tick(currentInputSourceIdentifier());
  }

  std::string current() { return currentInputSourceIdentifier().value_or(""); }

  std::string bundle_;
};

TEST_F(WakeInputRestoreTest, RestoresTheOwnModeTwiceAtMost) {
  QKWakeInputRestore restore(bundle_);
  lockAndUnlock(restore, 200);
  EXPECT_EQ(logged("Orvane wake lifecycle"), std::vector<std::string>{"Orvane wake lifecycle: unlock pending=1"});
  at(200.0, restore);
  EXPECT_EQ(current(), kAbc) << "the first check only starts the clock";
  // Times in binary fractions, so the 0.1 s and 0.25 s steps are exact.
  at(200.0625, restore);
  EXPECT_EQ(current(), kAbc) << "not 0.1 s after the first check yet";
  // The user picks a source after the tick read ABC: the current source is read again before
  // selecting, and nothing is selected or counted.
  ASSERT_EQ(tis::select(kOwn), tis::noErr);
  platform::testing::setUptime(200.125);
  restore.tick(std::string(kAbc));
  EXPECT_EQ(restore.policy().restoreCount, 0);
  EXPECT_TRUE(logged("Orvane input source wake restore").empty());
  ASSERT_EQ(tis::select(kAbc), tis::noErr);
  at(200.125, restore);
  EXPECT_EQ(current(), kOwn);
  EXPECT_EQ(logged("Orvane input source wake restore"),
            std::vector<std::string>{"Orvane input source wake restore status: 0"});
  // The system takes it away again: one more restore, not before 0.25 s.
  tis::select(kAbc);
  at(200.25, restore);
  EXPECT_EQ(current(), kAbc);
  at(200.375, restore);
  EXPECT_EQ(current(), kOwn);
  tis::select(kAbc);
  at(200.75, restore);
  at(201.0, restore);
  EXPECT_EQ(current(), kAbc) << "no third restore";
  EXPECT_EQ(restore.policy().restoreCount, 2);
}

TEST_F(WakeInputRestoreTest, UserInputAfterTheFirstCheckDropsTheRestore) {
  QKWakeInputRestore restore(bundle_);
  lockAndUnlock(restore, 200);
  at(200.0, restore);
  platform::events::recordInputEvent(platform::events::inputEvent::keyDown, 200.0625);
  at(200.125, restore);
  EXPECT_EQ(current(), kAbc);
  EXPECT_FALSE(restore.policy().armed());
}

TEST_F(WakeInputRestoreTest, NotReadyDesktopsWait) {
  struct Case {
    const char* name;
    std::function<void()> makeNotReady;
  };
  const Case cases[] = {
      {"secure input", [] { platform::state::setValue("system", "secureInput", true); }},
      {"screen still locked", [] { platform::state::setValue("session", "screenLocked", true); }},
      {"another user's session", [] { platform::state::setValue("session", "userID", 4242); }},
      {"a session not on the console", [] { platform::state::setValue("session", "onConsole", false); }},
      {"login not done", [] { platform::state::setValue("session", "loginDone", false); }},
      {"no session", [] { platform::state::setValue("session", "present", false); }},
      {"no desktop application", [] { platform::testing::setFrontmostApplication(std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tis::select(kOwn);
    platform::state::remove("system");
    platform::state::remove("session");
    platform::testing::setFrontmostApplication(::getpid());
    QKWakeInputRestore restore(bundle_);
    lockAndUnlock(restore, 200);
    c.makeNotReady();
    at(200.0, restore);
    at(200.25, restore);
    EXPECT_EQ(current(), kAbc);
    EXPECT_TRUE(restore.policy().armed());
  }
  platform::state::remove("system");
  platform::state::remove("session");
}

TEST_F(WakeInputRestoreTest, ARegisteredButDisabledModeIsLeftAlone) {
  QKWakeInputRestore restore(bundle_);
  lockAndUnlock(restore, 200);
  ASSERT_EQ(tis::disable(kOwn), tis::noErr);
  at(200.0, restore);
  at(200.125, restore);
  EXPECT_EQ(current(), kAbc);
  EXPECT_FALSE(restore.policy().armed());
}

// The repair registers only an installation that passes validation, and that needs a signed
// program run by an ordinary user. As root the test runs a signed copy of itself under an
// unprivileged user, with this variable set, and that copy does the work.
constexpr const char* kRepairChild = "WAKE_RESTORE_REPAIR_CHILD";
constexpr const char* kTeam = "NIVOLATEST";

void signForTests(const std::string& path, const std::string& identifier, const std::string& keys) {
  const auto r = nivola::testing::runProgram({(nivola::testing::sourceDirectory() / "scripts/sign-for-tests").string(),
                                              "--sim", nivola::testing::platformSimPath(), "--keys", keys, "--team",
                                              kTeam, path, identifier});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
}

TEST_F(WakeInputRestoreTest, RepairsALostRegistrationOncePerCycle) {
  if (::getuid() == 0) {
    // A folder of nobody's outside the test home (which only root may enter) with a copy of
    // this program in it.
    // A user of its own: the input methods that other tests run as nobody would count as
    // another installation running.
    const auto uid = static_cast<uid_t>(60000 + ::getpid() % 5000);
    std::string work = "/tmp/wake-restore-repair-XXXXXX";
    ASSERT_NE(::mkdtemp(work.data()), nullptr);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string copy = work + "/wake_restore_copy";
    fs::copy_file(self, copy);
    const auto r = nivola::testing::runTestAsUser(uid, work, copy, kRepairChild,
                                                  "WakeInputRestoreTest.RepairsALostRegistrationOncePerCycle");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  const char* work = std::getenv(kRepairChild);
  ASSERT_NE(work, nullptr) << "run as root, or as the copy root starts";
  const std::string keys = std::string(work) + "/keys";
  signForTests(fs::read_symlink("/proc/self/exe").string(), "com.orvane.nivola.wake-restore-test", keys);
  signForTests(bundle_, kParent, keys);
  std::string validated;
  const auto failure = input_control::QKInputValidatedTarget(false, validated);
  ASSERT_FALSE(failure.has_value()) << failure->dump();

  {
    // A valid installation, but not the bundle that runs: left to its own program.
    QKWakeInputRestore elsewhere("/Applications/Elsewhere/OrvaneInput.app");
    lockAndUnlock(elsewhere, 150);
    platform::testing::seedInputSources(json::array(), std::string(kAbc));
    at(150.0, elsewhere);
    at(150.125, elsewhere);
    EXPECT_TRUE(elsewhere.policy().repairTried);
    EXPECT_TRUE(logged("Orvane wake registry repair").empty());
    EXPECT_TRUE(input_control::QKOwnInputSources().empty());
  }
  ASSERT_EQ(tis::registerInputSource(bundle_), tis::noErr);
  ASSERT_EQ(tis::enable(kParent), tis::noErr);
  ASSERT_EQ(tis::enable(kOwn), tis::noErr);
  ASSERT_EQ(tis::select(kOwn), tis::noErr);

  QKWakeInputRestore restore(bundle_);
  lockAndUnlock(restore, 200);
  platform::testing::seedInputSources(json::array(), std::string(kAbc));
  at(200.0, restore);
  at(200.125, restore);
  EXPECT_EQ(logged("Orvane wake registry repair"),
            std::vector<std::string>{"Orvane wake registry repair: launch=0 input=0"});
  EXPECT_EQ(input_control::QKOwnInputSources().size(), 2u) << "registered again (disabled, as new sources are)";
  EXPECT_TRUE(restore.policy().repairTried);
  at(200.25, restore);
  EXPECT_EQ(logged("Orvane wake registry repair").size(), 1u);
}

TEST_F(WakeInputRestoreTest, NeverRegistersAnInstallationThatFailsValidation) {
  // Unsigned here, and run by root in the suite: either fails validation.
  std::string validated;
  ASSERT_TRUE(input_control::QKInputValidatedTarget(false, validated).has_value());
  QKWakeInputRestore restore(bundle_);
  lockAndUnlock(restore, 200);
  platform::testing::seedInputSources(json::array(), std::string(kAbc));
  at(200.0, restore);
  at(200.125, restore);
  EXPECT_TRUE(restore.policy().repairTried) << "tried once in the cycle";
  EXPECT_TRUE(logged("Orvane wake registry repair").empty());
  EXPECT_TRUE(input_control::QKOwnInputSources().empty());
}

TEST_F(WakeInputRestoreTest, RepairsOnlyTheRunningBundlesOwnInstallation) {
  QKWakeInputRestore restore("/Applications/Elsewhere/OrvaneInput.app");
  lockAndUnlock(restore, 200);
  platform::testing::seedInputSources(json::array(), std::string(kAbc));
  at(200.0, restore);
  at(200.125, restore);
  EXPECT_TRUE(logged("Orvane wake registry repair").empty());
  EXPECT_TRUE(input_control::QKOwnInputSources().empty());
}

TEST_F(WakeInputRestoreTest, LearnsTheOwnSightingOnlyWhileIdle) {
  QKWakeInputRestore restore(bundle_);
  at(100, restore);
  EXPECT_DOUBLE_EQ(restore.policy().lastOwnTime, 100);
  EXPECT_EQ(restore.policy().lastOwnPid, ::getpid());
  platform::state::setValue("system", "secureInput", true);
  at(101, restore);
  EXPECT_DOUBLE_EQ(restore.policy().lastOwnTime, 100) << "nothing is learnt under secure input";
  platform::state::remove("system");
}

TEST_F(WakeInputRestoreTest, TheUnlockNoticeStartsTheFirstCheckAtOnce) {
  auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
  auto& loop = platform::runloop::RunLoop::main();
  QKWakeInputRestore restore(bundle_);
  restore.observe();
  const auto& p = restore.policy();
  restore.tick(kOwn);
  platform::state::setValue("session", "screenLocked", true);
  center.post("com.apple.screenIsLocked");
  ASSERT_TRUE(loop.runUntil([&] { return p.pendingLock; }, 5));
  ASSERT_TRUE(p.restoreWanted);
  ASSERT_EQ(tis::select(kAbc), tis::noErr);
  platform::state::setValue("session", "screenLocked", false);
  center.post("com.apple.screenIsUnlocked");
  ASSERT_TRUE(loop.runUntil([&] { return !p.pendingLock; }, 5));
  EXPECT_TRUE(p.armed());
  EXPECT_GE(p.firstCheck, 0);
  EXPECT_DOUBLE_EQ(p.firstCheck, p.resumeTime) << "checked on the notice, not a tick later";
  platform::state::remove("session");
}

TEST(WakeInputRestoreDesktop, TheLoginWindowIsNoDesktopApplication) {
  struct Case {
    const char* identifier;
    bool counts;
  };
  const Case cases[] = {{"com.apple.loginwindow", false}, {"com.example.Editor", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    const fs::path bundle = nivola::testing::makeTemporaryFolder() / "App.app";
    fs::create_directories(bundle / "Contents/MacOS");
    platform::bundle::writePropertyList((bundle / "Contents/Info.plist").string(),
                                        {{"CFBundleIdentifier", c.identifier}, {"CFBundleExecutable", "app"}},
                                        platform::bundle::PlistFormat::xml);
    fs::copy_file("/bin/sleep", bundle / "Contents/MacOS/app");
    platform::process::SpawnOptions options;
    options.arguments = {"30"};
    auto child = platform::process::Process::spawn((bundle / "Contents/MacOS/app").string(), options);
    platform::testing::setFrontmostApplication(child.pid());
    EXPECT_EQ(QKWakeInputRestore::desktopAppPID(), c.counts ? child.pid() : 0);
    child.terminate(SIGKILL);
    child.wait();
  }
  platform::testing::setFrontmostApplication(std::nullopt);
  EXPECT_EQ(QKWakeInputRestore::desktopAppPID(), 0) << "none in front";
}

TEST(WakeInputRestoreObservers, LockSleepAndDisplayNotifications) {
  platform::testing::setFrontmostApplication(::getpid());
  auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
  auto& loop = platform::runloop::RunLoop::main();
  QKWakeInputRestore restore("");
  EXPECT_FALSE(restore.observing());
  restore.observe();
  EXPECT_TRUE(restore.observing());
  const auto& p = restore.policy();

  // A lock notice with the screen not (yet) locked and a desktop application in front: nothing.
  center.post("com.apple.screenIsLocked");
  loop.runFor(0.3);
  EXPECT_FALSE(p.pendingLock);
  platform::state::setValue("session", "screenLocked", true);
  center.post("com.apple.screenIsLocked");
  EXPECT_TRUE(loop.runUntil([&] { return p.pendingLock; }, 5));
  platform::state::setValue("session", "screenLocked", false);
  center.post("com.apple.screenIsUnlocked");
  EXPECT_TRUE(loop.runUntil([&] { return !p.pendingLock; }, 5));

  center.post(platform::workspace::NSWorkspaceWillSleepNotification);
  EXPECT_TRUE(loop.runUntil([&] { return p.pendingSleep; }, 5));
  center.post(platform::workspace::NSWorkspaceDidWakeNotification);
  EXPECT_TRUE(loop.runUntil([&] { return !p.pendingSleep; }, 5));

  center.post(platform::workspace::NSWorkspaceScreensDidSleepNotification);
  EXPECT_TRUE(loop.runUntil([&] { return p.pendingDisplay; }, 5));
  EXPECT_TRUE(p.displayCycle);
  center.post(platform::workspace::NSWorkspaceScreensDidWakeNotification);
  EXPECT_TRUE(loop.runUntil([&] { return !p.pendingDisplay; }, 5));
}

}  // namespace
}  // namespace orvane
