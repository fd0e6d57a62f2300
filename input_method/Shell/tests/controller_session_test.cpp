// The controller and the shell's per-tick work with a real engine and session: keys, activation,
// the system input menu, the status bar's commands and the probe bookkeeping at 26 and 27.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/input_sources.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "shell/controller.h"
#include "shell/shell.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace imk = platform::imk;
namespace tis = platform::input_sources;
using nlohmann::json;

constexpr const char* kOwn = "com.orvane.nivola.inputmethod.Orvane.Hans";
constexpr const char* kParent = "com.orvane.nivola.inputmethod.Orvane";

// The engine goes before librime's own statics do.
class EngineTeardown : public ::testing::Environment {
 public:
  void TearDown() override { shellStatics().engine.reset(); }
};
::testing::Environment* const kEngineTeardown = ::testing::AddGlobalTestEnvironment(new EngineTeardown);

class ShellSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& statics = shellStatics();
    if (!statics.engine) {
      statics.engine = std::make_shared<Engine>();
      statics.engine->initialize(nivola::testing::distDirectory(), nivola::testing::testHome() / "user-data");
    }
    statics.sharedDirectory = shared().string();
    statics.preferencesPath = (shared() / "preferences.json").string();
    statics.resourcesDirectory = "";
  }

  void SetUp() override {
    fs::create_directories(shared());
    // The own mode registered from the built bundle and selected.
    ASSERT_EQ(tis::registerInputSource(ORVANE_INPUT_BUNDLE), tis::noErr);
    tis::enable(kParent);
    tis::enable(kOwn);
    ASSERT_EQ(tis::select(kOwn), tis::noErr);
    client_ = std::make_shared<imk::TextClient>();
    client_->declare(imk::Ability::caretRect);
    controller_.setClient(client_);
  }

  void TearDown() override {
    auto& statics = shellStatics();
    statics.statusBar.reset();
    statics.keyBubble.reset();
    statics.statusSource = {};
    platform::state::remove("system");
  }

  static fs::path shared() { return nivola::testing::testHome() / "Library/Application Support/OrvaneInput"; }

  void type(const std::string& text) {
    for (char c : text) controller_.handleEvent(*imk::keyEventForCharacter(static_cast<char16_t>(c)), client_);
  }

  std::string text() const { return nivola::utf8::fromUtf16(client_->text()).value(); }

  std::shared_ptr<imk::TextClient> client_;
  QKPinyinController controller_;
};

TEST_F(ShellSession, TypesThroughItsSessionMadeOnFirstNeed) {
  EXPECT_EQ(controller_.recognizedEvents(), 0x1400u);
  // Deactivation and commits never make a session.
  controller_.deactivateServer(client_);
  controller_.commitComposition(client_);
  EXPECT_FALSE(controller_.session());
  controller_.activateServer(client_);
  ASSERT_TRUE(controller_.session());
  const auto session = controller_.session();
  type("nihao ");
  EXPECT_EQ(text(), "你好");
  EXPECT_EQ(controller_.inputSession(), session) << "never replaced";
  // A modifier change reaches the session too.
  imk::KeyEvent shift;
  shift.type = imk::event_type::flagsChanged;
  shift.keyCode = 56;
  shift.modifierFlags = imk::modifier::shift;
  controller_.handleEvent(shift, client_);
  shift.modifierFlags = 0;
  controller_.handleEvent(shift, client_);
  EXPECT_FALSE(session->chinese()) << "a lone Shift switches to English";
}

