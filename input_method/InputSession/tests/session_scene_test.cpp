// The active session's scene metadata, scene commands, symbols and tool actions on the real
// engine.
#include <cmath>
#include <functional>

#include "platform/appkit.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "platform/ui.h"
#include "session_fixture.h"

namespace orvane::testing {
namespace {

using platform::imk::kNotFound;

// ---- scene metadata ----

TEST_F(SessionTest, SceneMetadataStatusBits) {
  struct Case {
    const char* name;
    json preferences;
    bool english, fullWidth, punctuationCommand, secure, activeWithClient;
    bool visible;
    int status;
  };
  const Case cases[] = {
      {"defaults", json::object(), false, false, false, false, true, true, 128 + 8 + 2 + 1},
      {"English, full width, English punctuation", json{{"punctuation", "english"}}, true, true, false, false, true,
       true, 200},
      {"status bar off", json{{"statusBar", false}}, false, false, false, false, true, false, 128 + 2 + 1},
      {"punctuation command over a Chinese preference", json::object(), false, false, true, false, true, true,
       128 + 8 + 1},
      {"punctuation command over an English preference", json{{"punctuation", "english"}}, false, false, true, false,
       true, true, 128 + 8 + 2 + 1},
      {"secure input", json::object(), false, false, false, true, true, false, 128 + 2 + 1},
      {"deactivated", json::object(), false, false, false, false, false, false, 128 + 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePreferences(c.preferences);
    const auto session = makeSession();
    const auto client = makeClient();
    session->activate(client);
    if (c.english) session->sceneCommand("mode");
    if (c.fullWidth) session->sceneCommand("width");
    if (c.punctuationCommand) session->sceneCommand("punctuation");
    type(*session, client, "nihao ");
    ASSERT_EQ(session->commitCount(), c.english ? 0u : 2u);
    if (!c.activeWithClient) session->deactivate(client);
    setSecureInput(c.secure);
    const json metadata = session->sceneMetadata();
    setSecureInput(false);
    EXPECT_EQ(metadata.size(), 8u);
    EXPECT_EQ(metadata.at("visible"), c.visible);
    EXPECT_EQ(metadata.at("status"), c.status);
    EXPECT_EQ(metadata.at("context"), session->context());
    EXPECT_EQ(metadata.at("pulse"), session->pulse());
    EXPECT_EQ(metadata.at("group"), session->group());
    EXPECT_EQ(metadata.at("zone"), session->zone());
    EXPECT_EQ(metadata.at("commitCount"), c.visible ? session->commitCount() : 0u);
    EXPECT_TRUE(metadata.at("time").is_number_float());
  }
}

TEST_F(SessionTest, SceneMetadataOfTheActiveSessionOrTheDefault) {
  platform::testing::setWallClockMillis(1'700'000'000'123);
  EXPECT_EQ(QKSceneMetadata(), (json{{"visible", false}, {"status", 0}, {"time", 1'700'000'000'123.0}}));
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  EXPECT_EQ(QKSceneMetadata().at("context"), session->context());
  EXPECT_EQ(QKSceneMetadata().at("time"), 1'700'000'000'123.0);
  session->deactivate(client);
  EXPECT_EQ(QKSceneMetadata().at("status"), 0);
}

TEST_F(SessionTest, MetadataClosesToolsOfASessionThatMayNotShow) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  session->sceneCommand("keyboard");
  ASSERT_EQ(session->inputTools().mode(), "keyboard");
  session->sceneMetadata();
  EXPECT_EQ(session->inputTools().mode(), "keyboard");
  setSecureInput(true);
  session->sceneMetadata();
  setSecureInput(false);
  EXPECT_EQ(session->inputTools().mode(), "");
}

// ---- scene commands ----

TEST_F(SessionTest, ModeCommitsThenSwitches) {
  const auto session = makeSession();
  const auto client = makeClient();
  type(*session, client, "nihao");
  QKSceneCommand("mode");
  EXPECT_FALSE(session->chinese());
  EXPECT_EQ(u8(client->text()), "nihao");
  EXPECT_EQ(client->markedRange().location, kNotFound);
  QKSceneCommand("mode");
  EXPECT_TRUE(session->chinese());
}

TEST_F(SessionTest, ModeSwitchEndsTheDigitRun) {
  const auto session = makeSession();
  const auto client = makeClient();
  EXPECT_EQ(type(*session, client, "3"), (std::vector<bool>{false}));
  ASSERT_TRUE(session->lastDigit());
  // Switched away and back: a full stop is Chinese again, as after a Shift switch.
  QKSceneCommand("mode");
  QKSceneCommand("mode");
  EXPECT_FALSE(session->lastDigit());
  EXPECT_EQ(type(*session, client, "."), (std::vector<bool>{true}));
  EXPECT_EQ(u8(client->text()), "。");
}

TEST_F(SessionTest, WidthAndPunctuationCommands) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  QKSceneCommand("width");
  EXPECT_TRUE(session->isFullWidth());
  QKSceneCommand("width");
  EXPECT_FALSE(session->isFullWidth());

