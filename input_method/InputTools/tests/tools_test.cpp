// The input tools with a real session on the real engine as their handler.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

#include "../../InputSession/tests/session_fixture.h"
#include "build_paths.h"
#include "input_tools/input_tools.h"
#include "platform/graphics.h"
#include "platform/ui.h"

namespace orvane::testing {
namespace {

namespace appkit = platform::appkit;
namespace graphics = platform::graphics;

constexpr std::string_view kKeyboardHint = "仅输入到当前文本框，不改变系统 Shift/Caps 状态。";

class InputToolsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    platform::testing::resetAppKit();
    platform::testing::setScreens({appkit::Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}});
    QKManualClipboardHistory::shared().clear();
    platform::ui::Pasteboard::general().clearContents();
  }

  void TearDown() override {
    QKManualClipboardHistory::shared().clear();
    SessionTest::TearDown();
  }

  // A session active at a client whose caret is at (x, y); English mode types what the keys say.
  void start(bool english = true, platform::imk::Rect caret = {300, 500, 1, 20}, bool panels = true) {
    session_ = makeSession(panels);
    client_ = makeClient();
    client_->declare(Ability::caretRect);
    client_->declare(Ability::selectedRange);
    client_->setCaretRect(caret);
    session_->activate(client_);
    if (english) session_->sceneCommand("mode");
  }

  QKInputTools& tools() { return session_->inputTools(); }

  // Every view of the panel, depth first.
  std::vector<std::shared_ptr<appkit::View>> views() {
    std::vector<std::shared_ptr<appkit::View>> all;
    if (!tools().panel() || !tools().panel()->contentView()) return all;
    std::function<void(const std::shared_ptr<appkit::View>&)> walk = [&](const std::shared_ptr<appkit::View>& view) {
      all.push_back(view);
      for (const auto& child : view->subviews()) walk(child);
    };
    walk(tools().panel()->contentView());
    return all;
  }
  std::shared_ptr<QKInputToolButton> button(const std::string& command) {
    const std::string identifier = std::to_string(tools().context()) + ":" + command;
    for (const auto& view : views())
      if (auto b = std::dynamic_pointer_cast<QKInputToolButton>(view); b && b->identifier() == identifier) return b;
    return nullptr;
  }
  std::vector<std::shared_ptr<appkit::Label>> labels() {
    std::vector<std::shared_ptr<appkit::Label>> list;
    for (const auto& view : views())
      if (auto l = std::dynamic_pointer_cast<appkit::Label>(view)) list.push_back(l);
    return list;
  }
  std::vector<std::shared_ptr<QKInputToolButton>> historyRows() {
    std::vector<std::shared_ptr<QKInputToolButton>> rows;
    for (std::size_t i = 0;; ++i) {
      auto row = button("history-" + std::to_string(i));
      if (!row) return rows;
      rows.push_back(row);
    }
  }
  // Clicks the button of the current panel with that command.
  void press(const std::string& command) {
    ASSERT_TRUE(platform::testing::pressButton(std::to_string(tools().context()) + ":" + command)) << command;
  }
  void copy(const std::string& text) { ASSERT_TRUE(platform::ui::Pasteboard::general().setString(text)); }
  std::string typed() const { return u8(client_->text()); }
  graphics::Rect frame() { return tools().panel()->frame(); }

  std::shared_ptr<QKInputSession> session_;
  std::shared_ptr<TextClient> client_;
};

