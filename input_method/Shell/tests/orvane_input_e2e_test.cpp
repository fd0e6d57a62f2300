// OrvaneInput as built in build/dist, driven from outside: a text client over the IMK socket,
// the scene files, signals and the command-line roles.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/imk.h"
#include "platform/input_sources.h"
#include "platform/state.h"
#include "platform_sim/remote_client.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace tis = platform::input_sources;
using nivola::testing::ProgramResult;
using nivola::testing::RunningProgram;
using nlohmann::json;

constexpr const char* kConnection = "com.orvane.nivola.inputmethod.Orvane_Connection";
constexpr const char* kModeId = "com.orvane.nivola.inputmethod.Orvane.Hans";
constexpr const char* kBundleId = "com.orvane.nivola.inputmethod.Orvane";

const fs::path kBundle = ORVANE_INPUT_BUNDLE;
const fs::path kExecutable = kBundle / "Contents/MacOS/OrvaneInput";

// The HOME of the running test (see OrvaneInputProgram).
fs::path home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

fs::path sharedFolder() { return home() / "Library/Application Support/OrvaneInput"; }

ProgramResult run(const fs::path& executable, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), executable.string());
  return nivola::testing::runProgram(arguments, {.timeout = 60});
}

ProgramResult sim(const std::vector<std::string>& arguments) {
  return run(nivola::testing::platformSimPath(), arguments);
}

// The own mode registered from the built bundle, enabled and selected.
void selectOwnMode() {
  ASSERT_EQ(tis::registerInputSource(kBundle.string()), tis::noErr);
  ASSERT_EQ(tis::enable(kBundleId), tis::noErr);
  ASSERT_EQ(tis::enable(kModeId), tis::noErr);
  ASSERT_EQ(tis::select(kModeId), tis::noErr);
}

// Waits until the input method answers on its socket (the engine starts first).
std::optional<platform_sim::RemoteClient> waitForServer(double seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto client = platform_sim::RemoteClient::connect(kConnection)) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<json> readSceneState() {
  std::error_code ec;
  if (!fs::exists(sharedFolder() / "scene-state.json", ec)) return std::nullopt;
  return nivola::json::parseObject(nivola::testing::readFile(sharedFolder() / "scene-state.json"));
}

