#include "platform/workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "sim_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace workspace = platform::workspace;
using platform::workspace::RunningApplication;

namespace {

std::string home() { return nivola::testing::testHome().string(); }

// <folder>/<name>.app with Contents/MacOS/<name> a copy of `program` and the given identifier.
std::string makeBundle(const std::string& folder, const std::string& name, const std::string& identifier,
                       const std::string& program = "/bin/sh") {
  std::string bundle = folder + "/" + name + ".app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file(program, bundle + "/Contents/MacOS/" + name, fs::copy_options::overwrite_existing);
  platform::bundle::writePropertyList(
      bundle + "/Contents/Info.plist",
      {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", name}, {"CFBundleName", name + " Name"}},
      platform::bundle::PlistFormat::xml, {.mode = 0644});
  return bundle;
}

// The answer of one open, waited for at most `seconds`.
struct Answer {
  bool called = false;
  std::optional<RunningApplication> app;
  std::optional<workspace::Error> error;
  std::thread::id thread;
};

class AnswerBox {
 public:
  workspace::OpenCompletion completion() {
    return [this](std::optional<RunningApplication> app, std::optional<workspace::Error> error) {
      std::lock_guard lock(mutex_);
      answer_.called = true;
      answer_.app = std::move(app);
      answer_.error = std::move(error);
      answer_.thread = std::this_thread::get_id();
      ready_.notify_all();
    };
  }
  Answer wait(double seconds) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return answer_.called; });
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  Answer answer_;
};

workspace::OpenConfiguration quietConfiguration(std::vector<std::string> arguments) {
  workspace::OpenConfiguration c;
  c.activates = false;
  c.allowsRunningApplicationSubstitution = false;
  c.arguments = std::move(arguments);
  return c;
}

