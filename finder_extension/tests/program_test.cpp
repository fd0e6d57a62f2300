// The built NivolaFinder and NivolaTools together, driven through the Finder stand-in: a menu
// item chosen in Finder becomes a confirmed request carried out by NivolaTools.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "base/json.h"
#include "platform/bundle.h"
#include "platform/finder_sync.h"
#include "platform/notifications.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/ui.h"
#include "platform/workspace.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nivola::testing::RunningProgram;
using nlohmann::json;
using platform::runloop::RunLoop;

namespace {

const fs::path& toolsApp() {
  static const fs::path path = nivola::testing::distDirectory() / "Nivola Tools.app";
  return path;
}
fs::path toolsProgram() { return toolsApp() / "Contents/MacOS/NivolaTools"; }
fs::path finderProgram() { return toolsApp() / "Contents/PlugIns/NivolaFinder.appex/Contents/MacOS/NivolaFinder"; }

// The running NivolaTools of this test's HOME (other tests and other trees run theirs too).
std::vector<platform::workspace::RunningApplication> ownTools() {
  std::vector<platform::workspace::RunningApplication> own;
  const std::string home = "HOME=" + nivola::testing::testHome().string();
  for (auto& app : platform::workspace::runningApplicationsWithBundleIdentifier("com.orvane.nivola.findertools")) {
    std::string environment;
    try {
      environment = nivola::testing::readFile("/proc/" + std::to_string(app.processIdentifier()) + "/environ");
    } catch (const std::exception&) {
      continue;
    }
    if (("\0" + environment).find(std::string(1, '\0') + home + std::string(1, '\0')) != std::string::npos) {
      own.push_back(std::move(app));
    }
  }
  return own;
}

nivola::testing::ProgramResult sim(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {nivola::testing::platformSimPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = nivola::testing::runProgram(argv, {.timeout = 60});
  return result;
}

class FinderRoadTest : public ::testing::Test {
 protected:
  fs::path root = fs::canonical(nivola::testing::makeTemporaryFolder());
  std::unique_ptr<RunningProgram> extension;

  void SetUp() override {
    for (const char* area : {"finder", "dialogs", "workspace", "pasteboard"}) platform::state::remove(area);
  }
  void TearDown() override {
    extension.reset();
    // NivolaTools instances the extension started run detached: end them here.
    for (const auto& app : ownTools()) {
      app.terminate();
      RunLoop::main().runUntil([&] { return app.isTerminated(); }, 10);
      app.forceTerminate();
    }
  }

  void startExtension() { extension = runningExtension(); }
  // A NivolaFinder that runs and is listed for the Finder.
  static std::unique_ptr<RunningProgram> runningExtension() {
    auto started = std::make_unique<RunningProgram>(std::vector<std::string>{finderProgram().string()});
    const pid_t pid = started->pid();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return listedExtensions().count(pid) == 1; }, 30));
    return started;
  }
  static std::multiset<std::int64_t> listedExtensions() {
    std::multiset<std::int64_t> pids;
    for (const auto& pid : platform::state::value("finder", "extensions"))
      if (const auto p = nivola::json::integerValue(pid)) pids.insert(*p);
    return pids;
  }
  static std::size_t dialogsShown() { return platform::state::value("dialogs", "shown").size(); }
  // Chooses "拷贝路径" for the file, answering the confirmation with `button`; returns once
  // NivolaTools has shown that dialog and broadcast its snapshot after the request.
  void chooseCopyPath(const fs::path& file, int button) {
    std::size_t snapshots = 0;
    auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
    const auto observer =
        center.addObserver("com.orvane.nivola.finder.menu-snapshot.v1", [&](const auto&) { ++snapshots; });
    RunLoop::main().runFor(0.2);
    const std::size_t shown = dialogsShown();
    ASSERT_EQ(sim({"finder", "select", file.string()}).exitStatus, 0);
    ASSERT_EQ(sim({"finder", "target", root.string()}).exitStatus, 0);
    ASSERT_EQ(sim({"dialogs", "answer", json{{"button", button}}.dump()}).exitStatus, 0);
    snapshots = 0;
    const auto chosen = sim({"finder", "choose", "items", "拷贝路径"});
    ASSERT_EQ(chosen.exitStatus, 0) << chosen.err;
    const bool asked = RunLoop::main().runUntil([&] { return dialogsShown() > shown && snapshots > 0; }, 60);
    center.removeObserver(observer);
    ASSERT_TRUE(asked) << "NivolaTools never asked about the request";
    const json dialog = platform::state::value("dialogs", "shown").back();
    EXPECT_EQ(dialog["messageText"], "Nivola · 拷贝路径");
    EXPECT_EQ(dialog["buttons"], json::array({"继续", "取消"}));
    EXPECT_NE(dialog["informativeText"].get<std::string>().find(file.string()), std::string::npos);
  }
};

}  // namespace

