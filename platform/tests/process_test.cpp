#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/runloop.h"
#include "plist_fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;
using platform::Process;
using platform::SpawnOptions;
using platform::Stdio;

namespace {
std::string home() { return nivola::testing::testHome().string(); }
}  // namespace

TEST(Process, ArgumentsEnvironmentFolderAndPipes) {
  fs::create_directories(home() + "/work");
  SpawnOptions options;
  options.arguments = {"-c", "pwd; echo \"$FOO:$1\"; cat; echo oops >&2; exit 3", "sh", "arg one"};
  options.environment = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  options.workingDirectory = home() + "/work";
  options.input = options.output = options.error = Stdio::pipe;
  auto child = Process::spawn("/bin/sh", options);
  ASSERT_EQ(write(child.inputFd(), "data\n", 5), 5);
  child.closeInput();
  std::string out = platform::readAll(child.outputFd());
  std::string err = platform::readAll(child.errorFd());
  auto status = child.wait();
  EXPECT_EQ(out, platform::resolvePath(home() + "/work") + "\nbar:arg one\ndata\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
  EXPECT_FALSE(status.success());
  // Waiting again gives the same answer.
  EXPECT_EQ(child.wait().code, 3);
}

TEST(Process, StartFailuresThrow) {
  EXPECT_THROW(Process::spawn(home() + "/no-such-program"), std::system_error);
  std::string notExecutable = home() + "/plain";
  platform::writeFileAtomic(notExecutable, "#!/bin/sh\n");
  EXPECT_THROW(Process::spawn(notExecutable), std::system_error);
  SpawnOptions badFolder;
  badFolder.workingDirectory = home() + "/missing";
  EXPECT_THROW(Process::spawn("/bin/true", badFolder), std::system_error);
}

TEST(Process, TerminateThroughPidfdAndTerminationHandler) {
  SpawnOptions options;
  options.arguments = {"30"};
  auto child = Process::spawn("/bin/sleep", options);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.waitFor(0.05).has_value());
  std::atomic<bool> handlerOffMain{false};
  platform::ExitStatus fromHandler;
  bool delivered = false;
  child.setTerminationHandler([&](platform::ExitStatus s) {
    handlerOffMain = !platform::RunLoop::isMainThread();
    // As the Parts do: hand the outcome to the main thread.
    platform::RunLoop::main().post([&, s] {
      fromHandler = s;
      delivered = true;
    });
  });
  EXPECT_TRUE(child.terminate());
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return delivered; }, 10.0));
  EXPECT_TRUE(handlerOffMain.load());
  EXPECT_FALSE(fromHandler.exited);
  EXPECT_EQ(fromHandler.signal, SIGTERM);
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(child.terminate());
  EXPECT_EQ(child.wait().signal, SIGTERM);
}

TEST(Process, AChildNobodyWaitsForLeavesNoZombie) {
  pid_t pid = 0;
  {
    SpawnOptions options;
    options.arguments = {"0.1"};
    pid = Process::spawn("/bin/sleep", options).pid();
  }
  // Reaped once it ends, so its /proc entry goes away instead of staying a zombie.
  std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500 && fs::exists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(proc));
}

TEST(Process, WaitEndsWhenTheChildWasReapedElsewhere) {
  ::signal(SIGCHLD, SIG_IGN);  // the kernel reaps every child at once
  ::alarm(10);                 // a hanging wait fails the test instead of the whole run
  SpawnOptions options;
  options.arguments = {"-c", "exit 3"};
  auto child = Process::spawn("/bin/sh", options);
  platform::ExitStatus status = child.wait();
  EXPECT_FALSE(status.success());
  EXPECT_FALSE(child.running());
  auto again = Process::spawn("/bin/sh", options);
  EXPECT_TRUE(again.waitFor(5.0).has_value());
  ::alarm(0);
  ::signal(SIGCHLD, SIG_DFL);
}

TEST(Process, TimedWaitsEndWhileTheClockIsPinned) {
  platform::testing::setUptime(1000.0);
  ::alarm(10);  // a wait that never times out fails the test instead of hanging the run
  SpawnOptions options;
  options.arguments = {"30"};
  auto child = Process::spawn("/bin/sleep", options);
  EXPECT_FALSE(child.waitFor(0.1).has_value());
  auto handle = platform::ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->waitForExit(0.1));
  EXPECT_TRUE(child.terminate(SIGKILL));
  EXPECT_EQ(child.wait().signal, SIGKILL);
  ::alarm(0);
  platform::testing::resetClock();
}

