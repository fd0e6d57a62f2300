// The key bubble end to end in one process: the lease from the status bar's owner check, the
// decision per key with the focused field's Accessibility check, the window, its place and
// expiry, and what the scene state reports.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "key_bubble/key_bubble.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "program_runner.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace orvane;
using nlohmann::json;
using platform::imk::Ability;
using platform::imk::KeyEvent;
using platform::imk::TextClient;
namespace modifier = platform::imk::modifier;
namespace event_type = platform::imk::event_type;

namespace {

constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::uint64_t kContext = 42;
constexpr int kRendererPID = 4242;
const std::string kOwner = "0F8E1B52-5C1A-4E6B-9E0B-4D3B8A4C2F11";
const std::string kOtherOwner = "7A1C2D3E-4F50-4617-8293-A4B5C6D7E8F9";

// A bundle whose executable is a copy of /bin/sleep, run as an application.
std::unique_ptr<nivola::testing::RunningProgram> startApplication(const fs::path& bundle,
                                                                  const std::string& identifier) {
  fs::create_directories(bundle / "Contents/MacOS");
  const std::string name = bundle.stem().string();
  fs::copy_file("/bin/sleep", bundle / "Contents/MacOS" / name, fs::copy_options::overwrite_existing);
  platform::bundle::writePropertyList((bundle / "Contents/Info.plist").string(),
                                      {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", name}},
                                      platform::bundle::PlistFormat::xml, {.mode = 0644});
  return std::make_unique<nivola::testing::RunningProgram>(
      std::vector<std::string>{(bundle / "Contents/MacOS" / name).string(), "60"});
}

json ordinaryField() { return json{{"AXFocusedUIElement", {{"AXRole", "AXTextField"}, {"_settable", {"AXValue"}}}}}; }

KeyEvent key(std::uint16_t code, std::u16string characters, std::uint64_t modifiers = 0, bool repeat = false,
             int type = event_type::keyDown) {
  KeyEvent event;
  event.type = type;
  event.keyCode = code;
  event.modifierFlags = modifiers;
  event.characters = characters;
  event.charactersIgnoringModifiers = characters;
  event.isRepeat = repeat;
  return event;
}
const KeyEvent kA = key(0, u"a");

json keyBubble(double x = 100, double y = 100, std::string style = "standard", double scale = 1) {
  return json{{"version", 1}, {"context", kContext}, {"x", x}, {"y", y}, {"scale", scale}, {"style", style}};
}

class KeyBubbleDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(nivola::testing::makeTemporaryFolder(0700));
    app_ = startApplication(*folder_ / "Writer.app", "org.nivola.writer").release();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete folder_;
  }

  void SetUp() override {
    platform::testing::resetAppKit();
    platform::testing::setUptime(1000);
    platform::testing::setWallClockMillis(kNow);
    platform::testing::setProcessTrusted(true);
    platform::testing::setAccessibilityMessageDelay(0);
    platform::testing::setAccessibilityTree(pid(), ordinaryField());
    platform::testing::setFrontmostApplication(pid());
    platform::state::setValue("system", "secureInput", false);
    client_ = std::make_shared<TextClient>();
    client_->declare(Ability::bundleIdentifier);
    client_->declare(Ability::supportsUnicode);
    client_->setBundleIdentifier("org.nivola.writer");
    shared_ = nivola::testing::makeTemporaryFolder(0700);
    bubble_ = std::make_shared<QKNativeKeyBubble>(shared_.string());
  }
  void TearDown() override {
    bubble_.reset();
    platform::testing::setAccessibilityTree(pid(), json());
    platform::testing::setFrontmostApplication(std::nullopt);
    platform::testing::resetClock();
  }

  static pid_t pid() { return app_->pid(); }

