#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "base/utf8.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/runloop.h"
#include "platform/testing.h"
#include "plist_fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;
using platform::process::Process;
using platform::process::SpawnOptions;
using platform::process::Stdio;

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
  std::string out = platform::process::readAll(child.outputFd());
  std::string err = platform::process::readAll(child.errorFd());
  auto status = child.wait();
  EXPECT_EQ(out, platform::files::resolvePath(home() + "/work") + "\nbar:arg one\ndata\n");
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
  platform::files::writeFileAtomic(notExecutable, "#!/bin/sh\n");
  EXPECT_THROW(Process::spawn(notExecutable), std::system_error);
  SpawnOptions badFolder;
  badFolder.workingDirectory = home() + "/missing";
  EXPECT_THROW(Process::spawn("/bin/true", badFolder), std::system_error);
}

TEST(Process, ADescriptorStartsTheVeryFileItWasOpenedOn) {
  // The file open on the descriptor runs, whatever has been renamed over its path since.
  const std::string program = home() + "/opened";
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  nivola::UniqueFd opened(::open(program.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(opened.valid());
  fs::copy_file("/bin/sleep", program + ".new");
  fs::rename(program + ".new", program);
  auto identity = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::pair{st.st_dev, st.st_ino};
  };
  struct stat held {};
  ASSERT_EQ(::fstat(opened.get(), &held), 0);
  ASSERT_NE(identity(program), std::pair(held.st_dev, held.st_ino));

  SpawnOptions options;
  options.arguments = {"30"};
  options.executableFd = opened.get();
  auto child = Process::spawn(program, options);
  EXPECT_EQ(identity("/proc/" + std::to_string(child.pid()) + "/exe"), std::pair(held.st_dev, held.st_ino));
  child.terminate();
  child.wait();

  options.executableFd = -1;
  auto byPath = Process::spawn(program, options);
  EXPECT_EQ(identity("/proc/" + std::to_string(byPath.pid()) + "/exe"), identity(program));
  byPath.terminate();
  byPath.wait();

  // A descriptor that names no program fails as a path would.
  nivola::UniqueFd folder(::open(home().c_str(), O_PATH | O_CLOEXEC));
  options.executableFd = folder.get();
  EXPECT_THROW(Process::spawn(program, options), std::system_error);
}

TEST(Process, TheChildStartsWithDefaultSignalActionsAndNoMask) {
  struct sigaction ignore {
  }, savedTerm{}, savedPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &savedTerm);
  ::sigaction(SIGPIPE, &ignore, &savedPipe);
  sigset_t usr1, savedMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &savedMask);
  SpawnOptions options;
  options.arguments = {"/proc/self/status"};
  options.output = Stdio::pipe;
  auto child = Process::spawn("/bin/cat", options);
  std::string status = platform::process::readAll(child.outputFd());
  child.wait();
  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGTERM, &savedTerm, nullptr);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  auto mask = [&](const std::string& field) {
    auto at = status.find("\n" + field + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), 0u) << status;
  EXPECT_EQ(mask("SigIgn") & (bit(SIGTERM) | bit(SIGPIPE)), 0u) << status;
}

TEST(Process, TerminateThroughPidfdAndTerminationHandler) {
  SpawnOptions options;
  options.arguments = {"30"};
  auto child = Process::spawn("/bin/sleep", options);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.waitFor(0.05).has_value());
  std::atomic<bool> handlerOffMain{false};
  platform::process::ExitStatus fromHandler;
  bool delivered = false;
  child.setTerminationHandler([&](platform::process::ExitStatus s) {
    handlerOffMain = !platform::runloop::RunLoop::isMainThread();
    // As the Parts do: hand the outcome to the main thread.
    platform::runloop::RunLoop::main().post([&, s] {
      fromHandler = s;
      delivered = true;
    });
  });
  EXPECT_TRUE(child.terminate());
  ASSERT_TRUE(platform::runloop::RunLoop::main().runUntil([&] { return delivered; }, 10.0));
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