// Waits for a scene state the predicate accepts; the last one read otherwise.
json waitForSceneState(const std::function<bool(const json&)>& accept, double seconds = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  json last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto state = readSceneState()) {
      last = *state;
      if (accept(last)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

void setHome(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
}

// A HOME (and TMPDIR inside it) that nothing has used: a machine of its own, with no engine data
// deployed, no scene files and no simulated state. The programs started get it too.
void useNewHome() {
  static int count = 0;
  const fs::path fresh = nivola::testing::testHome() / ("home-" + std::to_string(++count));
  fs::create_directories(fresh / "tmp");
  setHome(fresh);
}

// Each test on a machine of its own: what an earlier test left in the input method's user data
// (its engine deployment above all) must not decide how the next one starts.
class OrvaneInputProgram : public ::testing::Test {
 protected:
  void SetUp() override { useNewHome(); }
  void TearDown() override { setHome(nivola::testing::testHome()); }
};

TEST_F(OrvaneInputProgram, TypesThroughTheImkSocketAndKeepsTheSceneFiles) {
  selectOwnMode();
  RunningProgram program({kExecutable.string()});
  auto client = waitForServer();
  ASSERT_TRUE(client) << "no IMK server came up";

  // A text client types pinyin and a space and holds the words.
  auto typed = sim({"imk", "activate", "type", "nihao ", "show"});
  ASSERT_EQ(typed.exitStatus, 0) << typed.err;
  auto shown = nivola::json::parseObject(typed.out);
  ASSERT_TRUE(shown) << typed.out;
  EXPECT_EQ((*shown)["text"], "你好");
  EXPECT_EQ((*shown)["markedText"], "");

  // A client that stays connected keeps its session active. The scene state: private from the
  // start, fresh, showing that session in Chinese mode.
  // The state file may still show the typing client's activation (or, when all its typing fell
  // between two ticks, what came before it): wait for a tick made after this client's activation,
  // which the input method handled before it answered, on the thread that ticks.
  ASSERT_EQ(client->request({{"op", "activate"}}).value_or(json())["ok"], true);
  const double activatedAt = static_cast<double>(platform::clock::wallClockMillis());
  const json state = waitForSceneState(
      [&](const json& s) { return s.value("visible", false) == true && s.value("time", 0.0) > activatedAt; });
  ASSERT_EQ(state.value("visible", false), true) << state.dump();
  EXPECT_EQ(nivola::testing::fileMode(sharedFolder() / "scene-state.json"), 0600);
  const double age = static_cast<double>(platform::clock::wallClockMillis()) - state.value("time", 0.0);
  EXPECT_LT(std::abs(age), 3000) << "time " << state.value("time", 0.0);
  EXPECT_EQ(state.value("status", 0) & 1, 1) << "Chinese mode";
  EXPECT_EQ(state.value("processIdentifier", 0), program.pid());
  // Nothing changes, yet the heartbeat the control tool reads stays fresh.
  const json later = waitForSceneState([&](const json& s) { return s.value("time", 0.0) > state.value("time", 0.0); });
  EXPECT_GT(later.value("time", 0.0), state.value("time", 0.0)) << "rewritten while unchanged";
  EXPECT_LT(static_cast<double>(platform::clock::wallClockMillis()) - later.value("time", 0.0), 2000);
  EXPECT_EQ(later.value("context", std::uint64_t{0}), state.value("context", std::uint64_t{0}));

  // A scene command for the live context switches to English.
  const json command = {{"version", 1},
                        {"id", "switch-1"},
                        {"command", "mode"},
                        {"context", state["context"]},
                        {"expires", platform::clock::wallClockMillis() + 1000}};
  nivola::testing::writeFile(sharedFolder() / "scene-command.json", command.dump(), 0600);
  const json english = waitForSceneState([](const json& s) { return (s.value("status", 0) & 1) == 0; });
  EXPECT_EQ(english.value("status", 0) & 1, 0) << english.dump();
  for (char c : std::string("ok")) {
    auto reply = client->request(platform_sim::RemoteClient::keyRequest(*platform::imk::keyEventForCharacter(c)));
    ASSERT_TRUE(reply);
  }
  EXPECT_EQ(client->request({{"op", "state"}}).value_or(json())["text"], "ok") << "typed as it is in English mode";

  // Back to Chinese: the candidate window shows, and a client may ask for its picture.
  const json chinese = {{"version", 1},
                        {"id", "switch-2"},
                        {"command", "mode"},
                        {"context", state["context"]},
                        {"expires", platform::clock::wallClockMillis() + 1000}};
  nivola::testing::writeFile(sharedFolder() / "scene-command.json", chinese.dump(), 0600);
  waitForSceneState([](const json& s) { return (s.value("status", 0) & 1) == 1; });
  for (char c : std::string("ni"))
    client->request(platform_sim::RemoteClient::keyRequest(*platform::imk::keyEventForCharacter(c)));
  const fs::path shots = nivola::testing::makeTemporaryFolder();
  auto windows = sim({"imk", "windows", shots.string()});
  ASSERT_EQ(windows.exitStatus, 0) << windows.err;
  // One line per visible window, front to back: the candidate window among them.
  std::optional<json> picture;
  std::istringstream lines(windows.out);
  for (std::string line; std::getline(lines, line);)
    if (auto file = nivola::json::parseObject(line); file && (*file)["label"] == "Orvane输入候选词") picture = file;
  ASSERT_TRUE(picture) << windows.out;
  EXPECT_EQ(nivola::testing::readFile((*picture)["path"].get<std::string>()).substr(1, 3), "PNG");

  // A second process cannot serve the same connection.
  auto second = run(kExecutable, {});
  EXPECT_EQ(second.exitStatus, 2) << second.err;
  EXPECT_TRUE(waitForServer(1)) << "the first server still answers";

  // SIGTERM ends it cleanly, and its socket goes with it, as does the file kept for the next
  // heartbeat: only the heartbeat itself stays beside the other shared files.
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.finish(10), 0);
  EXPECT_FALSE(platform_sim::RemoteClient::connect(kConnection));
  for (const auto& entry : fs::directory_iterator(sharedFolder()))
    EXPECT_EQ(entry.path().filename().string().rfind(".scene-state.json", 0), std::string::npos) << entry.path();
  EXPECT_TRUE(fs::exists(sharedFolder() / "scene-state.json"));
}

// Left alone, the running input method opens nothing in the simulated machine's state folder
// for ten seconds while its scene loop keeps the heartbeat; a change another process makes there
// is still seen within a few ticks.
TEST_F(OrvaneInputProgram, IdleOpensNoStateFileAndStillSeesAChange) {
  selectOwnMode();
  RunningProgram program({kExecutable.string()});
  ASSERT_TRUE(waitForServer()) << "no IMK server came up";
  const json started = waitForSceneState([](const json&) { return true; });
  ASSERT_TRUE(started.is_object()) << "no scene state written";
  ASSERT_EQ(started.value("desktopAllowed", false), true) << started.dump();
  // Whatever start-up reads once is behind it after a few more ticks.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  nivola::testing::FileOpenCounter opens(platform::state::directory());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(opens.take(), 0) << "state files opened while idle";
  const json beat = waitForSceneState([](const json&) { return true; });
  EXPECT_LT(std::abs(static_cast<double>(platform::clock::wallClockMillis()) - beat.value("time", 0.0)), 2000)
      << "the heartbeat went on: " << beat.dump();
  EXPECT_EQ(beat.value("processIdentifier", 0), program.pid());

  ASSERT_EQ(sim({"set", "system", "secureInput", "true"}).exitStatus, 0);
  const json secure = waitForSceneState([](const json& s) { return s.value("desktopAllowed", true) == false; });
  EXPECT_EQ(secure.value("desktopAllowed", true), false) << secure.dump();

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.finish(10), 0);
}