void killAndWait(const RunningApplication& app) {
  app.forceTerminate();
  for (int i = 0; i < 200 && !app.isTerminated(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(Workspace, OpenStartsTheBundleExecutableDetachedWithArgumentsAndEnvironment) {
  std::string bundle = makeBundle(home(), "Writer", "org.nivola.writer");
  std::string out = home() + "/out.txt";
  auto config = quietConfiguration(
      {"-c", "echo \"$NIVOLA_X:$1:$(pwd)\" > \"$2\"; while :; do sleep 0.1; done", "sh", "one", out});
  config.environment = {{"NIVOLA_X", "from-config"}};
  AnswerBox box;
  workspace::openApplication(bundle + "/", config, box.completion());
  Answer a = box.wait(10);
  ASSERT_TRUE(a.called);
  ASSERT_TRUE(a.app) << (a.error ? a.error->domain : "");
  EXPECT_FALSE(a.error);
  EXPECT_NE(a.thread, std::this_thread::get_id());
  EXPECT_EQ(a.app->bundleIdentifier(), std::optional<std::string>("org.nivola.writer"));
  EXPECT_EQ(a.app->bundlePath(), std::optional<std::string>(platform::files::resolvePath(bundle)));
  EXPECT_EQ(a.app->localizedName(), "Writer Name");
  EXPECT_FALSE(a.app->isTerminated());
  // The shell creates the file before echo fills it: wait for the whole line.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(out) && nivola::testing::readFile(out).ends_with('\n')) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(nivola::testing::readFile(out), "from-config:one:/\n");

  // Detached: the leader of a session of its own, out of reach of the caller's terminal and of
  // signals sent to the caller's process group.
  const pid_t pid = a.app->processIdentifier();
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));

  // The record names what was opened.
  auto records = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(records.empty());
  records = nivola::json::Value::array({records.back()});
  EXPECT_EQ(records[0]["kind"], "application");
  EXPECT_EQ(records[0]["application"], bundle + "/");

  // It is listed among the running applications, by identifier too (of this bundle: other test
  // programs may run bundles of the same identifier meanwhile).
  auto listed =
      workspace::runningApplicationsWithBundleIdentifier("org.nivola.writer", platform::files::resolvePath(bundle));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].processIdentifier(), a.app->processIdentifier());

  EXPECT_TRUE(a.app->terminate());
  for (int i = 0; i < 500 && !a.app->isTerminated(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(a.app->isTerminated());
  EXPECT_FALSE(a.app->terminate());
  EXPECT_TRUE(
      workspace::runningApplicationsWithBundleIdentifier("org.nivola.writer", platform::files::resolvePath(bundle))
          .empty());
}

TEST(Workspace, SubstitutionAnswersWithTheRunningInstance) {
  std::string bundle = makeBundle(home(), "Once", "org.nivola.once", "/bin/sleep");
  AnswerBox first;
  workspace::openApplication(bundle, quietConfiguration({"30"}), first.completion());
  Answer a = first.wait(10);
  ASSERT_TRUE(a.app);

  auto config = quietConfiguration({"30"});
  config.allowsRunningApplicationSubstitution = true;
  AnswerBox second;
  workspace::openApplication(bundle, config, second.completion());
  Answer b = second.wait(10);
  ASSERT_TRUE(b.app);
  EXPECT_EQ(b.app->processIdentifier(), a.app->processIdentifier());

  // Without substitution a second instance starts.
  AnswerBox third;
  workspace::openApplication(bundle, quietConfiguration({"30"}), third.completion());
  Answer c = third.wait(10);
  ASSERT_TRUE(c.app);
  EXPECT_NE(c.app->processIdentifier(), a.app->processIdentifier());
  killAndWait(*a.app);
  killAndWait(*c.app);
}

TEST(Workspace, OpenFailuresAnswerWithAnError) {
  std::string notBundle = home() + "/plain-folder";
  fs::create_directories(notBundle);
  std::string noExecutable = makeBundle(home(), "Gone", "org.nivola.gone");
  fs::remove(noExecutable + "/Contents/MacOS/Gone");
  std::string notExecutable = makeBundle(home(), "Text", "org.nivola.text");
  fs::permissions(notExecutable + "/Contents/MacOS/Text", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string path;
    std::string domain;
    std::int64_t code;
  } cases[] = {
      {notBundle, "NSOSStatusErrorDomain", workspace::kLSApplicationNotFoundErr},
      {home() + "/missing.app", "NSOSStatusErrorDomain", workspace::kLSApplicationNotFoundErr},
      {noExecutable, "NSOSStatusErrorDomain", workspace::kLSNoExecutableErr},
  };
  for (const auto& c : cases) {
    AnswerBox box;
    workspace::openApplication(c.path, quietConfiguration({}), box.completion());
    Answer a = box.wait(10);
    ASSERT_TRUE(a.called) << c.path;
    EXPECT_FALSE(a.app) << c.path;
    ASSERT_TRUE(a.error) << c.path;
    EXPECT_EQ(a.error->domain, c.domain) << c.path;
    EXPECT_EQ(a.error->code, c.code) << c.path;
  }
  if (geteuid() != 0) {  // root may execute any file with an execute bit; this one has none
    AnswerBox box;
    workspace::openApplication(notExecutable, quietConfiguration({}), box.completion());
    Answer a = box.wait(10);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(a.error->code, EACCES);
  }
}

TEST(Workspace, AnOpenOfACheckedExecutableStartsThatFileOrNothing) {
  // The caller names the executable it checked; whatever took its place since is never started.
  struct Case {
    const char* what;
    std::function<void(const std::string& bundle)> change;
    bool starts;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"another file renamed over the executable",
       [](const std::string& b) {
         fs::copy_file("/bin/sleep", b + "/Contents/MacOS/new");
         fs::rename(b + "/Contents/MacOS/new", b + "/Contents/MacOS/Checked");
       },
       false},
      {"an Info.plist renamed over, naming another program",
       [](const std::string& b) {
         fs::copy_file("/bin/sleep", b + "/Contents/MacOS/Other");
         platform::bundle::writePropertyList(
             b + "/Contents/Info.plist",
             {{"CFBundleIdentifier", "org.nivola.checked"}, {"CFBundleExecutable", "Other"}},
             platform::bundle::PlistFormat::xml, {.mode = 0644});
       },
       false},
      {"the executable now a link to the checked file",
       [](const std::string& b) {
         fs::rename(b + "/Contents/MacOS/Checked", b + "/Contents/MacOS/held");
         fs::create_symlink("held", b + "/Contents/MacOS/Checked");
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(home() + "/Checked.app");
    const std::string bundle = makeBundle(home(), "Checked", "org.nivola.checked", "/bin/sleep");
    nivola::UniqueFd checked(::open((bundle + "/Contents/MacOS/Checked").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(checked.valid());
    auto identity = platform::files::fileIdentity(checked.get());
    ASSERT_TRUE(identity);
    c.change(bundle);
    auto config = quietConfiguration({"30"});
    config.executable = identity;
    AnswerBox box;
    workspace::openApplication(bundle, config, box.completion());
    Answer a = box.wait(10);
    ASSERT_TRUE(a.called) << c.what;
    if (c.starts) {
      ASSERT_TRUE(a.app) << c.what;
      nivola::UniqueFd running(
          ::open(("/proc/" + std::to_string(a.app->processIdentifier()) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_EQ(platform::files::fileIdentity(running.get()), identity) << c.what;
      killAndWait(*a.app);
    } else {
      EXPECT_FALSE(a.app) << c.what;
      ASSERT_TRUE(a.error) << c.what;
      EXPECT_EQ(a.error->domain, "NSOSStatusErrorDomain") << c.what;
      EXPECT_EQ(a.error->code, workspace::kLSNoExecutableErr) << c.what;
      EXPECT_TRUE(workspace::runningApplicationsWithBundleIdentifier("org.nivola.checked").empty()) << c.what;
    }
  }
}

TEST(Workspace, ScriptedAnswersAreTakenInOrder) {
  std::string bundle = makeBundle(home(), "Scripted", "org.nivola.scripted", "/bin/sleep");
  const auto before = platform::testing::workspaceOpenRecords().size();
  platform::testing::scriptWorkspaceOpens({
      {{"answer", "error"}, {"domain", "NSCocoaErrorDomain"}, {"code", 260}},
      {{"answer", "none"}},
      {{"answer", "process"}, {"pid", static_cast<int>(getpid())}},
      {{"answer", "never"}},
      {{"answer", "launch"}, {"delay", 0.3}},
  });
  {
    AnswerBox box;
    workspace::openApplication(bundle, quietConfiguration({"30"}), box.completion());
    Answer a = box.wait(10);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->domain, "NSCocoaErrorDomain");
    EXPECT_EQ(a.error->code, 260);
    EXPECT_FALSE(a.app);
  }
  {
    AnswerBox box;
    workspace::openApplication(bundle, quietConfiguration({"30"}), box.completion());
    Answer a = box.wait(10);
    EXPECT_TRUE(a.called);
    EXPECT_FALSE(a.app);
    EXPECT_FALSE(a.error);
  }
  {
    AnswerBox box;
    workspace::openApplication(bundle, quietConfiguration({"30"}), box.completion());
    Answer a = box.wait(10);
    ASSERT_TRUE(a.app);
    EXPECT_EQ(a.app->processIdentifier(), getpid());
    EXPECT_FALSE(a.app->bundlePath());
  }
  {
    AnswerBox box;
    workspace::openApplication(bundle, quietConfiguration({"30"}), box.completion());
    EXPECT_FALSE(box.wait(1).called);
  }
  {
    AnswerBox box;
    auto start = std::chrono::steady_clock::now();
    workspace::openApplication(bundle, quietConfiguration({"30"}), box.completion());
    EXPECT_FALSE(box.wait(0.15).called);
    Answer a = box.wait(10);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_TRUE(a.app);
    killAndWait(*a.app);
  }
  // The script is used up: the next open launches for real.
  AnswerBox box;
  workspace::openApplication(bundle, quietConfiguration({"30"}), box.completion());
  Answer a = box.wait(10);
  ASSERT_TRUE(a.app);
  EXPECT_EQ(a.app->bundleIdentifier(), std::optional<std::string>("org.nivola.scripted"));
  killAndWait(*a.app);
  EXPECT_EQ(platform::testing::workspaceOpenRecords().size(), before + 6);
}

TEST(Workspace, TerminateNeverReachesAProcessThatReusedThePid) {
  std::string bundle = makeBundle(home(), "Short", "org.nivola.short", "/bin/sleep");
  AnswerBox box;
  workspace::openApplication(bundle, quietConfiguration({"30"}), box.completion());
  Answer a = box.wait(10);
  ASSERT_TRUE(a.app);
  killAndWait(*a.app);
  ASSERT_TRUE(a.app->isTerminated());
  // Even if the pid is taken by another process now, the held pidfd refuses the signal.
  EXPECT_FALSE(a.app->terminate());
  EXPECT_FALSE(a.app->forceTerminate());
  EXPECT_FALSE(a.app->activate());
}

TEST(Workspace, FrontmostApplicationIsRecordedForEveryProcess) {
  EXPECT_FALSE(workspace::frontmostApplication());
  platform::testing::setFrontmostApplication(getpid());
  auto front = workspace::frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->processIdentifier(), getpid());

  // Another process sees it too, and activate() moves it.
  std::string bundle = makeBundle(home(), "Front", "org.nivola.front", "/bin/sleep");
  AnswerBox box;
  workspace::openApplication(bundle, quietConfiguration({"30"}), box.completion());
  Answer a = box.wait(10);
  ASSERT_TRUE(a.app);
  EXPECT_TRUE(a.app->activate());
  auto sim = nivola::testing::runProgram({nivola::testing::platformSimPath(), "workspace", "frontmost"});
  EXPECT_EQ(sim.exitStatus, 0);
  EXPECT_NE(sim.out.find("\"pid\":" + std::to_string(a.app->processIdentifier())), std::string::npos) << sim.out;
  EXPECT_NE(sim.out.find("\"identifier\":\"org.nivola.front\""), std::string::npos) << sim.out;

  // An ended frontmost process leaves none.
  killAndWait(*a.app);
  EXPECT_FALSE(workspace::frontmostApplication());
  platform::testing::setFrontmostApplication(std::nullopt);
  EXPECT_FALSE(workspace::frontmostApplication());
}

TEST(Workspace, OpenedURLsAndFilesAreRecorded) {
  const auto before = platform::testing::workspaceOpenRecords().size();
  EXPECT_TRUE(workspace::openURL("https://example.org/a?b=c"));
  std::string bundle = makeBundle(home(), "Viewer", "org.nivola.viewer", "/bin/sleep");
  AnswerBox box;
  workspace::openURLs({"file:///tmp/a.txt", "file:///tmp/b.txt"}, bundle, quietConfiguration({"30"}), box.completion());
  Answer a = box.wait(10);
  ASSERT_TRUE(a.app);
  killAndWait(*a.app);
  auto all = platform::testing::workspaceOpenRecords();
  ASSERT_EQ(all.size(), before + 2);
  nivola::json::Value records(all.begin() + before, all.end());
  EXPECT_EQ(records[0]["kind"], "url");
  EXPECT_EQ(records[0]["urls"], nivola::json::Value::array({"https://example.org/a?b=c"}));
  EXPECT_EQ(records[1]["kind"], "urls");
  EXPECT_EQ(records[1]["application"], bundle);
  EXPECT_EQ(records[1]["urls"].size(), 2u);
  EXPECT_TRUE(records[1]["time"].is_number_integer());

  // platform-sim prints the same records, and scripts answers for another process.
  auto sim = nivola::testing::runProgram({nivola::testing::platformSimPath(), "workspace", "opened"});
  EXPECT_EQ(sim.exitStatus, 0);
  EXPECT_NE(sim.out.find("https://example.org/a?b=c"), std::string::npos);
  sim =
      nivola::testing::runProgram({nivola::testing::platformSimPath(), "workspace", "answer", R"({"answer":"none"})"});
  EXPECT_EQ(sim.exitStatus, 0);
  AnswerBox scripted;
  workspace::openApplication(bundle, quietConfiguration({"30"}), scripted.completion());
  Answer s = scripted.wait(10);
  EXPECT_TRUE(s.called);
  EXPECT_FALSE(s.app);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(nivola::testing::runProgram({nivola::testing::platformSimPath(), "workspace", "answer", "[1]"}).exitStatus,
            1);
}

TEST(Workspace, ScriptedURLFailuresAreRefusedAndNotRecorded) {
  // One set by a test, two by platform-sim for another process; each is used up by one open.
  platform::testing::failNextURLOpens(1);
  EXPECT_FALSE(workspace::openURL("file:///tmp/refused-1"));
  const auto sim =
      nivola::testing::runProgram({nivola::testing::platformSimPath(), "set", "workspace", "urlFailures", "2"});
  ASSERT_EQ(sim.exitStatus, 0) << sim.err;
  EXPECT_FALSE(workspace::openURL("file:///tmp/refused-2"));
  EXPECT_FALSE(workspace::openURL("file:///tmp/refused-3"));
  EXPECT_TRUE(workspace::openURL("file:///tmp/opened"));
  const auto records = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["urls"], nivola::json::Value::array({"file:///tmp/opened"}));
  for (const auto& entry : records) EXPECT_EQ(entry.dump().find("refused"), std::string::npos) << entry.dump();
}

TEST(Workspace, LaunchServicesRegistersApplicationBundlesOnly) {
  std::string bundle = makeBundle(home(), "Reg", "org.nivola.reg");
  std::string plain = home() + "/plain";
  fs::create_directories(plain);
  std::string noId = home() + "/NoId.app";
  fs::create_directories(noId + "/Contents");
  platform::bundle::writePropertyList(noId + "/Contents/Info.plist", {{"CFBundleName", "x"}},
                                      platform::bundle::PlistFormat::xml, {.mode = 0644});
  EXPECT_EQ(workspace::registerURL(plain, true), workspace::kLSNotAnApplicationErr);
  EXPECT_EQ(workspace::registerURL(noId, true), workspace::kLSNotAnApplicationErr);
  EXPECT_EQ(workspace::registerURL(home() + "/missing.app", true), workspace::kLSNotAnApplicationErr);
  EXPECT_TRUE(workspace::registrations().empty());
  EXPECT_EQ(workspace::registerURL(bundle, true), 0);
  EXPECT_EQ(workspace::registerURL(bundle + "/", true), 0);
  auto list = workspace::registrations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], bundle);
  EXPECT_EQ(list[0]["identifier"], "org.nivola.reg");

  // A bundle whose Info.plist was read before is registered as read, whatever is there now.
  auto read = platform::bundle::Bundle::withInfo(bundle, {{"CFBundleIdentifier", "org.nivola.read"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(workspace::registerURL(*read, true), 0);
  list = workspace::registrations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["identifier"], "org.nivola.read");
  EXPECT_EQ(workspace::registerURL(*platform::bundle::Bundle::withInfo(bundle, nivola::json::Value::object()), true),
            workspace::kLSNotAnApplicationErr);
  EXPECT_EQ(workspace::registerURL(*platform::bundle::Bundle::withInfo(plain, {{"CFBundleIdentifier", "x"}}), true),
            workspace::kLSNotAnApplicationErr)
      << "a folder without Contents is no application";
}

TEST(Workspace, OnlyTheCallersOwnApplicationsAreListed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  char templ[] = "/tmp/nivola-workspace-XXXXXX";
  ASSERT_TRUE(mkdtemp(templ));
  const std::string folder = templ;
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  std::string bundle = makeBundle(folder, "Foreign", "org.nivola.foreign", "/bin/sleep");
  platform::process::SpawnOptions options;
  options.arguments = {
      "--reuid=65534", "--regid=65534", "--clear-groups", "--", bundle + "/Contents/MacOS/Foreign", "30"};
  auto foreign = platform::process::Process::spawn("/usr/bin/setpriv", options);
  bool seenInProc = false;
  for (int i = 0; i < 200 && !seenInProc; ++i) {
    auto app = platform::process::runningApplication(foreign.pid());
    seenInProc = app && app->bundleIdentifier == std::optional<std::string>("org.nivola.foreign");
    if (!seenInProc) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seenInProc);
  nivola::testing::FileOpenCounter infoPlist(bundle + "/Contents/Info.plist");
  EXPECT_TRUE(workspace::runningApplicationsWithBundleIdentifier("org.nivola.foreign").empty());
  EXPECT_TRUE(workspace::runningApplicationsWithBundleIdentifier("org.nivola.foreign", bundle).empty());
  for (const auto& app : workspace::runningApplications()) EXPECT_NE(app.processIdentifier(), foreign.pid());
  EXPECT_EQ(infoPlist.take(), 0) << "another user's bundle is never read";
  foreign.terminate(SIGKILL);
  foreign.wait();
  fs::remove_all(folder);
}

// Each HOME is its own machine: `platform-sim apps` lists the applications whose state folder is
// its own, whatever other HOMEs the same account runs.
TEST(Workspace, PlatformSimListsTheApplicationsOfItsOwnMachineOnly) {
  const std::string bundle = makeBundle(home(), "Local", "org.nivola.local", "/bin/sleep");
  const std::string otherHome = home() + "/other-home";
  fs::create_directories(otherHome);
  const std::string stateParent = platform::files::parentPath(platform::state::directory());
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> environment;
    bool listed;
  };
  const Case cases[] = {
      {"the caller's HOME", std::nullopt, true},
      {"another HOME", std::vector<std::string>{"HOME=" + otherHome}, false},
      {"another HOME sharing the state folder",
       std::vector<std::string>{"HOME=" + otherHome, "XDG_STATE_HOME=" + stateParent}, true},
  };
  std::vector<platform::process::Process> running;
  for (const auto& c : cases) {
    platform::process::SpawnOptions options;
    options.arguments = {"30"};
    options.environment = c.environment;
    options.endsWithCaller = true;
    running.push_back(platform::process::Process::spawn(bundle + "/Contents/MacOS/Local", options));
  }
  const auto listing = sim({"apps"});
  ASSERT_EQ(listing.code, 0);
  std::vector<pid_t> listed;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    const auto app = nivola::json::parseObject(line);
    ASSERT_TRUE(app) << line;
    listed.push_back((*app)["pid"].get<pid_t>());
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    const bool found = std::find(listed.begin(), listed.end(), running[i].pid()) != listed.end();
    EXPECT_EQ(found, cases[i].listed) << cases[i].what;
  }
  for (auto& p : running) {
    p.terminate(SIGKILL);
    p.wait();
  }
}

TEST(Workspace, ApplicationsOfOneBundleAreFoundWithoutReadingOtherBundles) {
  // Two bundles of one identifier; only the Info.plist of the bundle asked about is read, once
  // per scan however many of its processes run.
  const std::string folder = platform::files::resolvePath(home());
  const std::string here = makeBundle(folder, "Here", "org.nivola.same", "/bin/sleep");
  const std::string there = makeBundle(folder, "There", "org.nivola.same", "/bin/sleep");
  std::vector<platform::process::Process> running;
  platform::process::SpawnOptions options;
  options.arguments = {"30"};
  for (int i = 0; i < 3; ++i)
    running.push_back(platform::process::Process::spawn(here + "/Contents/MacOS/Here", options));
  running.push_back(platform::process::Process::spawn(there + "/Contents/MacOS/There", options));
  auto pids = [](const std::vector<RunningApplication>& apps) {
    std::vector<pid_t> out;
    for (const auto& app : apps) out.push_back(app.processIdentifier());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto started = [&](std::size_t count) {
    std::vector<pid_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(running[i].pid());
    std::sort(out.begin(), out.end());
    return out;
  };
  nivola::testing::FileOpenCounter hereInfo(here + "/Contents/Info.plist");
  nivola::testing::FileOpenCounter thereInfo(there + "/Contents/Info.plist");

  // The opens a query makes. Other test programs listing every application of this user may
  // open the same files meanwhile, which only adds: the fewest of a few tries is the query's.
  auto opens = [&](const std::function<void()>& query) {
    std::pair<int, int> fewest{INT_MAX, INT_MAX};
    for (int attempt = 0; attempt < 5; ++attempt) {
      hereInfo.take();
      thereInfo.take();
      query();
      fewest = {std::min(fewest.first, hereInfo.take()), std::min(fewest.second, thereInfo.take())};
    }
    return fewest;
  };
  std::vector<RunningApplication> found;
  EXPECT_EQ(opens([&] { found = workspace::runningApplicationsWithBundleIdentifier("org.nivola.same", here); }),
            std::pair(1, 0));
  EXPECT_EQ(pids(found), started(3));
  for (const auto& app : found) {
    EXPECT_EQ(app.bundlePath(), std::optional<std::string>(here));
    EXPECT_EQ(app.localizedName(), "Here Name");
  }

  EXPECT_EQ(opens([&] {
              EXPECT_TRUE(workspace::runningApplicationsWithBundleIdentifier("org.nivola.other", here).empty());
              EXPECT_TRUE(workspace::runningApplicationsWithBundleIdentifier("org.nivola.same", here + "/").empty())
                  << "the path exactly as found";
            }),
            std::pair(1, 0))
      << "read once, for the identifier";

  EXPECT_EQ(opens([&] { found = workspace::runningApplicationsWithBundleIdentifier("org.nivola.same"); }),
            std::pair(1, 1));
  EXPECT_EQ(pids(found), started(4));
  for (const auto& app : found)
    EXPECT_EQ(app.localizedName(), app.processIdentifier() == running[3].pid() ? "There Name" : "Here Name");
  for (auto& p : running) {
    p.terminate(SIGKILL);
    p.wait();
  }
}

TEST(Workspace, SleepAndWakeReachWorkspaceObserversOnTheMainThread) {
  std::vector<std::string> received;
  auto sleepId = workspace::addWorkspaceObserver(workspace::NSWorkspaceWillSleepNotification,
                                                 [&](const platform::notifications::Notification& n) {
                                                   EXPECT_TRUE(platform::runloop::RunLoop::isMainThread());
                                                   received.push_back(n.name);
                                                 });
  auto wakeId = workspace::addWorkspaceObserver(
      workspace::NSWorkspaceScreensDidWakeNotification,
      [&](const platform::notifications::Notification& n) { received.push_back(n.name); });
  EXPECT_THROW(workspace::addWorkspaceObserver("com.apple.screenIsLocked", [](const auto&) {}), std::invalid_argument);
  // The simulated system posts from another process.
  for (const char* name :
       {"NSWorkspaceDidWakeNotification", "NSWorkspaceWillSleepNotification", "NSWorkspaceScreensDidWakeNotification"})
    ASSERT_EQ(nivola::testing::runProgram({nivola::testing::platformSimPath(), "post", name}).exitStatus, 0);
  platform::runloop::RunLoop::main().runUntil([&] { return received.size() >= 2; }, 5, 0.02);
  EXPECT_EQ(received, (std::vector<std::string>{workspace::NSWorkspaceWillSleepNotification,
                                                workspace::NSWorkspaceScreensDidWakeNotification}));
  workspace::removeWorkspaceObserver(sleepId);
  workspace::removeWorkspaceObserver(wakeId);
  ASSERT_EQ(
      nivola::testing::runProgram({nivola::testing::platformSimPath(), "post", "NSWorkspaceWillSleepNotification"})
          .exitStatus,
      0);
  platform::runloop::RunLoop::main().runFor(0.3);
  EXPECT_EQ(received.size(), 2u);
}

TEST(Workspace, TheDesktopPictureOfAScreenIsRecorded) {
  platform::testing::resetAppKit();
  EXPECT_EQ(workspace::setDesktopImageURL("file:///pictures/a.png", 0), std::nullopt);
  const auto records = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["kind"], "desktopImage");
  EXPECT_EQ(records.back()["urls"], nivola::json::Value::array({"file:///pictures/a.png"}));
  EXPECT_EQ(records.back()["screen"], 0);
  // No such screen: refused, nothing recorded.
  const auto refused = workspace::setDesktopImageURL("file:///pictures/b.png", 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(platform::testing::workspaceOpenRecords().size(), records.size());
}

TEST(Workspace, OpenedURLsReachAFreshApplicationAsArgumentsAndARunningOneAsAnEvent) {
  std::string bundle = makeBundle(home(), "Reader", "org.nivola.reader");
  const std::string out = home() + "/reader-args.txt";
  // A fresh instance finds the URLs after the configured arguments.
  auto config = quietConfiguration({"-c", "echo \"$@\" > \"$0\"; while :; do sleep 0.1; done", out});
  AnswerBox fresh;
  workspace::openURLs({"nivola-finder://action?request=e30="}, bundle, config, fresh.completion());
  Answer a = fresh.wait(10);
  ASSERT_TRUE(a.app);
  EXPECT_TRUE(
      platform::runloop::RunLoop::main().runUntil([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 30));
  EXPECT_EQ(nivola::testing::readFile(out), "nivola-finder://action?request=e30=\n");
  killAndWait(*a.app);

  // A running instance that answers instead gets them as an event addressed to it: here the
  // instance is a shell of the bundle whose child prints the events it hears.
  const std::string heard = home() + "/heard.txt", ready = home() + "/ready.txt";
  auto listen = quietConfiguration({"-c",
                                    nivola::testing::platformSimPath().string() +
                                        " listen NivolaPlatform.workspace.open-urls --count 1 > \"$0\" 2> \"$1\"",
                                    heard, ready});
  AnswerBox started;
  workspace::openApplication(bundle, listen, started.completion());
  Answer running = started.wait(10);
  ASSERT_TRUE(running.app);
  ASSERT_TRUE(
      platform::runloop::RunLoop::main().runUntil([&] { return fs::exists(ready) && fs::file_size(ready) > 0; }, 30));
  auto substitute = quietConfiguration({});
  substitute.allowsRunningApplicationSubstitution = true;
  AnswerBox second;
  workspace::openURLs({"nivola-finder://y"}, bundle, substitute, second.completion());
  Answer b = second.wait(10);
  ASSERT_TRUE(b.app);
  EXPECT_EQ(b.app->processIdentifier(), running.app->processIdentifier());
  ASSERT_TRUE(
      platform::runloop::RunLoop::main().runUntil([&] { return fs::exists(heard) && fs::file_size(heard) > 0; }, 30));
  const auto line = nivola::json::parseObject(nivola::testing::readFile(heard));
  ASSERT_TRUE(line);
  const auto event = nivola::json::parseObject((*line)["object"].get<std::string>());
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["pid"], running.app->processIdentifier());
  EXPECT_EQ((*event)["urls"], nivola::json::Value::array({"nivola-finder://y"}));
  EXPECT_EQ((*line)["pid"], ::getpid());
  killAndWait(*running.app);

  // The handler takes only events addressed to its own process.
  std::vector<std::pair<std::vector<std::string>, std::optional<platform::code_signing::AuditToken>>> events;
  const auto id = workspace::addOpenURLsHandler(
      [&](const std::vector<std::string>& urls, const std::optional<platform::code_signing::AuditToken>& sender) {
        events.emplace_back(urls, sender);
      });
  auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
  center.post("NivolaPlatform.workspace.open-urls", nivola::json::dumpCompact({{"pid", 1}, {"urls", {"a:b"}}}));
  center.post("NivolaPlatform.workspace.open-urls",
              nivola::json::dumpCompact({{"pid", ::getpid()}, {"urls", {"a:c"}}}));
  EXPECT_TRUE(platform::runloop::RunLoop::main().runUntil([&] { return !events.empty(); }, 30));
  platform::runloop::RunLoop::main().runFor(0.2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, std::vector<std::string>{"a:c"});
  EXPECT_EQ(events[0].second, platform::code_signing::auditTokenForProcess(::getpid()));
  center.removeObserver(id);
}