  // From the preference "chinese": English, then Chinese; the preference no longer matters.
  QKSceneCommand("punctuation");
  EXPECT_EQ(session->punctuation(), 0);
  QKSceneCommand("punctuation");
  EXPECT_EQ(session->punctuation(), 1);
  writePreferences(json{{"punctuation", "english"}});
  session->settings();
  EXPECT_EQ(session->sceneMetadata().at("status").get<int>() & 2, 2);
  QKSceneCommand("punctuation");
  EXPECT_EQ(session->punctuation(), 0);

  const auto other = makeSession();
  other->activate(client);
  QKSceneCommand("punctuation");  // preference "english": Chinese
  EXPECT_EQ(other->punctuation(), 1);
}

TEST_F(SessionTest, KeyboardAndClipboardToggleForTheActivation) {
  const auto session = makeSession();
  const auto client = makeClient();
  client->declare(Ability::caretRect);
  client->setCaretRect({300, 400, 2, 18});
  session->activate(client);
  QKSceneCommand("keyboard");
  EXPECT_EQ(session->inputTools().mode(), "keyboard");
  EXPECT_EQ(session->inputTools().context(), session->context());
  EXPECT_EQ(session->inputTools().anchor(), (platform::imk::Rect{300, 400, 2, 18}));
  QKSceneCommand("clipboard");
  EXPECT_EQ(session->inputTools().mode(), "clipboard");
  QKSceneCommand("clipboard");
  EXPECT_EQ(session->inputTools().mode(), "");
  QKSceneCommand("keyboard");
  EXPECT_EQ(session->diagnostics().at("toolsOpen"), true);
  // A reactivation closes it; the same command opens it again for the new activation.
  session->activate(client);
  EXPECT_EQ(session->inputTools().mode(), "");
  QKSceneCommand("keyboard");
  EXPECT_EQ(session->inputTools().mode(), "keyboard");
  EXPECT_EQ(session->inputTools().context(), session->context());
  session->clear(client);
  EXPECT_EQ(session->inputTools().mode(), "");
}

TEST_F(SessionTest, SymbolsAndMenuCommands) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  const std::uint64_t palette = platform::appkit::characterPaletteRequests();
  QKSceneCommand("symbols");
  EXPECT_EQ(platform::appkit::characterPaletteRequests(), palette + 1);

  std::vector<const void*> senders;
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  const auto id = center.addObserver(
      kMenuRequestedNotification, [&](const platform::notifications::Notification& n) { senders.push_back(n.sender); });
  QKSceneCommand("menu");
  center.removeObserver(id);
  EXPECT_EQ(senders, (std::vector<const void*>{session.get()}));
}