TEST_F(OrvaneInputProgram, Roles) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void()> setUp;
    int exitStatus;
    bool printsNothing;
  };
  const Case cases[] = {
      {"unknown option", {"--bogus"}, nullptr, 2, true},
      {"bare dashes", {"--"}, nullptr, 2, true},
      {"probe, own mode current", {"--probe-status-source"}, [] { selectOwnMode(); }, 0, true},
      {"probe, own mode current, secure input",
       {"--probe-status-source"},
       [] {
         selectOwnMode();
         platform::state::setValue("system", "secureInput", true);
       },
       1,
       true},
      {"probe, ABC current", {"--probe-status-source"}, [] { tis::select(tis::kABCLayoutID); }, 1, true},
      {"status of an input method that is not installed", {"--status"}, nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::state::remove("input-sources");
    platform::state::remove("system");
    if (c.setUp) c.setUp();
    auto r = run(kExecutable, c.arguments);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    if (c.printsNothing) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    } else {
      auto line = nivola::json::parseObject(r.out);
      ASSERT_TRUE(line) << r.out;
      EXPECT_EQ((*line)["installed"], false);
    }
  }
}

TEST_F(OrvaneInputProgram, EndsWithStatusOneWithoutEngineData) {
  // The bundle without its SharedSupport.
  const fs::path copy = nivola::testing::makeTemporaryFolder() / "OrvaneInput.app";
  fs::create_directories(copy / "Contents/MacOS");
  fs::create_directories(copy / "Contents/SharedSupport");
  fs::copy_file(kBundle / "Contents/Info.plist", copy / "Contents/Info.plist");
  fs::copy_file(kExecutable, copy / "Contents/MacOS/OrvaneInput");
  auto r = run(copy / "Contents/MacOS/OrvaneInput", {});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_FALSE(platform_sim::RemoteClient::connect(kConnection)) << "no server was started";
}

}  // namespace