// Through the IMK road as an application types: the server gives every key the controller leaves
// to the application. Letters past the 128 bytes of pinyin a composition holds are not the
// application's either: they would land over the marked text while the engine keeps the
// composition out of sight.
TEST_F(ShellSession, LettersPastAFullCompositionKeepItShowing) {
  controller_.activateServer(client_);
  const auto key = [this](char c) {
    const json request = {{"op", "key"}, {"characters", std::string(1, c)}};
    return nivola::json::parseObject(imk::serveRequest(controller_, client_, request.dump())).value_or(json());
  };
  std::string typed;
  for (int i = 0; i < 26; ++i) typed += "nihao";
  json reply;
  for (std::size_t i = 0; i < 128; ++i) reply = key(typed[i]);
  ASSERT_EQ(reply.value("handled", false), true);
  const std::string marked = reply.value("markedText", "");
  ASSERT_NE(marked, "");
  for (std::size_t i = 128; i < typed.size(); ++i) {
    SCOPED_TRACE("letter " + std::to_string(i + 1));
    reply = key(typed[i]);
    EXPECT_EQ(reply.value("handled", false), true);
    // The client's text is the marked composition alone.
    EXPECT_EQ(reply.value("text", "?"), marked);
    EXPECT_EQ(reply.value("markedText", ""), marked);
  }
  // The composition is still the one shown: a space commits its words.
  reply = key(' ');
  EXPECT_EQ(reply.value("markedText", "?"), "");
  EXPECT_EQ(reply.value("text", "").rfind("你好", 0), 0u) << reply.dump();
}

TEST_F(ShellSession, StatusCommandsReachTheLiveSessionOnly) {
  controller_.activateServer(client_);
  const auto session = controller_.session();
  const std::uint64_t live = liveStatusContext(QKSceneMetadata());
  ASSERT_NE(live, 0u);
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::uint64_t context;
    bool switches;
  };
  const Case cases[] = {
      {"the live context", nullptr, live, true},
      {"an older context", nullptr, live - 1, false},
      {"no context", nullptr, 0, false},
      {"the own mode not selected", [] { tis::select(platform::input_sources::kABCLayoutID); }, live, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tis::select(kOwn);
    if (c.setUp) c.setUp();
    const bool before = session->chinese();
    dispatchStatusCommand("mode", c.context);
    EXPECT_EQ(session->chinese() != before, c.switches);
  }
  tis::select(kOwn);
  platform::testing::workspaceOpenRecords();
  dispatchStatusCommand("system-settings", 0);
  const auto opened = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back()["urls"], json::array({"x-apple.systempreferences:com.apple.Keyboard-Settings.extension"}))
      << opened.dump();
}

TEST_F(ShellSession, SystemInputMenuBelow27WhileTheOwnModeIsCurrent) {
  auto& statics = shellStatics();
  statics.statusBar = std::make_shared<QKNativeStatusBar>(shared().string(), dispatchStatusCommand, STATUS_RESOURCES);
  controller_.activateServer(client_);
  const auto session = controller_.session();

  platform::state::setValue("system", "osMajorVersion", 26);
  auto menu = controller_.menu();
  ASSERT_TRUE(menu);
  std::shared_ptr<platform::appkit::MenuItem> english;
  for (const auto& item : menu->items())
    if (item->representedObject() == "english") english = item;
  ASSERT_TRUE(english);

  // The item goes through the controller's action and the status bar back to the session.
  ASSERT_TRUE(session->chinese());
  english->perform();
  EXPECT_FALSE(session->chinese());

  // Senders that are not InputMethodKit's dictionary with this controller's client are ignored.
  struct Case {
    const char* name;
    std::any sender;
  };
  const auto again = controller_.menu();
  ASSERT_TRUE(again);
  const auto chinese = [&] {
    for (const auto& item : again->items())
      if (item->representedObject() == "chinese") return item;
    return std::shared_ptr<platform::appkit::MenuItem>();
  }();
  ASSERT_TRUE(chinese);
  const auto stranger = std::make_shared<imk::TextClient>();
  const Case ignored[] = {
      {"not a dictionary", chinese},
      {"no item", IMKCommandDictionary{{kIMKCommandClientName, client_}}},
      {"an item of another kind", IMKCommandDictionary{{kIMKCommandMenuItemName, std::string("chinese")}}},
      {"another client", IMKCommandDictionary{{kIMKCommandMenuItemName, chinese}, {kIMKCommandClientName, stranger}}},
      {"a client of another kind",
       IMKCommandDictionary{{kIMKCommandMenuItemName, chinese}, {kIMKCommandClientName, std::string("x")}}},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    controller_.orvaneSystemMenuCommand(c.sender);
    EXPECT_FALSE(session->chinese());
  }
  controller_.orvaneSystemMenuCommand(IMKCommandDictionary{{kIMKCommandMenuItemName, chinese}});
  EXPECT_TRUE(session->chinese()) << "without a client the item counts";

  tis::select(platform::input_sources::kABCLayoutID);
  EXPECT_FALSE(controller_.menu()) << "another source is current";
  tis::select(kOwn);
  platform::state::setValue("system", "osMajorVersion", 27);
  EXPECT_FALSE(controller_.menu()) << "macOS 27 has no system input menu of ours";
}