TEST_F(InputToolsTest, KeyboardPanelAndItsKeys) {
  start();
  session_->sceneCommand("keyboard");
  ASSERT_EQ(tools().mode(), "keyboard");
  const auto panel = tools().panel();
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->level(), 3);
  EXPECT_EQ(panel->collectionBehavior(),
            appkit::collection::canJoinAllSpaces | appkit::collection::fullScreenAuxiliary);
  EXPECT_EQ(panel->styleMask(), appkit::style::nonactivatingPanel);
  EXPECT_FALSE(panel->canBecomeKeyWindow());
  EXPECT_FALSE(panel->canBecomeMainWindow());
  EXPECT_FALSE(panel->hidesOnDeactivate());
  EXPECT_FALSE(panel->isOpaque());
  EXPECT_EQ(panel->backgroundColor().alpha, 0);
  EXPECT_EQ(panel->appearance(), appkit::Appearance::aqua);
  EXPECT_TRUE(panel->isMovableByWindowBackground());
  EXPECT_EQ(panel->accessibilityLabel(), "Orvane输入屏幕键盘");
  EXPECT_EQ(frame().width, 640);
  EXPECT_EQ(frame().height, 278);

  struct Key {
    std::string command;
    std::string title;
    graphics::Rect frame;
  };
  // Rows 1-4 share the row's width; row 2 starts further in; row 5 is Esc and the space bar.
  const Key keys[] = {
      {"`", "`", {14, 47, 40, 32}},
      {"backspace", "⌫", {14 + 13 * 44, 47, 40, 32}},
      {"q", "q", {34, 85, (640 - 34 - 14 - 48) / 13.0, 32}},
      {"caps", "⇪", {14, 123, (640 - 28 - 48) / 13.0, 32}},
      {"return", "回车", {14 + 12 * ((640 - 28 - 48) / 13.0 + 4), 123, (640 - 28 - 48) / 13.0, 32}},
      {"shift", "⇧", {14, 161, (640 - 28 - 44) / 12.0, 32}},
      {"/", "/", {14 + 10 * ((640 - 28 - 44) / 12.0 + 4), 161, (640 - 28 - 44) / 12.0, 32}},
      {"escape", "Esc", {14, 199, 70, 32}},
      {"space", "空格", {88, 199, 534, 32}},
      {"close", "×", {598, 8, 30, 28}},
  };
  for (const auto& k : keys) {
    const auto b = button(k.command);
    ASSERT_TRUE(b) << k.command;
    EXPECT_EQ(b->title(), k.title) << k.command;
    EXPECT_EQ(b->accessibilityLabel(), k.title) << k.command;
    EXPECT_DOUBLE_EQ(b->frame().x, k.frame.x) << k.command;
    EXPECT_DOUBLE_EQ(b->frame().y, k.frame.y) << k.command;
    EXPECT_DOUBLE_EQ(b->frame().width, k.frame.width) << k.command;
    EXPECT_EQ(b->frame().height, k.frame.height) << k.command;
    EXPECT_FALSE(b->acceptsFirstResponder());
    EXPECT_TRUE(b->acceptsFirstMouse());
    EXPECT_EQ(b->font(), graphics::Font::system(14));
  }
  // The last key of every row ends 14 points from the right edge.
  for (const std::string last : {"backspace", "\\", "return"}) {
    EXPECT_NEAR(button(last)->frame().maxX(), 626, 1e-9) << last;
  }
  const auto all = labels();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->stringValue(), "Orvane输入 · 屏幕键盘");
  EXPECT_EQ(all[1]->stringValue(), kKeyboardHint);
  EXPECT_EQ(all[1]->frame(), (graphics::Rect{18, 241, 604, 26}));
  EXPECT_FALSE(all[1]->isSelectable());
}

TEST_F(InputToolsTest, ShiftIsOneShotAndCapsTouchesLettersOnly) {
  struct Case {
    std::vector<std::string> presses;
    std::string typed;
    bool shiftAfter;
    bool capsAfter;
    std::uint64_t flags;  // the modifier flags the last key reached the key handler with
  };
  const std::uint64_t shift = modifier::shift;
  const std::uint64_t caps = modifier::capsLock;
  const Case cases[] = {
      {{"shift", "1"}, "!", false, false, shift},
      {{"shift", "1", "1"}, "!1", false, false, 0},
      {{"caps", "1"}, "1", false, true, caps},
      {{"caps", "a", "b"}, "AB", false, true, caps},
      {{"caps", "shift", "a"}, "a", false, true, caps | shift},
      {{"caps", "shift", "a", "a"}, "aA", false, true, caps},
      {{"shift", "shift", "a"}, "a", false, false, 0},
      {{"shift", "/", "'", "shift", "\\"}, "?'|", false, false, shift},
      {{"caps", "caps", "q", "space", "w"}, "q w", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.presses));
    start();
    // The keyboard with the session as its key handler, noting what each key hands over.
    std::vector<std::uint64_t> flags;
    QKInputTools keyboard(true, nullptr,
                          [&](const std::string& action, const std::optional<std::u16string>& value,
                              std::uint16_t keyCode, std::uint64_t modifiers, std::uint64_t context) {
                            if (action == "key") flags.push_back(modifiers);
                            return session_->applyToolAction(action, value, keyCode, modifiers, context);
                          });
    keyboard.showKeyboardForContext(session_->context(), {300, 500, 1, 20});
    for (const auto& key : c.presses)
      ASSERT_TRUE(platform::testing::pressButton(std::to_string(keyboard.context()) + ":" + key)) << key;
    EXPECT_EQ(typed(), c.typed);
    EXPECT_EQ(keyboard.shiftEnabled(), c.shiftAfter);
    EXPECT_EQ(keyboard.capsEnabled(), c.capsAfter);
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.back(), c.flags);
  }
}