namespace {

TEST_F(OrvaneInputProgram, TheOwnModeComesBackAfterAnUnlockFromMacOS27Only) {
  for (const int os : {27, 26}) {
    SCOPED_TRACE(os);
    platform::state::setValue("system", "osMajorVersion", os);
    selectOwnMode();
    RunningProgram program({kExecutable.string()});
    ASSERT_TRUE(waitForServer()) << "no IMK server came up";
    // The input method itself stands in for the desktop application in front.
    ASSERT_EQ(sim({"workspace", "frontmost", std::to_string(program.pid())}).exitStatus, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few ticks see the own mode

    ASSERT_EQ(sim({"set", "session", "screenLocked", "true"}).exitStatus, 0);
    ASSERT_EQ(sim({"post", "com.apple.screenIsLocked"}).exitStatus, 0);
    // Time for the input method to take the lock in while the own mode is still current.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The system leaves the user on ABC while locked.
    ASSERT_EQ(tis::select(tis::kABCLayoutID), tis::noErr);
    ASSERT_EQ(sim({"set", "session", "screenLocked", "false"}).exitStatus, 0);
    ASSERT_EQ(sim({"post", "com.apple.screenIsUnlocked"}).exitStatus, 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(os >= 27 ? 5000 : 1500);
    while (tis::currentKeyboardInputSource()->id != kModeId && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tis::currentKeyboardInputSource()->id == kModeId, os >= 27) << "selected again after the unlock";

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.finish(10), 0);
  }
}

}  // namespace

namespace {

TEST_F(OrvaneInputProgram, StatusComparesTheInstalledVersionWithTheRunningBundle) {
  // A copy of the program in a bundle of version 200 (the control tool ships as 128).
  const fs::path running = nivola::testing::makeTemporaryFolder() / "OrvaneInput.app";
  fs::create_directories(running / "Contents/MacOS");
  fs::copy_file(kExecutable, running / "Contents/MacOS/OrvaneInput");
  auto info = platform::bundle::readPropertyList((kBundle / "Contents/Info.plist").string());
  ASSERT_TRUE(info);
  (*info)["CFBundleVersion"] = "200";
  platform::bundle::writePropertyList((running / "Contents/Info.plist").string(), *info,
                                      platform::bundle::PlistFormat::xml);
  struct Case {
    const char* identifier;
    const char* version;
    bool updateAvailable;
  };
  const Case cases[] = {
      {kBundleId, "200", false},
      {kBundleId, "128", true},
      {"com.orvane.nivola.inputmethod", "200", true},
  };
  const fs::path installed = home() / "Library/Input Methods/OrvaneInput.app";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + " " + c.version);
    fs::create_directories(installed / "Contents/MacOS");
    platform::bundle::writePropertyList(
        (installed / "Contents/Info.plist").string(),
        {{"CFBundleIdentifier", c.identifier}, {"CFBundleExecutable", "OrvaneInput"}, {"CFBundleVersion", c.version}},
        platform::bundle::PlistFormat::xml);
    auto r = run(running / "Contents/MacOS/OrvaneInput", {"--status"});
    auto line = nivola::json::parseObject(r.out);
    ASSERT_TRUE(line) << r.out << r.err;
    EXPECT_EQ((*line)["installed"], true);
    EXPECT_EQ((*line)["updateAvailable"], c.updateAvailable);
  }
}

}  // namespace