// The probe bookkeeping of the scene loop, with launches counted instead of made.
class SceneLoopProbe : public ShellSession {
 protected:
  void tick() { loop_.tick(); }
  QKWakeInputRestore wake_{""};
  shell::SceneLoop loop_{wake_, shared().string()};
  int launches_ = 0;
  void SetUp() override {
    ShellSession::SetUp();
    loop_.launchProbe = [this](QKStatusSourceRecord& record) {
      ++launches_;
      record.launched(platform::clock::uptimeSeconds());
    };
    controller_.activateServer(client_);
  }
};

TEST_F(SceneLoopProbe, NoProbeBelow27) {
  platform::state::setValue("system", "osMajorVersion", 26);
  tis::select(platform::input_sources::kABCLayoutID);
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(launches_, 0);
  EXPECT_EQ(loop_.lastMetadata()["visible"], false) << "not selected";
}

TEST_F(SceneLoopProbe, From27TheProbeAsksWhenTheRegistryDoesNotKnow) {
  platform::state::setValue("system", "osMajorVersion", 27);
  tick();
  EXPECT_EQ(launches_, 0) << "the registry reports the own mode";
  EXPECT_EQ(loop_.lastMetadata()["visible"], true);

  tis::select(platform::input_sources::kABCLayoutID);
  tick();
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(loop_.lastMetadata()["visible"], false) << "no answer yet";
  tick();
  EXPECT_EQ(launches_, 1) << "one probe at a time";

  // A yes for this context makes the own mode count as selected.
  auto& record = shellStatics().statusSource;
  record.complete(QKStatusSourceRecord::selected, record.generation, platform::clock::uptimeSeconds());
  tick();
  EXPECT_EQ(loop_.lastMetadata()["visible"], true);
  EXPECT_EQ(loop_.lastMetadata()["context"], liveStatusContext(QKSceneMetadata()));

  // Secure input: never selected, and the answer is forgotten.
  platform::state::setValue("system", "secureInput", true);
  tick();
  EXPECT_EQ(loop_.lastMetadata()["visible"], false);
  EXPECT_EQ(record.verifiedContext, 0u);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(SystemObservers, OnlyFrom27) {
  auto& loop = platform::runloop::RunLoop::main();
  auto& record = shellStatics().statusSource;
  const auto bubble = std::make_shared<QKNativeKeyBubble>("");
  shellStatics().keyBubble = bubble;
  for (int os : {26, 27}) {
    SCOPED_TRACE(os);
    platform::state::setValue("system", "osMajorVersion", os);
    QKWakeInputRestore wake("");
    const shell::SystemObservers observers(wake);
    EXPECT_EQ(wake.observing(), os >= 27);
    EXPECT_EQ(observers.observingSourceChanges(), os >= 27);
    // A change of the selected source starts the probing over and clears the key bubble.
    record.gaveUp = true;
    const auto generation = record.generation;
    const auto bubbleGeneration = bubble->generation();
    platform::notifications::DistributedNotificationCenter::defaultCenter().post(
        platform::input_sources::kTISNotifySelectedKeyboardInputSourceChanged);
    loop.runUntil([&] { return record.generation != generation; }, os >= 27 ? 5 : 0.5);
    EXPECT_EQ(record.generation != generation, os >= 27);
    EXPECT_EQ(record.gaveUp, os < 27);
    EXPECT_EQ(bubble->generation() != bubbleGeneration, os >= 27);
  }
  shellStatics().keyBubble.reset();
  platform::state::remove("system");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The controller and the key bubble: what each key tells it.
class ControllerKeyBubble : public ShellSession {
 protected:
  void SetUp() override {
    ShellSession::SetUp();
    // A desktop application in front, in a bundle, and the client is its text field.
    const fs::path app = nivola::testing::makeTemporaryFolder() / "Desk.app";
    fs::create_directories(app / "Contents/MacOS");
    platform::bundle::writePropertyList((app / "Contents/Info.plist").string(),
                                        {{"CFBundleIdentifier", "com.example.desk"}, {"CFBundleExecutable", "Desk"}},
                                        platform::bundle::PlistFormat::xml);
    fs::copy_file("/bin/sleep", app / "Contents/MacOS/Desk");
    platform::process::SpawnOptions options;
    options.arguments = {"30"};
    desk_.emplace(platform::process::Process::spawn((app / "Contents/MacOS/Desk").string(), options));
    platform::testing::setFrontmostApplication(desk_->pid());
    client_->declare(imk::Ability::bundleIdentifier);
    client_->declare(imk::Ability::supportsUnicode);
    client_->setBundleIdentifier("com.example.desk");
    bubble_ = std::make_shared<QKNativeKeyBubble>(shared().string());
    shellStatics().keyBubble = bubble_;
    controller_.activateServer(client_);
  }

  // The desktop application's lease anchors the bubble to the live activation.
  void anchor() {
    json metadata = scene::currentSceneMetadata(true, QKSceneMetadata());
    const json lease = {{"version", 2},
                        {"visible", true},
                        {"processIdentifier", ::getpid()},
                        {"time", static_cast<double>(platform::clock::wallClockMillis())},
                        {"owner", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"},
                        {"keyBubble",
                         {{"version", 1},
                          {"context", liveStatusContext(metadata)},
                          {"x", 200},
                          {"y", 300},
                          {"scale", 1},
                          {"style", "standard"}}}};
    bubble_->update(lease, metadata);
    ASSERT_TRUE(bubble_->hasAnchor());
  }

  void TearDown() override {
    if (desk_) {
      desk_->terminate(SIGKILL);
      desk_->wait();
    }
    ShellSession::TearDown();
  }

  bool shown() const { return bubble_->hasPendingFieldCheck() || bubble_->checkingField(); }

  std::optional<platform::process::Process> desk_;
  std::shared_ptr<QKNativeKeyBubble> bubble_;
};

TEST_F(ControllerKeyBubble, ActivationAndDeactivationClearIt) {
  auto g = bubble_->generation();
  controller_.activateServer(client_);
  EXPECT_EQ(bubble_->generation(), g + 1);
  controller_.deactivateServer(client_);
  EXPECT_EQ(bubble_->generation(), g + 2);
  QKPinyinController fresh;
  fresh.deactivateServer(client_);
  EXPECT_EQ(bubble_->generation(), g + 3) << "also without a session";
  EXPECT_FALSE(fresh.session());
}

TEST_F(ControllerKeyBubble, KeysReachItOnlyWithAnAnchorFromTheOwnClient) {
  // No anchor: the bubble is not involved at all.
  auto g = bubble_->generation();
  type("n");
  EXPECT_EQ(bubble_->generation(), g);
  EXPECT_FALSE(shown());

  anchor();
  g = bubble_->generation();
  type("i");
  EXPECT_TRUE(shown()) << "a key of the live activation is shown";

  // A modifier change reaches the session but never the bubble.
  g = bubble_->generation();
  imk::KeyEvent shift;
  shift.type = imk::event_type::flagsChanged;
  shift.keyCode = 56;
  controller_.handleEvent(shift, client_);
  EXPECT_EQ(bubble_->generation(), g);

  // A key from a client that is not the controller's: cleared.
  const auto stranger = std::make_shared<imk::TextClient>();
  controller_.handleEvent(*imk::keyEventForCharacter(u'h'), stranger);
  EXPECT_GT(bubble_->generation(), g) << "the check in flight no longer counts";
  EXPECT_FALSE(bubble_->hasPendingFieldCheck());
}

TEST_F(ControllerKeyBubble, ClearedWhenTheOwnModeIsNotSelected) {
  anchor();
  tis::select(platform::input_sources::kABCLayoutID);
  const auto g = bubble_->generation();
  type("n");
  EXPECT_GT(bubble_->generation(), g);
  EXPECT_FALSE(shown());
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST_F(ShellSession, TheMenuCommandPopsUpTheStatusBarMenu) {
  shellStatics().statusBar =
      std::make_shared<QKNativeStatusBar>(shared().string(), dispatchStatusCommand, STATUS_RESOURCES);
  const auto observer = shell::addMenuRequestObserver();
  controller_.activateServer(client_);
  const auto before = platform::testing::popUpMenuCount();
  controller_.session()->sceneCommand("menu");
  EXPECT_EQ(platform::testing::popUpMenuCount(), before + 1);
  ASSERT_TRUE(platform::testing::lastPopUpMenu());
  EXPECT_EQ(shellStatics().statusBar->context(), liveStatusContext(QKSceneMetadata()))
      << "brought up to date with the live activation first";
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(observer);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The whole way of a key to the drawn bubble: the desktop application's text field answers the
// Accessibility check.
class ControllerKeyBubbleDrawn : public ControllerKeyBubble {
 protected:
  void SetUp() override {
    ControllerKeyBubble::SetUp();
    platform::testing::setProcessTrusted(true);
    platform::testing::setAccessibilityMessageDelay(0);
    platform::testing::setAccessibilityTree(
        desk_->pid(), json{{"AXFocusedUIElement", {{"AXRole", "AXTextField"}, {"_settable", {"AXValue"}}}}});
  }
  void TearDown() override {
    platform::testing::setAccessibilityTree(desk_->pid(), json());
    ControllerKeyBubble::TearDown();
  }

  // Runs the main loop until the field check has answered.
  void settle() {
    auto& loop = platform::runloop::RunLoop::main();
    loop.runUntil([&] { return !bubble_->checkingField() && !bubble_->hasPendingFieldCheck(); }, 5, 0.001);
    loop.runFor(0);
  }
  bool drawn() const { return bubble_->panel() && bubble_->panel()->isVisible(); }
};

TEST_F(ControllerKeyBubbleDrawn, AKeyIsDrawnWithTheCountersItAdvanced) {
  anchor();
  const json before = QKSceneMetadata();
  type("n");
  settle();
  const json after = QKSceneMetadata();
  ASSERT_TRUE(drawn());
  // A letter starting a composition moves the pulse only.
  ASSERT_EQ(after["pulse"], before["pulse"].get<std::uint64_t>() + 1) << after.dump();
  ASSERT_EQ(after["group"], before["group"]) << after.dump();
  json scene = scene::currentSceneMetadata(true, after);
  bubble_->addPresentationToMetadata(scene);
  EXPECT_EQ(scene["keyBubbleShown"],
            json({{"context", liveStatusContext(after)}, {"pulse", after["pulse"]}, {"group", after["group"]}}))
      << scene.dump();
}

TEST_F(ControllerKeyBubbleDrawn, NotDrawnWhenTheOwnModeWentAwayDuringTheCheck) {
  anchor();
  type("n");
  // The answer of the field check is still on its way when the user switches to ABC.
  tis::select(platform::input_sources::kABCLayoutID);
  settle();
  EXPECT_FALSE(drawn());
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The scene loop with the status bar and the key bubble of the process.
class SceneLoopPresentation : public SceneLoopProbe {
 protected:
  // A version-2 renderer lease of this process, made now.
  void writeFreshLease(const std::string& owner) {
    const json lease = {{"version", 2},
                        {"visible", true},
                        {"processIdentifier", ::getpid()},
                        {"time", static_cast<double>(platform::clock::wallClockMillis())},
                        {"owner", owner}};
    nivola::testing::writeFile(shared() / "scene-overlay.json", lease.dump(), 0600);
  }
  void SetUp() override {
    SceneLoopProbe::SetUp();
    auto& statics = shellStatics();
    statics.statusBar = std::make_shared<QKNativeStatusBar>(shared().string(), dispatchStatusCommand, STATUS_RESOURCES);
    statics.keyBubble = std::make_shared<QKNativeKeyBubble>(shared().string());
  }
  void TearDown() override {
    fs::remove(shared() / "scene-overlay.json");
    SceneLoopProbe::TearDown();
  }
};

TEST_F(SceneLoopPresentation, TheRendererOwningTheStatusIsNamedInTheSceneState) {
  tick();
  ASSERT_EQ(loop_.lastMetadata()["visible"], true);
  EXPECT_FALSE(loop_.lastMetadata().contains("statusOwner")) << "no renderer lease yet";
  EXPECT_FALSE(loop_.lastMetadata().contains("keyBubbleVisible"));

  const std::string owner = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  writeFreshLease(owner);
  tick();
  EXPECT_EQ(loop_.lastMetadata()["statusOwner"], owner) << loop_.lastMetadata().dump();
  const auto written = nivola::json::parseObject(nivola::testing::readFile(shared() / "scene-state.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["statusOwner"], owner);
  EXPECT_FALSE(shellStatics().statusBar->panel() && shellStatics().statusBar->panel()->isVisible())
      << "the renderer draws the bar";
}

// The idle input method: the scene loop on the main run loop every 0.1 s, with the status bar and
// the key bubble, while nothing changes. Its ticks open no state file; a change another process
// makes is seen at the next tick.
TEST_F(SceneLoopPresentation, AnIdleLoopOpensNoStateFileAndSeesAnotherProcessChangeIt) {
  platform::state::setValue("system", "osMajorVersion", 27);
  auto& main = platform::runloop::RunLoop::main();
  int ticks = 0;
  const auto timer = shell::scheduleSceneLoop([&] {
    loop_.tick();
    ++ticks;
  });
  main.runUntil([&] { return ticks >= 3; }, 30);  // everything read once
  ASSERT_EQ(loop_.lastMetadata()["visible"], true);

  const auto opens = platform::testing::stateFileOpens();
  const int before = ticks;
  main.runFor(10);
  EXPECT_GE(ticks - before, 10) << "the loop ticked";
  EXPECT_EQ(platform::testing::stateFileOpens() - opens, 0u) << "state files opened while idle";
  EXPECT_EQ(loop_.lastMetadata()["visible"], true);

  // A renderer lease written now, after the idle ticks, is seen at the next one.
  const std::string owner = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  writeFreshLease(owner);
  const int leased = ticks;
  main.runUntil([&] { return ticks > leased; }, 30);
  EXPECT_EQ(loop_.lastMetadata()["statusOwner"], owner) << loop_.lastMetadata().dump();
  fs::remove(shared() / "scene-overlay.json");

  platform::process::SpawnOptions options;
  options.arguments = {"set", "system", "secureInput", "true"};
  ASSERT_TRUE(platform::process::Process::spawn(nivola::testing::platformSimPath(), options).wait().success());
  const int changed = ticks;
  main.runUntil([&] { return ticks > changed; }, 30);
  EXPECT_EQ(loop_.lastMetadata()["visible"], false) << "secure input is on";
  EXPECT_GT(platform::testing::stateFileOpens(), opens);
  main.cancelTimer(timer);
}

// The timer's ticks: while nothing changes only the heartbeat is written, and each change, or a
// deadline of the probe record, is seen by the tick after it. On a pinned clock, so each run moves
// a known number of ticks.
TEST_F(SceneLoopPresentation, QuietTicksSeeEveryChangeAtTheNextTick) {
  platform::state::setValue("system", "osMajorVersion", 27);
  platform::testing::setUptime(5000);
  platform::testing::setWallClockMillis(1'900'000'000'000);
  auto& main = platform::runloop::RunLoop::main();
  const auto timer = shell::scheduleSceneLoop([&] { loop_.scheduledTick(); });
  const auto heartbeat = [&] {
    const auto written = nivola::json::parseObject(nivola::testing::readFile(shared() / "scene-state.json"));
    return written ? written->value("time", 0.0) : 0.0;
  };
  main.runFor(0.35);
  ASSERT_EQ(loop_.lastMetadata()["visible"], true);

  // Idle: one tick in ten reads everything (kQuietAtMost); the heartbeat goes on.
  const auto full = loop_.fullTicks();
  const double beat = heartbeat();
  main.runFor(2.05);
  EXPECT_LE(loop_.fullTicks() - full, 3u);
  EXPECT_GE(loop_.fullTicks() - full, 2u) << "at least one a second";
  EXPECT_GE(heartbeat() - beat, 1500) << "written every 0.5 s";
  EXPECT_LT(loop_.lastMetadata()["time"].get<double>() - heartbeat(), 500) << "each tick has its time";

  const auto session = controller_.session();
  struct Change {
    const char* what;
    std::function<void()> make;
    std::function<bool(const json&)> seen;
    int ticks = 1;  // a command carried out by a tick shows in the metadata of the next
  };
  const auto panelX = [] {
    const auto panel = shellStatics().statusBar->panel();
    return panel ? panel->frame().x : -1.0;
  };
  double xBefore = 0;
  const Change changes[] = {
      {"secure input on", [] { platform::state::setValue("system", "secureInput", true); },
       [](const json& m) { return m["visible"] == false; }},
      {"secure input off", [] { platform::state::setValue("system", "secureInput", false); },
       [](const json& m) { return m["visible"] == true; }},
      {"the preferences hide the bar",
       [&] { nivola::testing::writeFile(shared() / "preferences.json", R"({"statusBar":false})", 0600); },
       [](const json& m) { return m["desktopAllowed"] == false; }},
      {"the preferences show it again",
       [&] { nivola::testing::writeFile(shared() / "preferences.json", R"({"statusBar":true})", 0600); },
       [](const json& m) { return m["desktopAllowed"] == true; }},
      {"the mode switched by a callback of the loop", [&] { main.post([session] { session->sceneCommand("mode"); }); },
       [](const json& m) { return (m["status"].get<int>() & 1) == 0; }},
      {"a scene command from its file",
       [&] {
         const json command = {{"version", 1},
                               {"id", "quiet-1"},
                               {"command", "width"},
                               {"context", loop_.lastMetadata()["context"]},
                               {"expires", static_cast<double>(platform::clock::wallClockMillis()) + 1000}};
         nivola::testing::writeFile(shared() / "scene-command.json", command.dump(), 0600);
       },
       [](const json& m) { return (m["status"].get<int>() & 64) != 0; }, 2},
      {"the screens changed",
       [&] {
         xBefore = panelX();
         platform::testing::setScreens({platform::appkit::Screen{{0, 0, 1024, 768}, {0, 0, 1024, 743}}});
       },
       [&](const json&) { return xBefore != 0 && panelX() != xBefore; }},
      {"another source selected", [] { tis::select(platform::input_sources::kABCLayoutID); },
       [](const json& m) { return m["visible"] == false; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    main.runFor(0.55);  // quiet again
    ASSERT_FALSE(c.seen(loop_.lastMetadata())) << loop_.lastMetadata().dump();
    c.make();
    main.runFor(0.1 * c.ticks);
    EXPECT_TRUE(c.seen(loop_.lastMetadata())) << loop_.lastMetadata().dump();
  }
  EXPECT_GE(loop_.fullTicks() - full, 1u);

  // The probe's answer runs out at its deadline, not a quiet second later.
  auto& record = shellStatics().statusSource;
  main.post([&] {
    record.complete(QKStatusSourceRecord::selected, record.generation, platform::clock::uptimeSeconds());
    record.validUntil = platform::clock::uptimeSeconds() + 0.35;
  });
  main.runFor(0.15);
  ASSERT_EQ(loop_.lastMetadata()["visible"], true) << "the probe said yes";
  const double until = record.validUntil;
  double hidden = 0;
  for (int i = 0; i < 20 && !hidden; ++i) {
    main.runFor(0.1);
    if (loop_.lastMetadata()["visible"] == false) hidden = platform::clock::uptimeSeconds();
  }
  EXPECT_GE(hidden, until);
  EXPECT_LT(hidden, until + 0.2) << "seen by the first tick after the deadline";

  main.cancelTimer(timer);
  fs::remove(shared() / "preferences.json");
  fs::remove(shared() / "scene-command.json");
  platform::testing::resetClock();
  platform::testing::resetAppKit();
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The scene loop with the status bar and a key bubble that the desktop application anchors
// through its renderer lease. The clocks are pinned, so the lease stays fresh and the field
// check inside its deadline however slow the machine is.
class SceneLoopKeyBubble : public ControllerKeyBubbleDrawn {
 protected:
  static constexpr std::int64_t kNow = 1'760'000'000'000;

  void SetUp() override {
    ControllerKeyBubbleDrawn::SetUp();
    platform::testing::setUptime(1000);
    platform::testing::setWallClockMillis(kNow);
    loop_.launchProbe = [](QKStatusSourceRecord& record) { record.launched(platform::clock::uptimeSeconds()); };
    shellStatics().statusBar =
        std::make_shared<QKNativeStatusBar>(shared().string(), dispatchStatusCommand, STATUS_RESOURCES);
  }
  void TearDown() override {
    fs::remove(shared() / "scene-overlay.json");
    platform::testing::resetClock();
    ControllerKeyBubbleDrawn::TearDown();
  }

  // Waits in real time for the field check's answer while the pinned clocks stand still.
  void settleInRealTime() {
    auto& loop = platform::runloop::RunLoop::main();
    const auto start = std::chrono::steady_clock::now();
    while ((bubble_->checkingField() || bubble_->hasPendingFieldCheck()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      loop.runFor(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loop.runFor(0);
  }

  json writtenState() const {
    return nivola::json::parseObject(nivola::testing::readFile(shared() / "scene-state.json")).value_or(json());
  }

  QKWakeInputRestore wake_{""};
  shell::SceneLoop loop_{wake_, shared().string()};
};

TEST_F(SceneLoopKeyBubble, TheShownKeyIsReportedOnlyBesideTheStatusOwner) {
  const std::string owner = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  const json lease = {{"version", 2},
                      {"visible", true},
                      {"processIdentifier", ::getpid()},
                      {"time", static_cast<double>(kNow)},
                      {"owner", owner},
                      {"keyBubble",
                       {{"version", 1},
                        {"context", liveStatusContext(QKSceneMetadata())},
                        {"x", 200},
                        {"y", 300},
                        {"scale", 1},
                        {"style", "standard"}}}};
  nivola::testing::writeFile(shared() / "scene-overlay.json", lease.dump(), 0600);
  loop_.tick();
  ASSERT_EQ(loop_.lastMetadata()["statusOwner"], owner) << loop_.lastMetadata().dump();
  ASSERT_TRUE(bubble_->hasAnchor());
  EXPECT_FALSE(loop_.lastMetadata().contains("keyBubbleVisible")) << "nothing drawn yet";

  type("n");
  settleInRealTime();
  ASSERT_TRUE(drawn());
  loop_.tick();
  EXPECT_EQ(loop_.lastMetadata()["statusOwner"], owner);
  EXPECT_EQ(loop_.lastMetadata()["keyBubbleVisible"], true) << loop_.lastMetadata().dump();
  EXPECT_TRUE(loop_.lastMetadata().contains("keyBubbleShown"));
  EXPECT_EQ(writtenState()["keyBubbleVisible"], true);

  // The lease ends: no owner, and the bubble is neither drawn nor reported.
  fs::remove(shared() / "scene-overlay.json");
  loop_.tick();
  EXPECT_FALSE(loop_.lastMetadata().contains("statusOwner"));
  EXPECT_FALSE(loop_.lastMetadata().contains("keyBubbleVisible")) << loop_.lastMetadata().dump();
  EXPECT_FALSE(loop_.lastMetadata().contains("keyBubbleShown"));
  EXPECT_FALSE(drawn());
}

}  // namespace
}  // namespace orvane