TEST_F(InputToolsTest, KeyTitlesAndActiveModifiersFollowShiftAndCaps) {
  start();
  session_->sceneCommand("keyboard");
  EXPECT_EQ(button("1")->title(), "1");
  EXPECT_FALSE(button("shift")->layerBackgroundColor());
  press("shift");
  EXPECT_EQ(button("1")->title(), "!");
  EXPECT_EQ(button("a")->title(), "A");
  EXPECT_EQ(tools().diagnostics().at("shift"), true);
  // Both Shift keys light up.
  for (const auto& view : views()) {
    const auto b = std::dynamic_pointer_cast<QKInputToolButton>(view);
    if (!b || b->identifier() != std::to_string(tools().context()) + ":shift") continue;
    ASSERT_TRUE(b->layerBackgroundColor());
    EXPECT_EQ(*b->layerBackgroundColor(), (graphics::Color{0.85, 0.97, 1.0, 1}));
    EXPECT_EQ(b->layerCornerRadius(), 5);
  }
  press("caps");
  EXPECT_EQ(button("caps")->title(), "⇪ ●");
  EXPECT_TRUE(button("caps")->layerBackgroundColor());
  EXPECT_EQ(button("a")->title(), "a");
  EXPECT_EQ(button("1")->title(), "!");
}

TEST_F(InputToolsTest, EscapeGoesThroughTheKeyPath) {
  start(false);
  type(*session_, client_, "ni");
  ASSERT_EQ(input(*session_), "ni");
  session_->sceneCommand("keyboard");
  EXPECT_TRUE(tools().pressKeyIdentifier("escape"));
  EXPECT_EQ(input(*session_), "") << "the session took Esc and dropped the composition";
  EXPECT_EQ(tools().message(), "");
  EXPECT_EQ(typed(), "");
}

TEST_F(InputToolsTest, RefusedKeyLeavesAMessageUntilAKeyGoesThrough) {
  start();
  // A client that says nothing about its text: backspace has nothing to act on.
  client_ = makeClient();
  session_->activate(client_);
  session_->sceneCommand("keyboard");
  EXPECT_FALSE(tools().pressKeyIdentifier("backspace"));
  EXPECT_EQ(tools().message(), QKInputTools::kKeyRefused);
  EXPECT_EQ(tools().mode(), "keyboard");
  EXPECT_EQ(labels().back()->stringValue(), QKInputTools::kKeyRefused);
  EXPECT_TRUE(tools().pressKeyIdentifier("x"));
  EXPECT_EQ(tools().message(), "");
  EXPECT_EQ(labels().back()->stringValue(), kKeyboardHint);
  EXPECT_EQ(typed(), "x");
  // A key that types nothing is not sent at all.
  EXPECT_FALSE(tools().pressKeyIdentifier("bogus"));
  EXPECT_EQ(tools().message(), "");
}

TEST_F(InputToolsTest, ButtonsOfAnEarlierActivationDoNothing) {
  start();
  session_->sceneCommand("keyboard");
  const auto stale = button("q");
  ASSERT_TRUE(stale);
  // A new activation closes the tools; reopened, they serve the new context.
  session_->activate(client_);
  EXPECT_EQ(tools().mode(), "");
  session_->sceneCommand("keyboard");
  ASSERT_EQ(tools().mode(), "keyboard");
  stale->performClick();
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(tools().mode(), "keyboard");

  // A current button relabelled with the old context is no better.
  const auto current = button("w");
  current->setIdentifier(stale->identifier());
  current->performClick();
  EXPECT_EQ(typed(), "");
  // Nor is a button outside the panel carrying the current identifier.
  auto outside = QKInputToolButton::create("e");
  outside->setIdentifier(std::to_string(tools().context()) + ":e");
  tools().pressed(outside);
  EXPECT_EQ(typed(), "");
  press("r");
  EXPECT_EQ(typed(), "r");
}