TEST_F(FinderRoadTest, MenuChoiceReachesAResidentToolsApplication) {
  RunningProgram tools({toolsProgram().string()});
  startExtension();
  const fs::path file = root / "报告 1.txt";
  nivola::testing::writeFile(file, "x");
  ASSERT_EQ(sim({"finder", "select", file.string()}).exitStatus, 0);
  ASSERT_EQ(sim({"finder", "target", root.string()}).exitStatus, 0);
  const auto menu = sim({"finder", "menu", "items"});
  ASSERT_EQ(menu.exitStatus, 0) << menu.err;
  EXPECT_EQ(menu.out.rfind("Nivola 工具\n", 0), 0u);
  EXPECT_NE(menu.out.find("\n  拷贝路径 [link] #"), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("\n  右键工具设置… [gearshape] #"), std::string::npos) << menu.out;

  auto pasteboard = platform::ui::Pasteboard::general();
  pasteboard.clearContents();
  pasteboard.setString("before");
  // Cancelled: nothing is copied.
  chooseCopyPath(file, 1);
  EXPECT_EQ(pasteboard.string(), "before");
  // Confirmed: the path is on the pasteboard, copied by the resident application.
  chooseCopyPath(file, 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return pasteboard.string() == file.string(); }, 30))
      << *pasteboard.string();
  EXPECT_EQ(ownTools().size(), 1u);

  // Items the Finder stand-in cannot reach fail without a request.
  const auto missing = sim({"finder", "choose", "items", "没有这一项"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(sim({"finder", "choose", "sideways", "拷贝路径"}).exitStatus, 2);
}

TEST_F(FinderRoadTest, MenuChoiceStartsTheToolsApplicationWithTheURL) {
  startExtension();
  // A name that would be an option of NivolaTools if it ever reached its command line.
  const fs::path file = root / "--status a b.txt";
  nivola::testing::writeFile(file, "x");
  auto pasteboard = platform::ui::Pasteboard::general();
  pasteboard.setString("before");
  chooseCopyPath(file, 0);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return pasteboard.string() == file.string(); }, 30));
  // The application the extension started was given the request URL as the system gives it.
  std::vector<platform::workspace::RunningApplication> apps;
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !(apps = ownTools()).empty(); }, 30));
  ASSERT_EQ(apps.size(), 1u);
  const std::string commandLine =
      nivola::testing::readFile("/proc/" + std::to_string(apps[0].processIdentifier()) + "/cmdline");
  std::vector<std::string> argv;
  for (std::size_t start = 0; start < commandLine.size();) {
    const std::size_t end = commandLine.find('\0', start);
    argv.push_back(commandLine.substr(start, end - start));
    start = end == std::string::npos ? commandLine.size() : end + 1;
  }
  ASSERT_EQ(argv.size(), 2u) << commandLine;
  EXPECT_EQ(argv[1].rfind("nivola-finder://action?request=", 0), 0u);
  EXPECT_EQ(argv[1].find(file.filename().string()), std::string::npos);
  EXPECT_EQ(apps[0].bundlePath(), fs::canonical(toolsApp()).string());
}

TEST_F(FinderRoadTest, StatusReportsTheExtensionSwitch) {
  for (const char* word : {"enable", "disable"}) {
    SCOPED_TRACE(word);
    ASSERT_EQ(sim({"finder", word}).exitStatus, 0);
    const auto status = nivola::testing::runProgram({toolsProgram().string(), "--status"}, {.timeout = 60});
    ASSERT_EQ(status.exitStatus, 0);
    EXPECT_EQ(json::parse(status.out)["extensionEnabled"], std::string(word) == "enable");
  }
}