namespace {

// The command-line role starts no application: run from the installed bundle, it is no running
// copy of the input method, neither for the report nor for the requests to quit.
TEST_F(OrvaneInputProgram, TheCommandLineRoleIsNoRunningCopyOfItself) {
  const fs::path installed = home() / "Library/Input Methods/OrvaneInput.app";
  fs::remove_all(installed);
  fs::create_directories(installed.parent_path());
  fs::copy(kBundle, installed, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  const fs::path executable = installed / "Contents/MacOS/OrvaneInput";
  const auto status = [&] {
    auto r = run(executable, {"--status"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return nivola::json::parseObject(r.out).value_or(json());
  };

  const json idle = status();
  EXPECT_EQ(idle["installed"], true) << idle.dump();
  EXPECT_EQ(idle["running"], false) << idle.dump();
  EXPECT_EQ(idle["engineReady"], false);
  auto uninstall = run(executable, {"--prepare-uninstall"});
  EXPECT_EQ(uninstall.exitStatus, 0) << "ended by its own request to quit? " << uninstall.err;
  EXPECT_EQ(nivola::json::parseObject(uninstall.out).value_or(json())["ok"], true) << uninstall.out;

  // The installed copy running: its heartbeat shows its engine ready.
  RunningProgram program({executable.string()});
  ASSERT_TRUE(waitForServer()) << "no IMK server came up";
  waitForSceneState([&](const json& s) { return s.value("processIdentifier", 0) == program.pid(); });
  const json live = status();
  EXPECT_EQ(live["running"], true) << live.dump();
  EXPECT_EQ(live["engineReady"], true) << live.dump();

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.finish(10), 0);
}

}  // namespace

namespace {

// ---- one user dictionary, two programs ----

const std::string kHostFatal = "{\"error\":\"ENGINE_INITIALIZATION_FAILED\",\"event\":\"error\"}\n";

std::string hostPath() { return (nivola::testing::distDirectory() / "Orvane.InputHost").string(); }

// The engine's user data of the input method, which Orvane.InputHost may be pointed at too.
fs::path engineUserData() { return sharedFolder() / "rime"; }

enum class Program { inputMethod, host };

const char* nameOf(Program program) { return program == Program::inputMethod ? "OrvaneInput" : "Orvane.InputHost"; }

// A running engine program on the input method's user data, learning on.
class EngineProgram {
 public:
  explicit EngineProgram(Program program) : program_(program) {
    if (program == Program::inputMethod) {
      process_.emplace(std::vector<std::string>{kExecutable.string()});
      ready_ = waitForServer().has_value();
    } else {
      process_.emplace(std::vector<std::string>{hostPath(), "--user-data", engineUserData().string()});
      const auto line = process_->readLine(120);
      ready_ = line && line->rfind("{\"event\":\"ready\"", 0) == 0;
      ready_ = ready_ && hostRequest({{"method", "learning"}, {"enabled", true}}).value("ok", false);
    }
  }

  bool ready() const { return ready_; }

  // Chooses the fifth candidate of `input` as a user would; returns what was committed.
  std::string learnFifth(const std::string& input) {
    if (program_ == Program::inputMethod) {
      const auto typed = sim({"imk", "activate", "type", input + "5", "show"});
      return nivola::json::parseObject(typed.out).value_or(json::object()).value("text", "");
    }
    const json composed = hostRequest({{"method", "compose"}, {"input", input}});
    const json chosen =
        hostRequest({{"method", "select"}, {"revision", composed["result"].value("revision", 0)}, {"index", 4}});
    return chosen["result"].value("commit", "");
  }

  // The candidates the host offers for `input`, in order.
  std::vector<std::string> candidates(const std::string& input) {
    const json composed = hostRequest({{"method", "compose"}, {"input", input}});
    std::vector<std::string> texts;
    for (const auto& candidate : composed.value("result", json::object()).value("candidates", json::array()))
      texts.push_back(candidate.value("text", ""));
    return texts;
  }

  // Ends it as its user would: SIGTERM for the input method, the end of input for the host.
  int stop() {
    if (program_ == Program::inputMethod) ::kill(process_->pid(), SIGTERM);
    return process_->finish(30);
  }

 private:
  json hostRequest(json request) {
    request["id"] = ++id_;
    process_->writeLine(request.dump());
    const auto line = process_->readLine(60);
    return line ? nivola::json::parseObject(*line).value_or(json::object()) : json::object();
  }

  Program program_;
  std::optional<RunningProgram> process_;
  bool ready_ = false;
  int id_ = 0;
};

// librime cannot lock a user dictionary another process holds, takes it for damaged, "repairs"
// it and moves the live copy's files aside, so what that process learns from then on is gone
// at its next start. A second start of either program on the same user data must fail without
// touching it, whichever program holds it.
TEST_F(OrvaneInputProgram, ASecondStartOnTheSameUserDataLeavesTheLiveDictionaryAlone) {
  struct Case {
    Program first;
    Program second;
    int exitStatus;  // of the second start
  };
  const Case cases[] = {
      // Its connection name is taken: found out before the engine is touched.
      {Program::inputMethod, Program::inputMethod, 2},
      {Program::inputMethod, Program::host, 1},
      {Program::host, Program::inputMethod, 1},
      {Program::host, Program::host, 1},
  };
  // What a user who learnt nothing is offered; the fifth of each is what gets learnt.
  std::vector<std::string> ni, shi;
  {
    EngineProgram fresh(Program::host);
    ASSERT_TRUE(fresh.ready());
    ni = fresh.candidates("ni");
    shi = fresh.candidates("shi");
    ASSERT_GE(ni.size(), 5u);
    ASSERT_GE(shi.size(), 5u);
    EXPECT_EQ(fresh.stop(), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.first)) + " first, then " + nameOf(c.second));
    useNewHome();
    selectOwnMode();
    nivola::testing::writeFile(sharedFolder() / "preferences.json", R"({"systemLearning":true})", 0600);

    EngineProgram first(c.first);
    ASSERT_TRUE(first.ready()) << nameOf(c.first) << " did not come up";
    EXPECT_EQ(first.learnFifth("ni"), ni[4]);

    ProgramResult second =
        c.second == Program::inputMethod
            ? run(kExecutable, {})
            : nivola::testing::runProgram({hostPath(), "--user-data", engineUserData().string()}, {.timeout = 60});
    EXPECT_EQ(second.exitStatus, c.exitStatus) << second.out << second.err;
    // The host names why it was refused; its output carries only the fatal event.
    EXPECT_EQ(second.err, c.second == Program::host ? "Orvane.InputHost: User data is in use by another engine\n" : "");
    if (c.second == Program::host) {
      EXPECT_EQ(second.out, kHostFatal);
    } else if (c.first == Program::host) {
      EXPECT_FALSE(platform_sim::RemoteClient::connect(kConnection)) << "the refused copy serves";
    }

    // The first goes on learning, and keeps what it learnt.
    EXPECT_EQ(first.learnFifth("shi"), shi[4]);
    EXPECT_EQ(first.stop(), 0);

    // Both choices lead at the next start, and nothing was moved aside.
    EngineProgram next(Program::host);
    ASSERT_TRUE(next.ready());
    EXPECT_EQ(next.candidates("ni").at(0), ni[4]);
    EXPECT_EQ(next.candidates("shi").at(0), shi[4]);
    EXPECT_EQ(next.stop(), 0);
    for (const auto& entry : fs::recursive_directory_iterator(engineUserData()))
      EXPECT_NE(entry.path().filename(), "lost") << entry.path();
  }
}

}  // namespace