TEST_F(InputToolsTest, ActionsAfterTheActivationEndedCloseTheTools) {
  start();
  session_->sceneCommand("keyboard");
  const auto key = button("a");
  session_->deactivate(client_);
  key->performClick();
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(tools().mode(), "");
  EXPECT_FALSE(tools().panel()->isVisible());
  EXPECT_FALSE(tools().panel()->contentView());

  // Under secure input the key is refused and the tools close.
  start();
  session_->sceneCommand("keyboard");
  setSecureInput(true);
  EXPECT_FALSE(tools().pressKeyIdentifier("a"));
  EXPECT_EQ(tools().mode(), "");
  setSecureInput(false);
  EXPECT_EQ(typed(), "");

  // A key for the other tool closes them too.
  start();
  copy("x");
  session_->sceneCommand("clipboard");
  EXPECT_FALSE(tools().pressKeyIdentifier("a"));
  EXPECT_EQ(tools().mode(), "");
  session_->sceneCommand("keyboard");
  tools().captureClipboard();
  EXPECT_EQ(tools().mode(), "");
}

TEST_F(InputToolsTest, AnActivationEndingWhileThePasteboardIsReadCapturesNothing) {
  start();
  // The session's handler and a pasteboard that, from its second read on, answers only after the
  // user has moved to another field.
  int reads = 0;
  QKInputTools tools(
      true,
      [&]() -> std::optional<std::u16string> {
        if (++reads == 1) return u"kept";
        session_->activate(makeClient());
        return u"late";
      },
      [this](const std::string& action, const std::optional<std::u16string>& value, std::uint16_t keyCode,
             std::uint64_t flags,
             std::uint64_t context) { return session_->applyToolAction(action, value, keyCode, flags, context); });
  tools.showClipboardForContext(session_->context(), {300, 500, 1, 20});
  ASSERT_EQ(tools.mode(), "clipboard");
  ASSERT_EQ(QKManualClipboardHistory::shared().entries(), (std::vector<std::u16string>{u"kept"}));
  tools.captureClipboard();
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(tools.mode(), "");
  EXPECT_EQ(QKManualClipboardHistory::shared().entries(), (std::vector<std::u16string>{u"kept"}));
  EXPECT_FALSE(tools.selectedClipboardText());
}

TEST_F(InputToolsTest, ToolsLeaveTheScreenWithTheSessionsRightToIt) {
  start();
  session_->sceneCommand("keyboard");
  ASSERT_TRUE(tools().panel()->isVisible());
  session_->sceneMetadata();
  EXPECT_TRUE(tools().panel()->isVisible());
  setSecureInput(true);
  session_->sceneMetadata();
  setSecureInput(false);
  EXPECT_EQ(tools().mode(), "");
  EXPECT_FALSE(tools().panel()->isVisible());
  EXPECT_FALSE(tools().panel()->contentView());
  // The scene command toggles the tool off the same way.
  session_->sceneCommand("keyboard");
  ASSERT_TRUE(tools().panel()->isVisible());
  session_->sceneCommand("keyboard");
  EXPECT_FALSE(tools().panel()->isVisible());
}

TEST_F(InputToolsTest, APasteTheSessionRefusesClosesTheTools) {
  start();
  // The session's handler, except that pastes fail as they do when the field went away mid-way.
  QKInputTools tools(
      true, [] { return std::optional<std::u16string>(u"text"); },
      [this](const std::string& action, const std::optional<std::u16string>& value, std::uint16_t keyCode,
             std::uint64_t flags, std::uint64_t context) {
        return action != "paste" && session_->applyToolAction(action, value, keyCode, flags, context);
      });
  tools.showClipboardForContext(session_->context(), {300, 500, 1, 20});
  ASSERT_EQ(tools.mode(), "clipboard");
  ASSERT_TRUE(tools.panel()->isVisible());
  EXPECT_FALSE(tools.pasteSelectedClipboard());
  EXPECT_EQ(tools.mode(), "");
  EXPECT_FALSE(tools.panel()->isVisible());
  EXPECT_EQ(typed(), "");
}

TEST_F(InputToolsTest, CloseButtonClosesAndKeepsThePanelObject) {
  start();
  session_->sceneCommand("keyboard");
  press("shift");
  const auto panel = tools().panel();
  press("close");
  EXPECT_EQ(tools().mode(), "");
  EXPECT_EQ(tools().context(), 0u);
  EXPECT_FALSE(tools().shiftEnabled());
  EXPECT_FALSE(tools().hasPlacement());
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(tools().panel(), panel);
  EXPECT_EQ(tools().diagnostics(), (json{{"open", false},
                                         {"mode", ""},
                                         {"context", 0},
                                         {"historyCount", 0},
                                         {"hasPreview", false},
                                         {"shift", false},
                                         {"caps", false}}));
}