TEST_F(SessionTest, CommandsNeedAnActiveSessionWithAClientAndNoSecureInput) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  auto unchanged = [&] {
    for (const char* command : {"mode", "width", "punctuation", "keyboard", "clipboard", "bogus"}) {
      session->sceneCommand(command);
    }
    EXPECT_TRUE(session->chinese());
    EXPECT_FALSE(session->isFullWidth());
    EXPECT_EQ(session->punctuation(), -1);
    EXPECT_EQ(session->inputTools().mode(), "");
  };
  setSecureInput(true);
  unchanged();
  setSecureInput(false);
  session->deactivate(client);
  unchanged();
  QKSceneCommand("mode");  // no active session: nothing
  EXPECT_TRUE(session->chinese());
}

TEST_F(SessionTest, SymbolCommitsAndInserts) {
  const auto session = makeSession();
  const auto client = makeClient();
  type(*session, client, "ni");
  session->symbol(u"★");
  EXPECT_EQ(u8(client->text()), "ni★");
  session->deactivate(client);
  session->symbol(u"★");
  EXPECT_EQ(u8(client->text()), "ni★");
}

// ---- tool actions ----

TEST_F(SessionTest, ToolContextValidity) {
  const auto session = makeSession();
  const auto client = makeClient();
  EXPECT_FALSE(session->applyToolAction("validate", std::nullopt, 0, 0, 0));
  session->activate(client);
  const std::uint64_t context = session->context();
  EXPECT_TRUE(session->applyToolAction("validate", std::nullopt, 0, 0, context));
  EXPECT_FALSE(session->applyToolAction("validate", std::nullopt, 0, 0, context - 1));
  EXPECT_FALSE(session->applyToolAction("validate", std::nullopt, 0, 0, 0));
  setSecureInput(true);
  EXPECT_FALSE(session->applyToolAction("validate", std::nullopt, 0, 0, context));
  setSecureInput(false);
  session->activate(client);
  EXPECT_FALSE(session->applyToolAction("validate", std::nullopt, 0, 0, context));
  EXPECT_TRUE(session->inputTools().perform("validate", std::nullopt, 0, 0) == false);
  QKSceneCommand("keyboard");
  EXPECT_TRUE(session->inputTools().perform("validate", std::nullopt, 0, 0));
  EXPECT_FALSE(session->applyToolAction("bogus", u"x", 0, 0, session->context()));
}