TEST_F(FinderRoadTest, TheExtensionBundleIsLaidOutInsideTheApplication) {
  const auto bundle = platform::bundle::Bundle::atPath((toolsApp() / "Contents/PlugIns/NivolaFinder.appex").string());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "com.orvane.nivola.findertools.finder");
  EXPECT_EQ(bundle->string("CFBundlePackageType"), "XPC!");
  EXPECT_EQ(bundle->info()["NSExtension"]["NSExtensionPrincipalClass"], "FinderSync");
  EXPECT_EQ(bundle->info()["NSExtension"]["NSExtensionPointIdentifier"], "com.apple.FinderSync");
  EXPECT_EQ(bundle->executablePath(), finderProgram().string());
  const auto toolbar = sim({"finder", "toolbar"});
  EXPECT_EQ(toolbar.exitStatus, 1) << "no extension runs yet";
  startExtension();
  const auto answer = sim({"finder", "toolbar"});
  ASSERT_EQ(answer.exitStatus, 0) << answer.err;
  EXPECT_EQ(json::parse(answer.out), (json{{"image", "cursorarrow.click.2"},
                                           {"imageDescription", "Nivola 工具"},
                                           {"name", "Nivola 工具"},
                                           {"toolTip", "Nivola 右键工具"}}));
  // The extension watches the whole file system and answers for itself only.
  EXPECT_EQ(platform::state::value("finder", "watched"), json::array({"/"}));
}

// `finder choose --wait` returns once NivolaTools is done with the item and prints what it showed
// meanwhile, each dialog with the answer it got.
TEST_F(FinderRoadTest, ChoosingAndWaitingPrintsWhatTheToolsApplicationShowed) {
  RunningProgram tools({toolsProgram().string()});
  startExtension();
  const fs::path file = root / "a.txt";
  nivola::testing::writeFile(file, "abc");
  ASSERT_EQ(sim({"finder", "select", file.string()}).exitStatus, 0);
  ASSERT_EQ(sim({"finder", "target", root.string()}).exitStatus, 0);

  // A confirmed copy: the confirmation is the only dialog; a titled answer for a dialog that
  // never comes stays queued.
  ASSERT_EQ(sim({"dialogs", "answer", "--title", "文件名称", R"({"button":0})"}).exitStatus, 0);
  ASSERT_EQ(sim({"dialogs", "answer", "--title", "Nivola · 拷贝路径", R"({"button":0})"}).exitStatus, 0);
  auto chosen = sim({"finder", "choose", "--wait", "items", "拷贝路径"});
  ASSERT_EQ(chosen.exitStatus, 0) << chosen.err;
  ASSERT_EQ(std::count(chosen.out.begin(), chosen.out.end(), '\n'), 1) << chosen.out;
  json line = json::parse(chosen.out);
  EXPECT_EQ(line["messageText"], "Nivola · 拷贝路径");
  EXPECT_EQ(line["buttons"], json::array({"继续", "取消"}));
  EXPECT_EQ(line["answer"], (json{{"button", 0}, {"title", "Nivola · 拷贝路径"}}));
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), file.string()) << "done before the wait ended";
  EXPECT_EQ(sim({"dialogs", "pending"}).out, "{\"button\":0,\"title\":\"文件名称\"}\n");

  // File information: its digests are in the second dialog the wait prints.
  ASSERT_EQ(sim({"dialogs", "answer", R"({"button":0})"}).exitStatus, 0);
  chosen = sim({"finder", "choose", "--wait", "items", "更多工具", "文件管理", "文件信息与校验值"});
  ASSERT_EQ(chosen.exitStatus, 0) << chosen.err;
  const std::size_t newline = chosen.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  line = json::parse(chosen.out.substr(newline + 1));
  EXPECT_EQ(line["messageText"], "文件信息");
  EXPECT_NE(line["informativeText"].get<std::string>().find(
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            std::string::npos)
      << line.dump();
  EXPECT_EQ(line["answer"], nullptr) << "nothing scripted: cancelled";

  // A failing request ends in "操作未完成": the wait says so with its status.
  const fs::path other = fs::canonical(nivola::testing::makeTemporaryFolder()) / "b.txt";
  nivola::testing::writeFile(other, "x");
  ASSERT_EQ(sim({"finder", "select", file.string(), other.string()}).exitStatus, 0);
  ASSERT_EQ(sim({"dialogs", "answer", R"({"button":0})"}).exitStatus, 0);
  chosen = sim({"finder", "choose", "--wait", "items", "更多工具", "压缩为 ZIP"});
  EXPECT_EQ(chosen.exitStatus, 1) << chosen.out << chosen.err;
  EXPECT_NE(chosen.out.find("\"messageText\":\"操作未完成\""), std::string::npos) << chosen.out;
  EXPECT_EQ(sim({"finder", "choose", "--wait", "items"}).exitStatus, 2);
}