TEST_F(InputToolsTest, ClipboardCapturesOnOpenAndPastesIntoTheField) {
  start(false);
  copy("剪贴板的文字");
  type(*session_, client_, "ni");
  session_->sceneCommand("clipboard");
  ASSERT_EQ(tools().mode(), "clipboard");
  EXPECT_EQ(tools().selectedClipboardText(), std::optional<std::u16string>(u"剪贴板的文字"));
  EXPECT_EQ(QKManualClipboardHistory::shared().entries(), (std::vector<std::u16string>{u"剪贴板的文字"}));
  const auto panel = tools().panel();
  EXPECT_EQ(panel->accessibilityLabel(), "Orvane输入剪贴板");
  EXPECT_EQ(frame().width, 520);
  EXPECT_EQ(frame().height, 382);
  const auto all = labels();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]->stringValue(), "Orvane输入 · 剪贴板");
  EXPECT_EQ(all[1]->stringValue(), "仅在打开或手动获取时读取。历史仅保留在本次进程内。");
  EXPECT_EQ(all[2]->stringValue(), "剪贴板的文字");
  EXPECT_EQ(all[2]->frame(), (graphics::Rect{18, 74, 484, 76}));
  EXPECT_EQ(all[2]->layerCornerRadius(), 7);
  EXPECT_EQ(all[3]->stringValue(), "手动获取的记录");
  EXPECT_TRUE(button("paste")->isEnabled());
  EXPECT_EQ(tools().diagnostics().at("hasPreview"), true);
  EXPECT_EQ(tools().diagnostics().at("historyCount"), 1);

  // Pasting commits the composition first and leaves the panel open.
  press("paste");
  EXPECT_EQ(input(*session_), "");
  EXPECT_TRUE(typed().ends_with("剪贴板的文字")) << typed();
  EXPECT_NE(typed(), "剪贴板的文字") << "the composition was committed before";
  EXPECT_EQ(tools().mode(), "clipboard");
  EXPECT_TRUE(panel->isVisible());
}

TEST_F(InputToolsTest, CapturingKeepsOneEntryPerTextAndTheEightNewest) {
  start();
  copy("one");
  session_->sceneCommand("clipboard");
  copy("two");
  press("capture");
  copy("one");
  press("capture");
  EXPECT_EQ(QKManualClipboardHistory::shared().entries(), (std::vector<std::u16string>{u"one", u"two"}));
  for (int i = 3; i <= 9; ++i) {
    copy("text " + std::to_string(i));
    press("capture");
  }
  const auto& entries = QKManualClipboardHistory::shared().entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.front(), u"text 9");
  EXPECT_EQ(entries.back(), u"one") << "the oldest, two, was dropped";
  const auto rows = historyRows();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0]->title(), "text 9");
  EXPECT_EQ(rows[7]->title(), "one");
  EXPECT_EQ(rows[7]->frame(), (graphics::Rect{3, 34 * 7, 462, 30}));
  EXPECT_EQ(rows[0]->alignment(), graphics::TextAlignment::left);
  EXPECT_TRUE(rows[0]->truncatesTail());
  // The rows scroll inside a view of their own.
  const auto scroll = std::dynamic_pointer_cast<appkit::ScrollView>(rows[0]->superview()->superview());
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->frame(), (graphics::Rect{14, 225, 492, 140}));
  EXPECT_TRUE(scroll->hasVerticalScroller());
  EXPECT_FALSE(scroll->drawsBackground());
  EXPECT_EQ(scroll->documentView()->frame(), (graphics::Rect{0, 0, 472, 272}));

  // The history outlives closing and the session; the selection does not.
  session_->sceneCommand("clipboard");
  EXPECT_FALSE(tools().selectedClipboardText());
  start();
  platform::ui::Pasteboard::general().clearContents();
  session_->sceneCommand("clipboard");
  EXPECT_EQ(historyRows().size(), 8u);
  EXPECT_FALSE(tools().selectedClipboardText());
}