TEST_F(SessionTest, PasteUpToTheCap) {
  struct Case {
    std::optional<std::u16string> value;
    bool pasted;
  };
  const Case cases[] = {
      {std::u16string(kPasteCap, u'x'), true},
      {std::u16string(kPasteCap + 1, u'x'), false},
      {std::u16string(u"\U0001F600"), true},
      {std::u16string(), false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto session = makeSession();
    const auto client = makeClient();
    type(*session, client, "ni");
    EXPECT_EQ(session->applyToolAction("paste", c.value, 0, 0, session->context()), c.pasted);
    if (c.pasted) {
      EXPECT_EQ(client->text(), u"ni" + *c.value);
    } else {
      EXPECT_EQ(client->text(), u"ni");
      EXPECT_EQ(u8(client->markedText()), "ni");
    }
  }
}

// Committing the composition before a paste can end the activation or bring secure input: the
// pasted text then goes nowhere.
TEST_F(SessionTest, PasteChecksTheActivationAgainAfterCommitting) {
  struct Case {
    const char* name;
    std::function<void(QKInputSession& session, const std::shared_ptr<TextClient>& other)> whileCommitting;
  };
  const Case cases[] = {
      {"activated again for another client",
       [](QKInputSession& s, const std::shared_ptr<TextClient>& other) { s.activate(other); }},
      {"another session activated",
       [this](QKInputSession&, const std::shared_ptr<TextClient>& other) { makeSession()->activate(other); }},
      {"secure input turned on", [](QKInputSession&, const std::shared_ptr<TextClient>&) { setSecureInput(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = makeSession();
    const auto client = makeClient();
    const auto other = makeClient();
    type(*session, client, "ni");
    bool done = false;
    script_ = [&](const json& request) -> std::optional<json> {
      if (!done && request.value("method", "") == "key" && request.value("key", 0) == 65293) {
        done = true;
        c.whileCommitting(*session, other);
      }
      return std::nullopt;
    };
    EXPECT_FALSE(session->applyToolAction("paste", u"x", 0, 0, session->context()));
    script_ = nullptr;
    setSecureInput(false);
    EXPECT_TRUE(done);
    EXPECT_EQ(u8(client->text()), "ni");
    EXPECT_EQ(other->text(), u"");
  }
}

// A choice made for an earlier picture of the candidates is not made.
TEST_F(SessionTest, AChoiceWithAStaleRevisionDoesNothing) {
  for (const int step : {-1, 1}) {
    SCOPED_TRACE(step);
    const auto session = makeSession();
    const auto client = makeClient();
    type(*session, client, "shi");
    session->choose(0, session->revision() + step);
    EXPECT_EQ(input(*session), "shi");
    EXPECT_EQ(u8(client->markedText()), "shi");
    EXPECT_EQ(u8(client->text()), "shi") << "the marked text alone";
  }
}

TEST_F(SessionTest, KeyActions) {
  struct Case {
    const char* name;
    std::u16string value;
    std::uint16_t keyCode;
    std::uint64_t modifiers;
    bool commands;  // the client answers doCommandBySelector:
    bool handled;
    std::string text;
  };
  const Case cases[] = {
      {"letter goes through the key path", u"a", 0, 0, false, true, "a"},
      // Typed as is by the key path (NO), so the action inserts it.
      {"Shift+A like a typed Shift+A", u"A", 0, modifier::shift, false, true, "A"},
      {"caps lock", u"a", 0, modifier::capsLock, false, true, "a"},
      {"command refused", u"a", 0, modifier::command, false, false, ""},
      {"option refused", u"a", 0, modifier::option, false, false, ""},
      {"empty refused", u"", 0, 0, false, false, ""},
      {"three units refused", u"abc", 0, 0, false, false, ""},
      {"digit inserted", u"3", 0, 0, false, true, "3"},
      {"hash inserted", u"#", 0, 0, false, true, "#"},
      {"return inserts a newline", u"\r", 36, 0, false, true, "\n"},
      {"return through the client's command", u"\r", 36, 0, true, true, "\n"},
      {"two units not inserted", u"\U0001F600", 0, 0, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = makeSession();
    const auto client = makeClient();
    if (c.commands) client->declare(Ability::commands);
    session->activate(client);
    EXPECT_EQ(session->applyToolAction("key", c.value, c.keyCode, c.modifiers, session->context()), c.handled);
    EXPECT_EQ(u8(client->text()), c.text);
    EXPECT_EQ(client->callCount("doCommandBySelector:"), c.commands ? 1 : 0);
  }
}

TEST_F(SessionTest, KeyActionsFromAnOldActivationAreRefused) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  const std::uint64_t old = session->context();
  session->activate(client);
  EXPECT_FALSE(session->applyToolAction("key", u"a", 0, 0, old));
  EXPECT_FALSE(session->applyToolAction("paste", u"abc", 0, 0, old));
  EXPECT_EQ(client->text(), u"");
}

// ---- deleting backward ----

TEST_F(SessionTest, DeleteBackwardInClients) {
  struct Case {
    const char* name;
    std::u16string text;
    Range selection;
    std::vector<Ability> abilities;
    Answer selectionAnswer;
    Answer substringAnswer;
    bool deleted;
    std::u16string after;
  };
  const std::vector<Ability> rangeAndText = {Ability::selectedRange, Ability::substring};
  const std::u16string emoji = u"\U0001F600";
  std::u16string longText(300, u'a');
  const Case cases[] = {
      {"command", u"abc", {3, 0}, {Ability::commands}, Answer::normal, Answer::normal, true, u"ab"},
      {"command over an emoji", u"a" + emoji, {3, 0}, {Ability::commands}, Answer::normal, Answer::normal, true, u"a"},
      {"surrogate pair", u"a" + emoji, {3, 0}, rangeAndText, Answer::normal, Answer::normal, true, u"a"},
      {"emoji with a variation selector",
       u"a\u2764\uFE0F",
       {3, 0},
       rangeAndText,
       Answer::normal,
       Answer::normal,
       true,
       u"a"},
      {"flag",
       u"a\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5",
       {9, 0},
       rangeAndText,
       Answer::normal,
       Answer::normal,
       true,
       u"a\U0001F1E8\U0001F1F3"},
      {"joined emoji",
       u"a\U0001F468\u200D\U0001F469\u200D\U0001F467",
       {9, 0},
       rangeAndText,
       Answer::normal,
       Answer::normal,
       true,
       u"a"},
      {"combining mark", u"xe\u0301", {3, 0}, rangeAndText, Answer::normal, Answer::normal, true, u"x"},
      {"vowel sign", u"x\u0928\u093F", {3, 0}, rangeAndText, Answer::normal, Answer::normal, true, u"x"},
      {"thai vowel", u"x\u0E01\u0E35", {3, 0}, rangeAndText, Answer::normal, Answer::normal, true, u"x"},
      {"hangul jamo", u"x\u1100\u1161\u11A8", {4, 0}, rangeAndText, Answer::normal, Answer::normal, true, u"x"},
      {"plain character", u"abc", {2, 0}, rangeAndText, Answer::normal, Answer::normal, true, u"ac"},
      {"selection", u"abcd", {1, 2}, rangeAndText, Answer::normal, Answer::normal, true, u"ad"},
      {"selection without substring",
       u"abcd",
       {1, 2},
       {Ability::selectedRange},
       Answer::normal,
       Answer::normal,
       true,
       u"ad"},
      {"at the start", u"abc", {0, 0}, rangeAndText, Answer::normal, Answer::normal, true, u"abc"},
      {"no location", u"abc", {3, 0}, rangeAndText, Answer::noAnswer, Answer::normal, false, u"abc"},
      {"caret without substring",
       u"abc",
       {3, 0},
       {Ability::selectedRange},
       Answer::normal,
       Answer::normal,
       false,
       u"abc"},
      {"substring without selection",
       u"abc",
       {3, 0},
       {Ability::substring},
       Answer::normal,
       Answer::normal,
       false,
       u"abc"},
      {"substring gives no answer", u"abc", {3, 0}, rangeAndText, Answer::normal, Answer::noAnswer, false, u"abc"},
      {"substring throws", u"abc", {3, 0}, rangeAndText, Answer::normal, Answer::fails, false, u"abc"},
      {"selection throws", u"abc", {3, 0}, rangeAndText, Answer::fails, Answer::normal, false, u"abc"},
      {"nothing declared", u"abc", {3, 0}, {}, Answer::normal, Answer::normal, false, u"abc"},
      {"past the window",
       longText,
       {300, 0},
       rangeAndText,
       Answer::normal,
       Answer::normal,
       true,
       std::u16string(299, u'a')},
      // The window starts inside the pair; the last character is still whole.
      {"window starting inside a pair",
       std::u16string(43, u'a') + emoji + std::u16string(255, u'b'),
       {45 + 255, 0},
       rangeAndText,
       Answer::normal,
       Answer::normal,
       true,
       std::u16string(43, u'a') + emoji + std::u16string(254, u'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = makeSession();
    const auto client = makeClient();
    client->setText(c.text, c.selection);
    for (Ability a : c.abilities) client->declare(a);
    if (client->respondsTo(Ability::selectedRange)) client->declare(Ability::selectedRange, c.selectionAnswer);
    if (client->respondsTo(Ability::substring)) client->declare(Ability::substring, c.substringAnswer);
    EXPECT_EQ(session->deleteBackwardInClient(client), c.deleted);
    EXPECT_EQ(client->text(), c.after);
  }
}

TEST_F(SessionTest, DeleteBackwardNeverCutsASequenceThatMayReachBeyondTheWindow) {
  const auto session = makeSession();
  const auto client = makeClient();
  // 256 units before the caret: a combining mark first, its base outside the window.
  const std::u16string text = u"e" + std::u16string(1, u'\u0301') + std::u16string(255, u'\u0301');
  client->setText(text, Range{static_cast<std::int64_t>(text.size()), 0});
  client->declare(Ability::selectedRange);
  client->declare(Ability::substring);
  EXPECT_FALSE(session->deleteBackwardInClient(client));
  EXPECT_EQ(client->text(), text);
}

TEST_F(SessionTest, BackspaceFromTheKeyboardRemovesAWholeEmoji) {
  const auto session = makeSession();
  const auto client = makeClient();
  client->setText(u"hi\U0001F600", Range{4, 0});
  client->declare(Ability::selectedRange);
  client->declare(Ability::substring);
  session->activate(client);
  QKSceneCommand("keyboard");
  // Nothing composed: the key path leaves BackSpace to the application, the tool deletes.
  EXPECT_TRUE(session->inputTools().perform("key", u"\x7f", 51, 0));
  EXPECT_EQ(client->text(), u"hi");
}

// ---- tool anchor and diagnostics ----

TEST_F(SessionTest, ToolAnchor) {
  struct Case {
    const char* name;
    bool panel;
    bool declared;
    Answer answer;
    platform::imk::Rect caret;
    platform::imk::Rect expected;
  };
  platform::testing::setMouseLocation({500, 300});
  const platform::imk::Rect mouse{500, 300, 1, 20};
  const platform::imk::Rect caret{10, 20, 2, 16};
  const Case cases[] = {
      {"caret", true, true, Answer::normal, caret, caret},
      {"no panels", false, true, Answer::normal, caret, {0, 0, 0, 0}},
      {"not declared", true, false, Answer::normal, caret, mouse},
      {"no answer", true, true, Answer::noAnswer, caret, mouse},
      {"throws", true, true, Answer::fails, caret, mouse},
      {"infinite height", true, true, Answer::normal, {10, 20, 2, INFINITY}, mouse},
      {"NaN x", true, true, Answer::normal, {NAN, 20, 2, 16}, mouse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = makeSession(c.panel);
    const auto client = makeClient();
    if (c.declared) client->declare(Ability::caretRect, c.answer);
    client->setCaretRect(c.caret);
    session->activate(client);
    EXPECT_EQ(session->toolAnchor(), c.expected);
  }
}

TEST_F(SessionTest, TheClipboardToolOffersThePasteboardOnlyWithPanels) {
  ASSERT_TRUE(platform::ui::Pasteboard::general().setString("剪贴板"));
  EXPECT_EQ(makeSession(true)->inputTools().clipboardText(), std::optional<std::u16string>(u"剪贴板"));
  EXPECT_EQ(makeSession(false)->inputTools().clipboardText(), std::nullopt);
  platform::ui::Pasteboard::general().clearContents();
  EXPECT_EQ(makeSession(true)->inputTools().clipboardText(), std::nullopt);
}

TEST_F(SessionTest, Diagnostics) {
  const auto session = makeSession();
  const auto client = makeClient();
  type(*session, client, "ni");
  const json d = session->diagnostics();
  EXPECT_EQ(d.size(), 10u);
  EXPECT_EQ(d.at("chinese"), true);
  EXPECT_EQ(d.at("composing"), true);
  EXPECT_EQ(d.at("revision"), session->revision());
  EXPECT_EQ(d.at("candidateCount"), session->view().at("candidates").size());
  EXPECT_GT(d.at("candidateCount").get<int>(), 0);
  EXPECT_EQ(d.at("learning"), false);
  EXPECT_EQ(d.at("toolsOpen"), false);
  EXPECT_EQ(d.at("expanded"), false);
  session->expand();
  const json e = session->diagnostics();
  EXPECT_EQ(e.at("expanded"), true);
  EXPECT_EQ(e.at("expandedCount"), session->expandedCount());
  EXPECT_EQ(e.at("expandedMore"), session->expandedMore());
  EXPECT_EQ(e.at("expandedOffset"), 0u);
}

}  // namespace
}  // namespace orvane::testing