// Restores SIGCHLD's disposition when a test that changed it ends, however it ends.
class SigchldDisposition {
 public:
  explicit SigchldDisposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, &saved_);
  }
  ~SigchldDisposition() { ::sigaction(SIGCHLD, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// Since Linux 6.15 the kernel keeps a reaped child's status for its pidfds.
bool kernelKeepsReapedStatus() {
  utsname name{};
  int major = 0, minor = 0;
  if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 15);
}

TEST(Process, ChildrenKeepTheirStatusWhileSigchldIsIgnored) {
  SigchldDisposition ignored(SIG_IGN);  // the kernel reaps every child the moment it ends
  ::alarm(60);                          // a hanging wait fails the test instead of the whole run
  const bool statusKept = kernelKeepsReapedStatus();
  // A fast child used to be gone before spawn could hold it: spawn threw, or signalled a pid
  // that was no longer ours. As many spawns as fit in the budget (a busy machine manages fewer),
  // and no more than an idle one needs to meet the race.
  constexpr auto kBudget = std::chrono::seconds(3);
  constexpr int kMostSpawns = 2000;
  const auto start = std::chrono::steady_clock::now();
  int spawns = 0, failures = 0;
  std::string firstFailure;
  do {
    ++spawns;
    try {
      auto status = Process::spawn("/bin/true").wait();
      if (statusKept && !status.success()) throw std::runtime_error("status lost");
    } catch (const std::exception& e) {
      if (failures++ == 0) firstFailure = e.what();
    }
  } while (spawns < kMostSpawns && std::chrono::steady_clock::now() - start < kBudget);
  EXPECT_EQ(failures, 0) << firstFailure << " (" << failures << " of " << spawns << " spawns)";
  // A child that cannot exec is gone at once too; the start still fails.
  EXPECT_THROW(Process::spawn(home() + "/no-such-program"), std::system_error);

  SpawnOptions options;
  options.arguments = {"-c", "exit 3"};
  auto failing = Process::spawn("/bin/sh", options);
  platform::process::ExitStatus status = failing.wait();
  EXPECT_FALSE(status.success());
  EXPECT_FALSE(failing.running());
  options.arguments = {"30"};
  auto killed = Process::spawn("/bin/sleep", options);
  EXPECT_TRUE(killed.terminate(SIGKILL));
  EXPECT_TRUE(killed.waitFor(5.0).has_value());
  if (statusKept) {
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(killed.wait().signal, SIGKILL);
  }
  ::alarm(0);
}

TEST(Process, WaitEndsWhenTheChildWasReapedElsewhere) {
  ::alarm(10);  // a hanging wait fails the test instead of the whole run
  SpawnOptions options;
  options.arguments = {"-c", "exit 3"};
  auto child = Process::spawn("/bin/sh", options);
  ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());
  platform::process::ExitStatus status = child.wait();
  EXPECT_FALSE(status.success());
  if (kernelKeepsReapedStatus()) {
    EXPECT_EQ(status.code, 3);
  }
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(child.terminate());
  ::alarm(0);
}

TEST(Process, TimedWaitsEndWhileTheClockIsPinned) {
  platform::testing::setUptime(1000.0);
  ::alarm(10);  // a wait that never times out fails the test instead of hanging the run
  SpawnOptions options;
  options.arguments = {"30"};
  auto child = Process::spawn("/bin/sleep", options);
  EXPECT_FALSE(child.waitFor(0.1).has_value());
  auto handle = platform::process::ProcessHandle::open(child.pid());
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
  auto handle = platform::process::ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->exited());
  EXPECT_FALSE(handle->waitForExit(0.05));
  bool ended = false;
  auto source = platform::runloop::RunLoop::main().addReadSource(handle->fd(), [&] { ended = true; });
  EXPECT_TRUE(handle->signal(SIGTERM));
  EXPECT_TRUE(platform::runloop::RunLoop::main().runUntil([&] { return ended; }, 10.0));
  platform::runloop::RunLoop::main().removeSource(source);
  EXPECT_TRUE(handle->waitForExit(1.0));
  EXPECT_EQ(child.wait().signal, SIGTERM);
  EXPECT_FALSE(handle->signal(SIGTERM));  // reaped: the pidfd refuses, no stray signal
  EXPECT_FALSE(platform::process::ProcessHandle::open(child.pid()).has_value());
  EXPECT_FALSE(platform::process::ProcessHandle::open(-1).has_value());
}