namespace {

// ---- the status probe ----

// The probe is a run of the image the input method runs. Once that file is deleted (replaced by
// an update, say), /proc/self/exe reads as its old path with " (deleted)" appended, and a file
// of that name may be anything: it must not be started in the image's place.
TEST_F(OrvaneInputProgram, TheStatusProbeRunsTheOwnImageAfterItsFileIsDeleted) {
  platform::state::setValue("system", "osMajorVersion", 27);
  const fs::path bundle = home() / "copy" / "OrvaneInput.app";
  fs::create_directories(bundle.parent_path());
  fs::copy(kBundle, bundle, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  const fs::path executable = bundle / "Contents/MacOS/OrvaneInput";
  // A file of its own, which goes when it is removed.
  fs::remove(executable);
  fs::copy_file(kExecutable, executable);

  // glibc's loader tells, for every program started with these, which file it runs.
  const fs::path debug = home() / "loader";
  fs::create_directories(debug);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
  environment.push_back("LD_DEBUG=files");
  environment.push_back("LD_DEBUG_OUTPUT=" + (debug / "run").string());
  RunningProgram program({executable.string()}, {.environment = environment});
  auto client = waitForServer();
  ASSERT_TRUE(client) << "no IMK server came up";

  fs::remove(executable);
  const fs::path impostorRan = home() / "impostor-ran";
  nivola::testing::writeFile(executable.string() + " (deleted)",
                             "#!/bin/sh\ntouch '" + impostorRan.string() + "'\nexit 0\n", 0755);
  const auto ownImageStarted = [&] {
    for (const auto& entry : fs::directory_iterator(debug))
      if (nivola::testing::readFile(entry.path()).find("transferring control: /proc/self/exe") != std::string::npos)
        return true;
    return false;
  };

  // A client in front while the registry does not report the own mode: the input method probes.
  ASSERT_EQ(client->request({{"op", "activate"}}).value_or(json())["ok"], true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ownImageStarted() && !fs::exists(impostorRan) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(impostorRan)) << "the file named like the deleted image was run";
  EXPECT_TRUE(ownImageStarted()) << "no probe of the own image";

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.finish(10), 0);
}

}  // namespace