  static json lease(const json& bubble, const std::string& owner = kOwner, double time = kNow) {
    return json{{"version", 2},    {"processIdentifier", kRendererPID},
                {"time", time},    {"owner", owner},
                {"visible", true}, {"keyBubble", bubble}};
  }
  static json metadata(std::uint64_t context = kContext) {
    return json{{"desktopAllowed", true},
                {"visible", true},
                {"status", 128 | 8 | 1},
                {"context", context},
                {"processIdentifier", kRendererPID}};
  }

  void grant(const json& bubble = keyBubble()) { bubble_->update(lease(bubble), metadata()); }

  // Hands the key over and waits (really, the pinned clock standing still) for the field check.
  void type(const KeyEvent& event, std::optional<json> activity = std::nullopt) {
    bubble_->showEvent(event, client_, kContext, activity, [] { return true; });
    settle();
  }
  void settle() {
    const auto start = std::chrono::steady_clock::now();
    auto& loop = platform::runloop::RunLoop::main();
    while ((bubble_->checkingField() || bubble_->hasPendingFieldCheck()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      loop.runFor(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loop.runFor(0);
  }

  bool visible() const { return bubble_->panel() && bubble_->panel()->isVisible(); }
  std::string label() const { return bubble_->view() ? bubble_->view()->label : std::string(); }

  static inline fs::path* folder_ = nullptr;
  static inline nivola::testing::RunningProgram* app_ = nullptr;
  fs::path shared_;
  std::shared_ptr<TextClient> client_;
  std::shared_ptr<QKNativeKeyBubble> bubble_;
};

}  // namespace

TEST_F(KeyBubbleDisplay, LeaseAgeAndMetadataDecideTheAnchor) {
  struct Case {
    const char* name;
    json lease;
    json metadata;
    bool anchored;
  };
  const auto meta = [](const char* key, json value) {
    json m = metadata();
    m[key] = std::move(value);
    return m;
  };
  const std::vector<Case> cases = {
      {"fresh", lease(keyBubble()), metadata(), true},
      {"999 ms old", lease(keyBubble(), kOwner, kNow - 999), metadata(), true},
      // The status owner survives up to 3000 ms; the key bubble gives up at 1000.
      {"1000 ms old", lease(keyBubble(), kOwner, kNow - 1000), metadata(), false},
      {"2000 ms old", lease(keyBubble(), kOwner, kNow - 2000), metadata(), false},
      {"not visible", lease(keyBubble()), meta("visible", false), false},
      {"visible as 1", lease(keyBubble()), meta("visible", 1), false},
      {"without status bit 8", lease(keyBubble()), meta("status", 128 | 64 | 2 | 1), false},
      // The bit is the value 8 (the visible bit), not the ninth bit.
      {"bit 256 instead of 8", lease(keyBubble()), meta("status", 256 | 128 | 1), false},
      {"another context", lease(keyBubble()), metadata(43), false},
      {"no status owner", lease(keyBubble()), meta("desktopAllowed", false), false},
      {"no key bubble", lease(json()), metadata(), false},
      {"a bad key bubble", lease(keyBubble(3.5)), metadata(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bubble_->update(c.lease, c.metadata);
    EXPECT_EQ(bubble_->hasAnchor(), c.anchored);
    EXPECT_EQ(bubble_->owner(), c.anchored ? kOwner : "");
    bubble_->update(json(), metadata());
    EXPECT_FALSE(bubble_->hasAnchor());
  }
  platform::state::setValue("system", "secureInput", true);
  grant();
  EXPECT_FALSE(bubble_->hasAnchor());
}

TEST_F(KeyBubbleDisplay, TypingALetterInAnOrdinaryFieldDrawsItAndReportsIt) {
  grant();
  const json activity = {{"context", kContext}, {"pulse", 3}, {"group", 1}};
  type(kA, activity);
  ASSERT_TRUE(visible());
  EXPECT_EQ(label(), "A");
  EXPECT_EQ(bubble_->shownPID(), pid());
  const auto& panel = *bubble_->panel();
  EXPECT_EQ(panel.level(), 4);
  EXPECT_EQ(panel.collectionBehavior(), 321u);
  EXPECT_TRUE(panel.ignoresMouseEvents());
  EXPECT_FALSE(panel.hidesOnDeactivate());
  EXPECT_FALSE(panel.isOpaque());
  EXPECT_EQ(panel.backgroundColor(), platform::graphics::Color::clear());
  EXPECT_FALSE(panel.canBecomeKeyWindow());
  EXPECT_FALSE(panel.canBecomeMainWindow());
  EXPECT_TRUE(panel.hasShadow());
  EXPECT_EQ(panel.sharingType(), platform::appkit::Window::SharingType::none);
  EXPECT_EQ(panel.styleMask(), platform::appkit::style::nonactivatingPanel);

  json m = metadata();
  bubble_->addPresentationToMetadata(m);
  EXPECT_EQ(m["keyBubbleVisible"], true);
  EXPECT_EQ(m["keyBubbleShown"], activity);

  // Not reported when the scene is not visible, for another context, or for another app.
  for (json other : {json(metadata()), json(metadata(43))}) {
    if (other["context"] == kContext) other["visible"] = false;
    bubble_->addPresentationToMetadata(other);
    EXPECT_FALSE(other.contains("keyBubbleVisible")) << other.dump();
  }
  platform::testing::setFrontmostApplication(getpid());
  json front = metadata();
  bubble_->addPresentationToMetadata(front);
  EXPECT_FALSE(front.contains("keyBubbleVisible"));
}

TEST_F(KeyBubbleDisplay, KeyFilterTable) {
  struct Case {
    const char* name;
    KeyEvent event;
    const char* after;  // the label shown afterwards; "" hidden
  };
  const std::vector<Case> cases = {
      {"a letter", key(1, u"s"), "S"},
      {"a digit", key(18, u"1"), "1"},
      {"Return", key(36, u"\r"), "Enter"},
      {"keypad Enter", key(76, u"\x03"), "Enter"},
      {"Space", key(49, u" "), "Space"},
      {"Backspace", key(51, u"\x7f"), "Backspace"},
      {"Shift+A clears", key(0, u"A", modifier::shift), ""},
      {"a held key's repeat neither draws nor clears", key(1, u"s", 0, true), "A"},
      {"a semicolon clears", key(41, u";"), ""},
      {"Tab clears", key(48, u"\t"), ""},
      {"Escape clears", key(53, u"\x1b"), ""},
      {"an arrow clears", key(123, u"\xf702"), ""},
      {"Page Down clears", key(121, u"\xf72d"), ""},
      {"Control+a clears", key(0, u"\x01", modifier::control), ""},
      {"Command+a clears", key(0, u"a", modifier::command), ""},
      {"Function+a clears", key(0, u"a", 0x800000), ""},
      {"Option+a clears", key(0, u"a", modifier::option), ""},
      {"Help+a clears", key(0, u"a", 0x400000), ""},
      {"numeric pad 1 draws", key(83, u"1", 0x200000), "1"},
      {"a repeated Command key still clears", key(0, u"a", modifier::command, true), ""},
      {"caps lock alone does not count", key(0, u"a", modifier::capsLock), "A"},
      {"a key up does nothing", key(1, u"s", 0, false, event_type::keyUp), "A"},
      {"two characters draw nothing", key(0, u"ab"), ""},
      {"an accented letter draws nothing", key(0, u"é"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bubble_ = std::make_shared<QKNativeKeyBubble>(shared_.string());
    grant();
    type(kA);
    ASSERT_EQ(label(), "A");
    type(c.event);
    EXPECT_EQ(visible() ? label() : std::string(), c.after);
  }
}

TEST_F(KeyBubbleDisplay, FieldCheckTable) {
  struct Case {
    const char* name;
    json tree;
    bool trusted;
    bool shows;
  };
  const auto field = [](json attributes) {
    json element = {{"AXRole", "AXTextField"}, {"_settable", {"AXValue"}}};
    for (const auto& [k, v] : attributes.items()) element[k] = v;
    return json{{"AXFocusedUIElement", element}};
  };
  const std::vector<Case> cases = {
      {"an ordinary field", ordinaryField(), true, true},
      {"a text area", field({{"AXRole", "AXTextArea"}}), true, true},
      {"a search field", field({{"AXSubrole", "AXSearchField"}}), true, true},
      {"subrole unknown", field({{"AXSubrole", "AXUnknown"}}), true, true},
      {"subrole unsupported", field({{"AXSubrole", {{"error", -25205}}}}), true, true},
      {"protected content false", field({{"AXContainsProtectedContent", false}}), true, true},
      {"protected content 0", field({{"AXContainsProtectedContent", 0}}), true, true},
      {"a secure text field", field({{"AXSubrole", "AXSecureTextField"}}), true, false},
      {"protected content", field({{"AXContainsProtectedContent", true}}), true, false},
      {"protected content as text", field({{"AXContainsProtectedContent", "no"}}), true, false},
      {"subrole read fails", field({{"AXSubrole", {{"error", -25204}}}}), true, false},
      {"subrole a number", field({{"AXSubrole", 3}}), true, false},
      {"no role", json{{"AXFocusedUIElement", {{"_settable", {"AXValue"}}}}}, true, false},
      {"static text", field({{"AXRole", "AXStaticText"}}), true, false},
      {"value not settable", json{{"AXFocusedUIElement", {{"AXRole", "AXTextField"}, {"AXValue", "x"}}}}, true, false},
      {"an element of another process", field({{"_pid", 1}}), true, false},
      {"no focused element", json{{"AXRole", "AXApplication"}}, true, false},
      {"the application does not answer", json(), true, false},
      {"not trusted", ordinaryField(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bubble_ = std::make_shared<QKNativeKeyBubble>(shared_.string());
    platform::testing::setProcessTrusted(c.trusted);
    platform::testing::setAccessibilityTree(pid(), c.tree);
    grant();
    type(kA);
    EXPECT_EQ(visible(), c.shows);
    EXPECT_FALSE(bubble_->checkingField());
  }
}

TEST_F(KeyBubbleDisplay, ClientAndFrontmostChecks) {
  struct Case {
    const char* name;
    std::function<void(TextClient&)> change;
    bool shows;
  };
  const std::vector<Case> cases = {
      {"as set up", [](TextClient&) {}, true},
      {"another bundle identifier", [](TextClient& c) { c.setBundleIdentifier("org.nivola.other"); }, false},
      {"no bundle identifier answer",
       [](TextClient& c) { c.declare(Ability::bundleIdentifier, platform::imk::Answer::noAnswer); }, false},
      {"bundle identifier throws",
       [](TextClient& c) { c.declare(Ability::bundleIdentifier, platform::imk::Answer::fails); }, false},
      {"no Unicode", [](TextClient& c) { c.setSupportsUnicode(false); }, false},
      {"does not answer Unicode", [](TextClient& c) { c.withdraw(Ability::supportsUnicode); }, false},
      // The lease's age is checked again when the key comes, not only when the lease is read.
      {"the lease 999 ms old by the key", [](TextClient&) { platform::testing::setWallClockMillis(kNow + 999); }, true},
      {"the lease 1000 ms old by the key", [](TextClient&) { platform::testing::setWallClockMillis(kNow + 1000); },
       false},
      {"a lease 250 ms ahead of the clock", [](TextClient&) { platform::testing::setWallClockMillis(kNow - 250); },
       true},
      {"a lease 251 ms ahead of the clock", [](TextClient&) { platform::testing::setWallClockMillis(kNow - 251); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::setWallClockMillis(kNow);
    client_ = std::make_shared<TextClient>();
    client_->declare(Ability::bundleIdentifier);
    client_->declare(Ability::supportsUnicode);
    client_->setBundleIdentifier("org.nivola.writer");
    bubble_ = std::make_shared<QKNativeKeyBubble>(shared_.string());
    grant();
    c.change(*client_);
    type(kA);
    EXPECT_EQ(visible(), c.shows);
  }
  platform::testing::setWallClockMillis(kNow);
  // No client; secure input; a frontmost process without a bundle (this test program).
  client_ = std::make_shared<TextClient>();
  client_->declare(Ability::bundleIdentifier);
  client_->declare(Ability::supportsUnicode);
  client_->setBundleIdentifier("org.nivola.writer");
  bubble_ = std::make_shared<QKNativeKeyBubble>(shared_.string());
  grant();
  bubble_->showEvent(kA, nullptr, kContext, std::nullopt, [] { return true; });
  settle();
  EXPECT_FALSE(visible());
  platform::testing::setFrontmostApplication(getpid());
  type(kA);
  EXPECT_FALSE(visible());
  platform::testing::setFrontmostApplication(pid());
  type(kA);
  EXPECT_TRUE(visible());
  platform::state::setValue("system", "secureInput", true);
  type(key(1, u"s"));
  EXPECT_FALSE(visible());
  platform::state::setValue("system", "secureInput", false);
  type(kA);
  EXPECT_TRUE(visible());
  // Another context, or the still-current check saying no.
  bubble_->showEvent(key(1, u"s"), client_, kContext + 1, std::nullopt, [] { return true; });
  settle();
  EXPECT_FALSE(visible());
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [] { return false; });
  settle();
  EXPECT_FALSE(visible());
}

TEST_F(KeyBubbleDisplay, AClientOfAnotherApplicationIsAskedNothingMore) {
  // The bundle identifier decides first: a client that is not the frontmost application's is
  // not asked whether it takes Unicode.
  struct Case {
    const char* name;
    std::function<void(TextClient&)> change;
    int unicodeQuestions;
  };
  const std::vector<Case> cases = {
      {"the frontmost application's", [](TextClient&) {}, 1},
      {"another application's", [](TextClient& c) { c.setBundleIdentifier("org.nivola.other"); }, 0},
      {"no answer", [](TextClient& c) { c.declare(Ability::bundleIdentifier, platform::imk::Answer::noAnswer); }, 0},
      {"no such question", [](TextClient& c) { c.withdraw(Ability::bundleIdentifier); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*client_);
    bubble_ = std::make_shared<QKNativeKeyBubble>(shared_.string());
    grant();
    client_->clearCalls();
    type(kA);
    EXPECT_EQ(client_->callCount("supportsUnicode"), c.unicodeQuestions);
    EXPECT_EQ(visible(), c.unicodeQuestions == 1);
    client_->declare(Ability::bundleIdentifier);
    client_->setBundleIdentifier("org.nivola.writer");
  }
}

TEST_F(KeyBubbleDisplay, AnAnswerAfterTheDeadlineIsIgnored) {
  grant();
  // The check runs into the 0.025 s messaging timeout: no answer, so nothing shows, and the
  // check returns well before the 0.15 s deadline in real time.
  platform::testing::resetClock();
  platform::testing::setWallClockMillis(kNow);
  grant();
  platform::testing::setAccessibilityMessageDelay(0.2);
  const auto start = std::chrono::steady_clock::now();
  type(kA);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_FALSE(visible());

  // An ordinary field whose answer comes 0.2 s after the key (past 0.15 s) is not drawn.
  platform::testing::setAccessibilityMessageDelay(0.02);
  platform::testing::setUptime(2000);
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [] { return true; });
  ASSERT_TRUE(bubble_->checkingField());
  platform::testing::advanceClock(0.2);
  platform::testing::setWallClockMillis(kNow);
  settle();
  EXPECT_FALSE(visible());
  // Just inside the deadline it is.
  platform::testing::setUptime(3000);
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [] { return true; });
  platform::testing::advanceClock(0.149);
  platform::testing::setWallClockMillis(kNow);
  settle();
  EXPECT_TRUE(visible());
}

TEST_F(KeyBubbleDisplay, OnlyTheNewestWaitingCheckRuns) {
  grant();
  // Each message takes 20 ms (inside the 25 ms timeout): the first check is still running when
  // the next keys come.
  platform::testing::setAccessibilityMessageDelay(0.02);
  const auto before = platform::testing::accessibilityMessages();
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [] { return true; });
  EXPECT_TRUE(bubble_->checkingField());
  bubble_->showEvent(key(11, u"b"), client_, kContext, std::nullopt, [] { return true; });
  bubble_->showEvent(key(8, u"c"), client_, kContext, std::nullopt, [] { return true; });
  EXPECT_TRUE(bubble_->hasPendingFieldCheck());
  settle();
  EXPECT_EQ(label(), "C");
  EXPECT_TRUE(visible());
  // Two checks of three messages each: "b" never ran.
  EXPECT_EQ(platform::testing::accessibilityMessages() - before, 6u);
}

TEST_F(KeyBubbleDisplay, TheStillCurrentCheckNeverLeavesTheMainThread) {
  // The still-current check belongs to the controller: the worker that asks Accessibility must
  // not hold a copy of it, or the last copy could go away on the worker thread.
  struct Record {
    std::mutex mutex;
    std::vector<std::thread::id> copiesEnded;
    int live = 0;
  };
  struct Witness {
    explicit Witness(std::shared_ptr<Record> record) : record(std::move(record)) { add(); }
    Witness(const Witness& other) : record(other.record) { add(); }
    Witness& operator=(const Witness&) = delete;
    ~Witness() {
      std::lock_guard lock(record->mutex);
      --record->live;
      record->copiesEnded.push_back(std::this_thread::get_id());
    }
    void add() {
      std::lock_guard lock(record->mutex);
      ++record->live;
    }
    std::shared_ptr<Record> record;
  };
  auto record = std::make_shared<Record>();
  grant();
  platform::testing::setAccessibilityMessageDelay(0.005);
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [witness = Witness(record)] { return true; });
  ASSERT_TRUE(bubble_->checkingField());
  settle();
  EXPECT_TRUE(visible());
  // Every copy is gone once the answer is in, and each went on this thread.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(record->mutex);
      if (record->live == 0 || std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->live, 0);
  for (const auto& id : record->copiesEnded) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(KeyBubbleDisplay, AClearWhileTheCheckRunsWinsOverItsAnswer) {
  grant();
  platform::testing::setAccessibilityMessageDelay(0.005);
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [] { return true; });
  ASSERT_TRUE(bubble_->checkingField());
  bubble_->clear();
  settle();
  EXPECT_FALSE(visible());
  // A lease from another owner while a check runs: the same.
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [] { return true; });
  ASSERT_TRUE(bubble_->checkingField());
  bubble_->update(lease(keyBubble(), kOtherOwner), metadata());
  settle();
  EXPECT_FALSE(visible());
  // And a still-current check that turned false.
  bool current = true;
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [&current] { return current; });
  current = false;
  settle();
  EXPECT_FALSE(visible());
}

TEST_F(KeyBubbleDisplay, PlacementAndClamping) {
  struct Case {
    const char* name;
    json bubble;
    KeyEvent event;
    platform::graphics::Rect frame;
  };
  const double nubiHeight = 55.9 * 451 / 447;
  const std::vector<Case> cases = {
      // The bubble stands on the anchor: (100, 900 - 100) in AppKit's coordinates.
      {"one character", keyBubble(100, 100), kA, {86.5, 800, 27, 26}},
      {"a word", keyBubble(100, 100), key(49, u" "), {65, 800, 70, 26}},
      {"scale 0.5", keyBubble(100, 100, "standard", 0.5), kA, {93.25, 800, 13.5, 13}},
      // Near the top the visible frame (875, below the menu bar) holds it down.
      {"clamped below the menu bar", keyBubble(100, 10), kA, {86.5, 849, 27, 26}},
      {"clamped at the right", keyBubble(1439, 100), kA, {1413, 800, 27, 26}},
      {"clamped at the left", keyBubble(3, 100), kA, {0, 800, 27, 26}},
      {"clamped above the Dock", keyBubble(100, 899), kA, {86.5, 70, 27, 26}},
      // The artwork window is 10 × scale larger and may reach 5 × scale past the visible frame.
      {"artwork", keyBubble(100, 100, "nubi"), kA, {100 - 0.84 * 55.9 - 5, 795, 55.9 + 10, nubiHeight + 10}},
      {"artwork clamped left", keyBubble(10, 100, "nubi"), kA, {-5, 795, 55.9 + 10, nubiHeight + 10}},
  };
  // A Dock of 70 points at the bottom; the menu bar leaves 875 at the top.
  platform::testing::setScreens({platform::appkit::Screen{{0, 0, 1440, 900}, {0, 70, 1440, 805}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bubble_ = std::make_shared<QKNativeKeyBubble>(shared_.string());
    if (c.bubble["style"] == "nubi") {
      const fs::path art = shared_ / "key-bubble-artwork";
      nivola::testing::makeFolder(art, 0700);
      for (const char* name : {"typing-bubble.png", "nubi-rounded.woff2"})
        nivola::testing::writeFile(art / name, nivola::testing::readFile(fs::path(KEY_BUBBLE_ARTWORK) / name), 0600);
    }
    grant(c.bubble);
    ASSERT_TRUE(bubble_->hasAnchor());
    type(c.event);
    ASSERT_TRUE(visible());
    const auto frame = bubble_->panel()->frame();
    EXPECT_NEAR(frame.x, c.frame.x, 1e-9);
    EXPECT_NEAR(frame.y, c.frame.y, 1e-9);
    EXPECT_NEAR(frame.width, c.frame.width, 1e-9);
    EXPECT_NEAR(frame.height, c.frame.height, 1e-9);
  }
}

TEST_F(KeyBubbleDisplay, AnAnchorOnTheTopEdgeIsOnNoScreen) {
  // y = 0 is the primary screen's top edge, which the screen does not contain.
  grant(keyBubble(100, 0));
  type(kA);
  EXPECT_FALSE(visible());
  grant(keyBubble(100, 1));
  type(kA);
  EXPECT_TRUE(visible());
}

TEST_F(KeyBubbleDisplay, ExpiryAfterHalfASecondOrSeventyHundredths) {
  struct Case {
    const char* style;
    double expiry;
  };
  for (const auto& c : {Case{"standard", 0.52}, Case{"nubi", 0.72}}) {
    SCOPED_TRACE(c.style);
    const fs::path art = shared_ / "key-bubble-artwork";
    nivola::testing::makeFolder(art, 0700);
    for (const char* name : {"typing-bubble.png", "nubi-rounded.woff2"})
      nivola::testing::writeFile(art / name, nivola::testing::readFile(fs::path(KEY_BUBBLE_ARTWORK) / name), 0600);
    bubble_ = std::make_shared<QKNativeKeyBubble>(shared_.string());
    grant(keyBubble(100, 100, c.style));
    type(kA);
    ASSERT_TRUE(visible());
    EXPECT_EQ(bubble_->panel()->hasShadow(), std::string(c.style) == "standard");
    platform::runloop::RunLoop::main().runFor(c.expiry - 0.01);
    EXPECT_TRUE(visible());
    platform::runloop::RunLoop::main().runFor(0.02);
    EXPECT_FALSE(visible());
    EXPECT_EQ(bubble_->shownPID(), 0);
    EXPECT_EQ(label(), "");
  }
}

TEST_F(KeyBubbleDisplay, LeaseChangesAndTheFrontmostApplication) {
  grant();
  type(kA);
  ASSERT_TRUE(visible());
  // The same lease read again every tick keeps the bubble.
  for (int tick = 0; tick < 3; ++tick) grant();
  EXPECT_TRUE(visible());
  // A moved anchor under the same owner and context keeps it too.
  grant(keyBubble(300, 300));
  EXPECT_TRUE(visible());
  // A new owner clears it.
  bubble_->update(lease(keyBubble(), kOtherOwner), metadata());
  EXPECT_FALSE(visible());
  EXPECT_EQ(bubble_->owner(), kOtherOwner);
  // A new context clears it.
  type(kA);
  ASSERT_TRUE(visible());
  json bubble = keyBubble();
  bubble["context"] = kContext + 1;
  bubble_->update(lease(bubble, kOtherOwner), metadata(kContext + 1));
  EXPECT_FALSE(visible());
  EXPECT_TRUE(bubble_->hasAnchor());
  // Another frontmost application clears it at the next lease.
  bubble_->update(lease(keyBubble(), kOtherOwner), metadata());
  type(kA);
  ASSERT_TRUE(visible());
  platform::testing::setFrontmostApplication(getpid());
  bubble_->update(lease(keyBubble(), kOtherOwner), metadata());
  EXPECT_FALSE(visible());
  // A rejected lease drops the anchor.
  platform::testing::setFrontmostApplication(pid());
  type(kA);
  bubble_->update(json(), metadata());
  EXPECT_FALSE(bubble_->hasAnchor());
  EXPECT_EQ(bubble_->owner(), "");
}

TEST_F(KeyBubbleDisplay, ArtworkIsLoadedOnceAndRetriedEveryTwoSeconds) {
  grant(keyBubble(100, 100, "nubi"));
  EXPECT_FALSE(bubble_->hasAnchor());  // no artwork yet
  const fs::path art = shared_ / "key-bubble-artwork";
  nivola::testing::makeFolder(art, 0700);
  for (const char* name : {"typing-bubble.png", "nubi-rounded.woff2"})
    nivola::testing::writeFile(art / name, nivola::testing::readFile(fs::path(KEY_BUBBLE_ARTWORK) / name), 0600);
  platform::testing::advanceClock(1.9);
  platform::testing::setWallClockMillis(kNow);
  grant(keyBubble(100, 100, "nubi"));
  EXPECT_FALSE(bubble_->hasAnchor());
  platform::testing::advanceClock(0.1);
  platform::testing::setWallClockMillis(kNow);
  grant(keyBubble(100, 100, "nubi"));
  EXPECT_TRUE(bubble_->hasAnchor());
  const auto loaded = bubble_->nubiArtwork();
  // Kept for good, even when the folder goes away.
  fs::remove_all(art);
  platform::testing::advanceClock(5);
  platform::testing::setWallClockMillis(kNow);
  grant(keyBubble(100, 100, "nubi"));
  EXPECT_EQ(bubble_->nubiArtwork(), loaded);
  type(key(36, u"\r"));
  EXPECT_EQ(label(), "回车");
}

TEST_F(KeyBubbleDisplay, TheTextEditorAnswersWithoutAccessibility) {
  const fs::path root = nivola::testing::makeTemporaryFolder(0755);
  platform::state::setValue("system", "root", root.string());
  auto editor = startApplication(fs::path(platform::state::systemPath("/System/Applications/TextEdit.app")),
                                 "com.apple.TextEdit");
  platform::testing::setFrontmostApplication(editor->pid());
  platform::testing::setProcessTrusted(false);
  client_->setBundleIdentifier("com.apple.TextEdit");
  client_->declare(Ability::selectedRange);
  client_->setText(u"abc", {3, 0});
  grant();
  const auto before = platform::testing::accessibilityMessages();
  bubble_->showEvent(kA, client_, kContext, std::nullopt, [] { return true; });
  EXPECT_FALSE(bubble_->checkingField());
  EXPECT_TRUE(visible());
  EXPECT_EQ(platform::testing::accessibilityMessages(), before);
  // Without a selection it falls back to the Accessibility check, which fails untrusted.
  client_->declare(Ability::selectedRange, platform::imk::Answer::fails);
  type(key(1, u"s"));
  EXPECT_FALSE(visible());
  platform::testing::setFrontmostApplication(pid());
  platform::state::unsetValue("system", "root");
}