TEST(Process, RunningApplicationsFromProc) {
  // A fixture application whose executable is a copy of sleep.
  std::string bundle = platform::files::resolvePath(home()) + "/Applications/Fixture.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file("/bin/sleep", bundle + "/Contents/MacOS/Fixture");
  fs::permissions(bundle + "/Contents/MacOS/Fixture", fs::perms(0755));
  platform::bundle::writePropertyList(bundle + "/Contents/Info.plist",
                                      {{"CFBundleIdentifier", "org.nivola.fixture"}, {"CFBundleExecutable", "Fixture"}},
                                      platform::bundle::PlistFormat::xml);
  SpawnOptions options;
  options.arguments = {"30"};
  auto app = Process::spawn(bundle + "/Contents/MacOS/Fixture", options);

  auto found = platform::process::runningApplication(app.pid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundlePath, bundle);
  EXPECT_EQ(found->executablePath, bundle + "/Contents/MacOS/Fixture");
  EXPECT_EQ(found->bundleIdentifier.value_or(""), "org.nivola.fixture");
  int matches = 0;
  for (const auto& a : platform::process::runningApplications()) {
    if (a.pid == app.pid()) ++matches;
    // Plain programs (not in a bundle) are never listed.
    EXPECT_TRUE(platform::bundle::bundlePathForExecutable(a.executablePath).has_value());
  }
  EXPECT_EQ(matches, 1);
  EXPECT_FALSE(platform::process::runningApplication(getpid()).has_value());
  // Filtered by real user and by the bundle exactly as found.
  struct Case {
    const char* what;
    platform::process::ApplicationFilter filter;
    bool listed;
  } cases[] = {
      {"this user", {.realUser = getuid(), .bundlePath = std::nullopt}, true},
      {"another user", {.realUser = getuid() + 1, .bundlePath = std::nullopt}, false},
      {"this bundle", {.realUser = std::nullopt, .bundlePath = bundle}, true},
      {"this bundle with a slash", {.realUser = std::nullopt, .bundlePath = bundle + "/"}, false},
      {"another bundle", {.realUser = std::nullopt, .bundlePath = bundle + "x"}, false},
      {"both", {.realUser = getuid(), .bundlePath = bundle}, true},
  };
  for (const auto& c : cases) {
    auto apps = platform::process::runningApplications(c.filter);
    auto at = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == app.pid(); });
    EXPECT_EQ(at != apps.end(), c.listed) << c.what;
    if (at != apps.end()) {
      EXPECT_EQ(at->bundleIdentifier.value_or(""), "org.nivola.fixture") << c.what;
    }
    for (const auto& a : apps) {
      if (c.filter.bundlePath) {
        EXPECT_EQ(a.bundlePath, *c.filter.bundlePath) << c.what;
      }
    }
  }

  app.terminate();
  app.wait();
  EXPECT_FALSE(platform::process::runningApplication(app.pid()).has_value());
}