TEST_F(InputToolsTest, APasteboardWithoutUsableTextShowsTheCaptureMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> pasteboard;
  };
  const Case cases[] = {
      {"nothing", std::nullopt},
      {"empty", std::string()},
      {"over 100,000 units", std::string(100001, 'x')},
  };
  for (const auto& c : cases) {
    start();
    copy("earlier");
    session_->sceneCommand("clipboard");
    ASSERT_TRUE(tools().selectedClipboardText());
    platform::ui::Pasteboard::general().clearContents();
    if (c.pasteboard) copy(*c.pasteboard);
    press("capture");
    EXPECT_FALSE(tools().selectedClipboardText()) << c.name;
    EXPECT_EQ(tools().message(), QKInputTools::kNoClipboardText) << c.name;
    EXPECT_EQ(labels()[2]->stringValue(), QKInputTools::kNoClipboardText) << c.name;
    EXPECT_FALSE(button("paste")->isEnabled()) << c.name;
    EXPECT_FALSE(tools().pasteSelectedClipboard()) << c.name;
    EXPECT_EQ(tools().mode(), "clipboard") << c.name;
    EXPECT_EQ(QKManualClipboardHistory::shared().entries().size(), 1u) << c.name;
    // Choosing a row brings a preview back and clears the message.
    press("history-0");
    EXPECT_EQ(tools().selectedClipboardText(), std::optional<std::u16string>(u"earlier")) << c.name;
    EXPECT_EQ(tools().message(), "") << c.name;
    QKManualClipboardHistory::shared().clear();
  }
  // Exactly 100,000 units is still a text to paste.
  start();
  copy(std::string(100000, 'y'));
  session_->sceneCommand("clipboard");
  EXPECT_TRUE(tools().pasteSelectedClipboard());
  EXPECT_EQ(client_->text().size(), 100000u);
}

TEST_F(InputToolsTest, HistoryButtonsAreReadStrictly) {
  start();
  copy("first");
  session_->sceneCommand("clipboard");
  copy("second");
  press("capture");
  press("history-1");
  EXPECT_EQ(tools().selectedClipboardText(), std::optional<std::u16string>(u"first"));
  // Anything but a row number in range changes nothing and is no key either (a key would close
  // the clipboard tool).
  const auto row = button("history-0");
  const std::string prefix = std::to_string(tools().context()) + ":";
  for (const std::string bad : {"history-", "history-2", "history-1x", "history--1", "history-+1", "history- 1",
                                "history-0x1", "history-99999999999999999999999999"}) {
    row->setIdentifier(prefix + bad);
    row->performClick();
    EXPECT_EQ(tools().mode(), "clipboard") << bad;
    EXPECT_EQ(tools().selectedClipboardText(), std::optional<std::u16string>(u"first")) << bad;
  }
  row->setIdentifier(prefix + "history-0");
  row->performClick();
  EXPECT_EQ(tools().selectedClipboardText(), std::optional<std::u16string>(u"second"));
}

TEST_F(InputToolsTest, LongTextsAreCaptionedInThePreviewAndTheRows) {
  start();
  std::string text;
  for (int i = 0; i < 1000; ++i) text += i % 50 == 49 ? "\n" : "字";
  copy(text);
  session_->sceneCommand("clipboard");
  const std::u16string units = u16(text);
  EXPECT_EQ(labels()[2]->stringValue(), u8(units.substr(0, 700)) + "…");
  std::u16string row = units.substr(0, 70);
  std::replace(row.begin(), row.end(), u'\n', u' ');
  EXPECT_EQ(historyRows()[0]->title(), u8(row) + "…");
  EXPECT_EQ(historyRows()[0]->title().find('\n'), std::string::npos);
  // The full text is what gets pasted.
  EXPECT_TRUE(tools().pasteSelectedClipboard());
  EXPECT_EQ(typed(), text);
}

TEST_F(InputToolsTest, PlacementBelowOrAboveTheCaretInsideTheScreen) {
  struct Case {
    const char* name;
    const char* command;
    platform::imk::Rect caret;
    graphics::Rect expected;
  };
  const Case cases[] = {
      {"below the caret", "keyboard", {300, 500, 1, 20}, {300, 500 - 278 - 52, 640, 278}},
      {"above when no room below", "keyboard", {300, 200, 1, 20}, {300, 200 + 20 + 32, 640, 278}},
      {"pulled in from the right", "keyboard", {1300, 500, 1, 20}, {1440 - 640, 170, 640, 278}},
      {"high on the screen", "keyboard", {300, 860, 1, 20}, {300, 860 - 330, 640, 278}},
      {"above, then under the top", "keyboard", {300, 300, 1, 700}, {300, 875 - 278, 640, 278}},
      {"clipboard below", "clipboard", {300, 500, 1, 20}, {300, 500 - 382 - 52, 520, 382}},
      {"clipboard above", "clipboard", {100, 300, 1, 20}, {100, 352, 520, 382}},
  };
  for (const auto& c : cases) {
    start(true, c.caret);
    session_->sceneCommand(c.command);
    ASSERT_TRUE(tools().panel()) << c.name;
    EXPECT_EQ(frame(), c.expected) << c.name;
    EXPECT_TRUE(tools().panel()->isVisible()) << c.name;
  }
  // On the second screen the panel stays on that screen.
  platform::testing::setScreens({appkit::Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2},
                                 appkit::Screen{{1440, 0, 1280, 800}, {1440, 0, 1280, 800}, 1}});
  start(true, {2600, 500, 1, 20});
  session_->sceneCommand("keyboard");
  EXPECT_EQ(frame(), (graphics::Rect{2720 - 640, 170, 640, 278}));
  // Without a screen the panel is never shown.
  platform::testing::setScreens({});
  start();
  session_->sceneCommand("keyboard");
  EXPECT_EQ(tools().mode(), "keyboard");
  EXPECT_FALSE(tools().panel()->isVisible());
}