// With the state folder unusable neither the extension nor the resident tools application can
// take a notification: each ends with status 1 and one line saying why, never an abort.
TEST_F(FinderRoadTest, AnUnusableStateFolderEndsBothProgramsWithOneLine) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> spoil;  // folder: where the state folder would be
    bool needsRoot;
  };
  const std::vector<Case> cases = {
      {"a file in its place", [](const fs::path& folder) { nivola::testing::writeFile(folder, "x"); }, false},
      {"a folder of another user",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       true},
      {"notifications a file",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         nivola::testing::writeFile(folder / "notifications", "x");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    const fs::path base = root / ("state " + std::to_string(&c - cases.data()));
    fs::create_directory(base);
    c.spoil(base / "nivola-platform");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
      if (std::string_view(*entry).rfind("XDG_STATE_HOME=", 0) != 0) environment.emplace_back(*entry);
    environment.push_back("XDG_STATE_HOME=" + base.string());
    const std::pair<fs::path, std::string> programs[] = {{finderProgram(), "NivolaFinder"},
                                                         {toolsProgram(), "NivolaTools"}};
    for (const auto& [program, name] : programs) {
      const auto result = nivola::testing::runProgram({program.string()}, {.environment = environment, .timeout = 30});
      EXPECT_EQ(result.signal, 0) << name;
      EXPECT_EQ(result.exitStatus, 1) << name << ": " << result.err;
      EXPECT_EQ(result.err.rfind(name + ": cannot start: ", 0), 0u) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_TRUE(!result.err.empty() && result.err.back() == '\n') << result.err;
    }
  }
}

// Two extensions run: ending the one loaded last leaves the first serving the Finder, and only
// when both have ended does the Finder find none.
TEST_F(FinderRoadTest, TheFinderTalksToTheLastExtensionThatStillRuns) {
  auto first = runningExtension();
  auto second = runningExtension();
  const pid_t firstPid = first->pid();
  const pid_t secondPid = second->pid();
  EXPECT_EQ(listedExtensions(), (std::multiset<std::int64_t>{firstPid, secondPid}));

  const auto ends = [](std::unique_ptr<RunningProgram>& extension, bool cleanly) {
    ASSERT_EQ(::kill(extension->pid(), cleanly ? SIGTERM : SIGKILL), 0);
    const int code = extension->finish(10);
    if (cleanly) {
      EXPECT_EQ(code, 0);
    }
    extension.reset();
  };
  for (const bool cleanly : {true, false}) {
    SCOPED_TRACE(cleanly ? "ended" : "killed");
    if (!second) second = runningExtension();
    ends(second, cleanly);
    // An extension that ends takes itself off the list; a killed one stays listed but is passed over.
    EXPECT_EQ(listedExtensions().count(firstPid), 1u);
    const auto toolbar = sim({"finder", "toolbar"});
    EXPECT_EQ(toolbar.exitStatus, 0) << toolbar.err;
    EXPECT_NE(toolbar.out.find("Nivola 工具"), std::string::npos) << toolbar.out;
  }
  EXPECT_EQ(listedExtensions().count(secondPid), 0u);
  ends(first, true);
  const auto none = sim({"finder", "toolbar"});
  EXPECT_NE(none.exitStatus, 0);
  EXPECT_NE(none.err.find("no Finder Sync extension runs"), std::string::npos) << none.err;
}

// An extension killed but not yet reaped, or one that is stopped, is passed over at once: the
// Finder talks to the other one instead of waiting for an answer that cannot come.
TEST_F(FinderRoadTest, AKilledOrStoppedExtensionIsPassedOverAtOnce) {
  auto first = runningExtension();
  const auto state = nivola::testing::processState;
  for (const auto& [signal, shown] : {std::pair{SIGSTOP, 'T'}, std::pair{SIGKILL, 'Z'}}) {
    SCOPED_TRACE(signal == SIGSTOP ? "stopped" : "killed, not reaped");
    auto second = runningExtension();
    const pid_t pid = second->pid();
    ASSERT_EQ(::kill(pid, signal), 0);
    for (int i = 0; i < 500 && state(pid) != shown; ++i) ::usleep(10'000);
    ASSERT_EQ(state(pid), shown);
    const auto started = std::chrono::steady_clock::now();
    const auto toolbar = sim({"finder", "toolbar"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(toolbar.exitStatus, 0) << toolbar.err;
    EXPECT_NE(toolbar.out.find("Nivola 工具"), std::string::npos) << toolbar.out;
    // Its own wait for an answer is 30 s; what is left is the program's start on a loaded machine.
    EXPECT_LT(seconds, 20);
    if (signal == SIGSTOP) ::kill(pid, SIGCONT);
  }
}