// Another user may name a bundle with bytes that are not UTF-8; such a path has no text form
// (macOS has no such paths), so the application is not listed and every listed path prints.
TEST(Process, RunningApplicationsHaveTextPaths) {
  std::string apps = platform::files::resolvePath(home()) + "/Applications";
  std::vector<Process> running;
  for (std::string name : {"Sound", "Bad\xff"}) {
    std::string bundle = apps + "/" + name + ".app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle + "/Contents/MacOS/run");
    SpawnOptions options;
    options.arguments = {"30"};
    running.push_back(Process::spawn(bundle + "/Contents/MacOS/run", options));
  }
  std::vector<pid_t> listed;
  for (const auto& a : platform::process::runningApplications()) {
    listed.push_back(a.pid);
    EXPECT_TRUE(nivola::utf8::isValid(a.executablePath)) << a.executablePath;
    EXPECT_TRUE(nivola::utf8::isValid(a.bundlePath)) << a.bundlePath;
  }
  EXPECT_EQ(std::count(listed.begin(), listed.end(), running[0].pid()), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), running[1].pid()), 0);
  EXPECT_FALSE(platform::process::runningApplication(running[1].pid()).has_value());
  for (auto& p : running) {
    p.terminate();
    p.wait();
  }
}

TEST(Process, RunningApplicationsListEveryBundleWhateverItsInfoPlist) {
  using namespace std::string_literals;
  ::alarm(30);  // a list that expands without end fails the test instead of hanging the run
  std::string apps = platform::files::resolvePath(home()) + "/Applications";
  // The hostile lists could be any user's; the sound one must still be listed next to them.
  const std::pair<std::string, std::string> bundles[] = {
      {"Sound", platform::bundle::serializePropertyList({{"CFBundleIdentifier", "org.nivola.sound"}},
                                                        platform::bundle::PlistFormat::binary)},
      {"NulString", plist_fixtures::xml("<dict><key>CFBundleIdentifier</key><string>org.nivola.nul</string>"
                                        "<key>X</key><string>a\0b</string></dict>"s)},
      {"Laughs", plist_fixtures::billionLaughs()},
  };
  std::vector<Process> running;
  for (const auto& [name, info] : bundles) {
    std::string bundle = apps + "/" + name + ".app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle + "/Contents/MacOS/" + name);
    platform::files::writeFileAtomic(bundle + "/Contents/Info.plist", info, {.mode = 0644});
    SpawnOptions options;
    options.arguments = {"30"};
    running.push_back(Process::spawn(bundle + "/Contents/MacOS/" + name, options));
  }
  std::map<pid_t, std::optional<std::string>> found;
  for (const auto& a : platform::process::runningApplications()) found[a.pid] = a.bundleIdentifier;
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

// A child that should end with its caller does, however the caller ends; one that need not
// outlives it. The caller is a forked copy of this test, killed once its child runs.
TEST(Process, AChildThatEndsWithItsCallerDiesWhenTheCallerIsKilled) {
  for (const bool endsWithCaller : {true, false}) {
    SCOPED_TRACE(endsWithCaller ? "ends with caller" : "outlives caller");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      ::close(fds[0]);
      SpawnOptions options;
      options.arguments = {"60"};
      options.input = options.output = options.error = Stdio::null;
      options.endsWithCaller = endsWithCaller;
      try {
        Process child = Process::spawn("/bin/sleep", options);
        const pid_t pid = child.pid();
        [[maybe_unused]] ssize_t n = ::write(fds[1], &pid, sizeof pid);
        ::pause();
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(fds[1]);
    pid_t pid = 0;
    ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(fds[0]);
    const auto sleeper = platform::process::ProcessHandle::open(pid);
    ASSERT_TRUE(sleeper);
    ::kill(caller, SIGKILL);
    int status = 0;
    ::waitpid(caller, &status, 0);
    if (endsWithCaller) {
      EXPECT_TRUE(sleeper->waitForExit(20));
    } else {
      EXPECT_FALSE(sleeper->waitForExit(0.3));
      sleeper->signal(SIGKILL);
      EXPECT_TRUE(sleeper->waitForExit(20));
    }
  }
}