TEST_F(InputToolsTest, ADraggedPanelStaysWhereItIsAcrossRenders) {
  start();
  session_->sceneCommand("keyboard");
  ASSERT_EQ(frame(), (graphics::Rect{300, 170, 640, 278}));
  // The user drags the panel by its background; the keys keep the mouse for themselves.
  const auto panel = tools().panel();
  const graphics::Rect key = button("q")->frame();
  EXPECT_FALSE(platform::testing::dragWindow(panel, {300 + key.x + 5, 170 + 278 - key.y - 5}, {-200, 230}));
  EXPECT_EQ(frame(), (graphics::Rect{300, 170, 640, 278}));
  ASSERT_TRUE(platform::testing::dragWindow(panel, {300 + 320, 170 + 278 - 5}, {-200, 230}, 4));
  ASSERT_EQ(frame(), (graphics::Rect{100, 400, 640, 278}));
  const int displays = tools().panel()->record().frameDisplays;
  press("shift");
  EXPECT_EQ(frame(), (graphics::Rect{100, 400, 640, 278}));
  EXPECT_EQ(tools().panel()->record().frameDisplays, displays) << "an unchanged frame is not set again";
  press("a");
  EXPECT_EQ(frame(), (graphics::Rect{100, 400, 640, 278}));
  // Dragged partly off the screen, it is pulled back inside on the next render.
  ASSERT_TRUE(platform::testing::dragWindow(panel, {100 + 320, 400 + 278 - 5}, {900, 400}));
  ASSERT_EQ(frame(), (graphics::Rect{1000, 800, 640, 278}));
  press("shift");
  EXPECT_EQ(frame(), (graphics::Rect{800, 875 - 278, 640, 278}));
  // The other tool has another size and opens at the anchor again.
  session_->sceneCommand("clipboard");
  EXPECT_EQ(frame(), (graphics::Rect{300, 66, 520, 382}));
  // So does the keyboard after the tools were closed.
  tools().panel()->setFrame({50, 50, 520, 382}, true);
  session_->sceneCommand("keyboard");
  EXPECT_EQ(frame(), (graphics::Rect{300, 170, 640, 278}));
}

TEST_F(InputToolsTest, WithoutPanelsNothingRendersAndTheClipboardIsNeverRead) {
  start(true, {300, 500, 1, 20}, false);
  copy("secret");
  session_->sceneCommand("keyboard");
  EXPECT_EQ(tools().mode(), "keyboard");
  EXPECT_FALSE(tools().panel());
  EXPECT_TRUE(tools().pressKeyIdentifier("q"));
  EXPECT_EQ(typed(), "q");
  session_->sceneCommand("clipboard");
  EXPECT_EQ(tools().mode(), "clipboard");
  EXPECT_FALSE(tools().selectedClipboardText());
  EXPECT_EQ(tools().message(), QKInputTools::kNoClipboardText);
  EXPECT_TRUE(QKManualClipboardHistory::shared().entries().empty());
  EXPECT_FALSE(tools().panel());
}

TEST_F(InputToolsTest, ShowingForAContextTheSessionRefusesClosesAgain) {
  start();
  tools().showKeyboardForContext(session_->context() + 1, {300, 500, 1, 20});
  EXPECT_EQ(tools().mode(), "");
  EXPECT_FALSE(tools().panel());
  tools().showClipboardForContext(0, {300, 500, 1, 20});
  EXPECT_EQ(tools().mode(), "");
  tools().showKeyboardForContext(session_->context(), {300, 500, 1, 20});
  EXPECT_EQ(tools().mode(), "keyboard");
  EXPECT_TRUE(tools().validateContext());
}