TEST(Process, TerminateIsRefusedOnceTheChildHasEndedEvenBeforeItIsReaped) {
  SpawnOptions options;
  options.arguments = {"-c", "exit 0"};
  auto child = Process::spawn("/bin/sh", options);
  for (int i = 0; i < 500 && child.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(child.running());
  EXPECT_FALSE(child.terminate());
  EXPECT_TRUE(child.wait().success());
}

TEST(Process, HandleToAnotherProcess) {
  SpawnOptions options;
  options.arguments = {"30"};
  auto child = Process::spawn("/bin/sleep", options);
  auto handle = platform::ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->exited());
  EXPECT_FALSE(handle->waitForExit(0.05));
  bool ended = false;
  auto source = platform::RunLoop::main().addReadSource(handle->fd(), [&] { ended = true; });
  EXPECT_TRUE(handle->signal(SIGTERM));
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return ended; }, 10.0));
  platform::RunLoop::main().removeSource(source);
  EXPECT_TRUE(handle->waitForExit(1.0));
  EXPECT_EQ(child.wait().signal, SIGTERM);
  EXPECT_FALSE(handle->signal(SIGTERM));  // reaped: the pidfd refuses, no stray signal
  EXPECT_FALSE(platform::ProcessHandle::open(child.pid()).has_value());
  EXPECT_FALSE(platform::ProcessHandle::open(-1).has_value());
}

TEST(Process, RunningApplicationsFromProc) {
  // A fixture application whose executable is a copy of sleep.
  std::string bundle = platform::resolvePath(home()) + "/Applications/Fixture.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file("/bin/sleep", bundle + "/Contents/MacOS/Fixture");
  fs::permissions(bundle + "/Contents/MacOS/Fixture", fs::perms(0755));
  platform::writePropertyList(bundle + "/Contents/Info.plist",
                              {{"CFBundleIdentifier", "org.nivola.fixture"}, {"CFBundleExecutable", "Fixture"}},
                              platform::PlistFormat::xml);
  SpawnOptions options;
  options.arguments = {"30"};
  auto app = Process::spawn(bundle + "/Contents/MacOS/Fixture", options);

  auto found = platform::runningApplication(app.pid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundlePath, bundle);
  EXPECT_EQ(found->executablePath, bundle + "/Contents/MacOS/Fixture");
  EXPECT_EQ(found->bundleIdentifier.value_or(""), "org.nivola.fixture");
  int matches = 0;
  for (const auto& a : platform::runningApplications()) {
    if (a.pid == app.pid()) ++matches;
    // Plain programs (not in a bundle) are never listed.
    EXPECT_TRUE(platform::bundlePathForExecutable(a.executablePath).has_value());
  }
  EXPECT_EQ(matches, 1);
  EXPECT_FALSE(platform::runningApplication(getpid()).has_value());

  app.terminate();
  app.wait();
  EXPECT_FALSE(platform::runningApplication(app.pid()).has_value());
}

TEST(Process, RunningApplicationsListEveryBundleWhateverItsInfoPlist) {
  using namespace std::string_literals;
  ::alarm(30);  // a list that expands without end fails the test instead of hanging the run
  std::string apps = platform::resolvePath(home()) + "/Applications";
  // The hostile lists could be any user's; the sound one must still be listed next to them.
  const std::pair<std::string, std::string> bundles[] = {
      {"Sound",
       platform::serializePropertyList({{"CFBundleIdentifier", "org.nivola.sound"}}, platform::PlistFormat::binary)},
      {"NulString", plist_fixtures::xml("<dict><key>CFBundleIdentifier</key><string>org.nivola.nul</string>"
                                        "<key>X</key><string>a\0b</string></dict>"s)},
      {"Laughs", plist_fixtures::billionLaughs()},
  };
  std::vector<Process> running;
  for (const auto& [name, info] : bundles) {
    std::string bundle = apps + "/" + name + ".app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle + "/Contents/MacOS/" + name);
    platform::writeFileAtomic(bundle + "/Contents/Info.plist", info, {.mode = 0644});
    SpawnOptions options;
    options.arguments = {"30"};
    running.push_back(Process::spawn(bundle + "/Contents/MacOS/" + name, options));
  }
  std::map<pid_t, std::optional<std::string>> found;
  for (const auto& a : platform::runningApplications()) found[a.pid] = a.bundleIdentifier;
  for (std::size_t i = 0; i < running.size(); ++i) {
    ASSERT_TRUE(found.count(running[i].pid())) << bundles[i].first;
    EXPECT_EQ(found[running[i].pid()], i == 0 ? std::optional<std::string>("org.nivola.sound") : std::nullopt)
        << bundles[i].first;
  }
  for (auto& p : running) {
    p.terminate();
    p.wait();
  }
  ::alarm(0);
}