// Counts the pixels of a rectangle (in points) that match.
int countPixels(const graphics::Bitmap& bitmap, double scale, const graphics::Rect& rect,
                const std::function<bool(const std::uint8_t*)>& match) {
  int count = 0;
  for (auto y = static_cast<std::uint32_t>(rect.y * scale); y < static_cast<std::uint32_t>(rect.maxY() * scale); ++y)
    for (auto x = static_cast<std::uint32_t>(rect.x * scale); x < static_cast<std::uint32_t>(rect.maxX() * scale); ++x)
      count += match(bitmap.pixel(x, y));
  return count;
}

std::array<int, 4> rgba(const std::uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

graphics::Bitmap renderPng(const appkit::Window& panel, const std::string& name) {
  const double scale = panel.backingScaleFactor();
  graphics::CairoCanvas canvas(panel.frame().width, panel.frame().height, scale);
  panel.draw(canvas);
  canvas.writePng(nivola::testing::buildDirectory() / name);
  return canvas.bitmap();
}

TEST_F(InputToolsTest, RendersTheKeyboardWithCairo) {
  start();
  session_->sceneCommand("keyboard");
  press("shift");
  const auto& panel = *tools().panel();
  ASSERT_EQ(panel.backingScaleFactor(), 2);
  const graphics::Bitmap bitmap = renderPng(panel, "input-tools-keyboard.png");
  ASSERT_EQ(bitmap.width, 1280u);
  ASSERT_EQ(bitmap.height, 556u);
  // Outside the rounded card: transparent; on its edge: the border colour; inside: white.
  EXPECT_EQ(bitmap.pixel(0, 0)[3], 0);
  EXPECT_EQ(rgba(bitmap.pixel(600, 1)), (std::array<int, 4>{230, 233, 239, 255}));
  EXPECT_EQ(rgba(bitmap.pixel(20, 200)), (std::array<int, 4>{255, 255, 255, 255}));
  // Dark title text in every key of the first row.
  for (const std::string key : {"`", "5", "0", "backspace"}) {
    EXPECT_GT(countPixels(bitmap, 2, button(key)->frame(), [](const std::uint8_t* p) { return p[0] < 120; }), 10)
        << key;
  }
  // The active Shift key is tinted blue; an idle key is not.
  const auto blue = [](const std::uint8_t* p) { return p[2] > 240 && p[0] < 235 && p[3] == 255; };
  EXPECT_GT(countPixels(bitmap, 2, button("shift")->frame(), blue), 500);
  EXPECT_EQ(countPixels(bitmap, 2, button("z")->frame(), blue), 0);
  // The hint below the rows in grey.
  EXPECT_GT(countPixels(bitmap, 2, {18, 241, 604, 26}, [](const std::uint8_t* p) { return p[0] < 200 && p[2] > p[0]; }),
            20);
}

TEST_F(InputToolsTest, RendersTheClipboardWithCairo) {
  start();
  copy("第一段剪贴板文字");
  session_->sceneCommand("clipboard");
  copy("second text");
  press("capture");
  const auto& panel = *tools().panel();
  const graphics::Bitmap bitmap = renderPng(panel, "input-tools-clipboard.png");
  ASSERT_EQ(bitmap.width, 1040u);
  ASSERT_EQ(bitmap.height, 764u);
  EXPECT_EQ(bitmap.pixel(0, 0)[3], 0);
  // The preview's background, near its bottom-right corner and away from the text.
  const auto* preview = bitmap.pixel(2 * 490, 2 * 140);
  const graphics::Color background{0.97, 0.98, 0.99, 1};
  EXPECT_NEAR(preview[0], background.red * 255, 1);
  EXPECT_NEAR(preview[1], background.green * 255, 1);
  EXPECT_NEAR(preview[2], background.blue * 255, 1);
  EXPECT_EQ(preview[3], 255);
  // Text in the preview and in both history rows.
  const auto dark = [](const std::uint8_t* p) { return p[0] < 120; };
  EXPECT_GT(countPixels(bitmap, 2, {18, 74, 484, 40}, dark), 20);
  EXPECT_GT(countPixels(bitmap, 2, {17, 225, 462, 30}, dark), 20);
  EXPECT_GT(countPixels(bitmap, 2, {17, 259, 462, 30}, dark), 20);
  // Nothing below the last row but the white card.
  EXPECT_EQ(countPixels(bitmap, 2, {30, 300, 440, 60}, dark), 0);
}

}  // namespace
}  // namespace orvane::testing
