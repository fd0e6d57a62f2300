// The key path on the real engine: every route with its answer, the Shift switch, the expanded
// grid keys, recovery, secure input and client changes.
#include <functional>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace orvane::testing {
namespace {

struct RouteCase {
  const char* name;
  bool english;
  bool fullWidth;
  json preferences;
  std::string before;  // typed first
  KeyEvent event;
  bool answer;
  std::string text;    // client text afterwards
  std::string marked;  // marked text afterwards
  int pulse;           // counted by the key itself
  int group;
  std::int64_t caret = -1;  // the client's caret afterwards, where it matters (-1: not checked)
};

const json kNone = json::object();
const json kEnglishCandidates = {{"englishCandidates", true}};

KeyEvent ch(char16_t c, std::uint64_t flags = 0) { return keyDown(std::u16string(1, c), 0, flags); }

TEST_F(SessionTest, EveryKeyRouteAnswers) {
  const std::uint64_t caps = modifier::capsLock;
  KeyEvent keyUp = ch(u'a');
  keyUp.type = event_type::keyUp;
  const RouteCase cases[] = {
      {"pinyin letter", false, false, kNone, "", ch(u'a'), true, "a", "a", 1, 0},
      {"upper-case letter typed as is", false, false, kNone, "", ch(u'A'), false, "", "", 0, 0},
      {"digit typed as is", false, false, kNone, "", ch(u'3'), false, "", "", 0, 0},
      {"full-width digit", false, true, kNone, "", ch(u'3'), true, "３", "", 1, 0},
      {"point after a digit", false, false, kNone, "3", ch(u'.'), false, "", "", 0, 0},
      {"full-width point after a digit", false, true, kNone, "3", ch(u'.'), true, "３．", "", 1, 0},
      {"colon after a digit", false, false, kNone, "12", ch(u':'), false, "", "", 0, 0},
      {"Chinese full stop", false, false, kNone, "", ch(u'.'), true, "。", "", 1, 0},
      // Every other mark the engine is sent with nothing composed.
      {"question mark", false, false, kNone, "", ch(u'?'), true, "？", "", 1, 0},
      {"exclamation mark", false, false, kNone, "", ch(u'!'), true, "！", "", 1, 0},
      {"colon", false, false, kNone, "", ch(u':'), true, "：", "", 1, 0},
      {"semicolon", false, false, kNone, "", ch(u';'), true, "；", "", 1, 0},
      {"double quotation mark", false, false, kNone, "", ch(u'"'), true, "“", "", 1, 0},
      {"apostrophe", false, false, kNone, "", ch(u'\''), true, "‘", "", 1, 0},
      {"opening parenthesis", false, false, kNone, "", ch(u'('), true, "（", "", 1, 0},
      {"closing parenthesis", false, false, kNone, "", ch(u')'), true, "）", "", 1, 0},
      {"opening square bracket", false, false, kNone, "", ch(u'['), true, "【", "", 1, 0},
      {"closing square bracket", false, false, kNone, "", ch(u']'), true, "】", "", 1, 0},
      {"less-than sign", false, false, kNone, "", ch(u'<'), true, "《", "", 1, 0},
      {"greater-than sign", false, false, kNone, "", ch(u'>'), true, "》", "", 1, 0},
      {"backslash", false, false, kNone, "", ch(u'\\'), true, "、", "", 1, 0},
      {"unlisted symbol", false, false, kNone, "", ch(u'#'), false, "", "", 0, 0},
      {"a brace the engine knows is not sent", false, false, kNone, "", ch(u'{'), false, "", "", 0, 0},
      {"space with nothing composed", false, false, kNone, "", special(key_code::space), false, "", "", 0, 0},
      {"space takes the first candidate", false, false, kNone, "nihao", special(key_code::space), true, "你好", "", 0,
       1},
      {"return commits the raw input", false, false, kNone, "nihao", special(key_code::returnKey), true, "nihao", "", 0,
       1},
      {"keypad enter commits the raw input", false, false, kNone, "nihao", special(key_code::keypadEnter), true,
       "nihao", "", 0, 1},
      {"backspace while composing", false, false, kNone, "ni", special(key_code::deleteKey), true, "n", "n", 1, 0},
      {"backspace with nothing composed", false, false, kNone, "", special(key_code::deleteKey), false, "", "", 0, 0},
      {"escape abandons the composition", false, false, kNone, "ni", special(key_code::escape), true, "", "", 1, 0},
      {"escape with nothing composed", false, false, kNone, "", special(key_code::escape), false, "", "", 0, 0},
      {"home moves the caret in the composition", false, false, kNone, "nihao", special(key_code::home), true, "ni hao",
       "ni hao", 1, 0, 0},
      {"end moves the caret in the composition", false, false, kNone, "nihao", special(key_code::end), true, "ni hao",
       "ni hao", 1, 0, 6},
      {"caps lock letter", false, false, kNone, "", ch(u'a', caps), false, "", "", 1, 0},
      {"caps lock commits first", false, false, kNone, "ni", ch(u'A', caps), false, "ni", "", 1, 0},
      {"caps lock with full width types as is", false, true, kNone, "", ch(u'A', caps), false, "", "", 1, 0},
      {"command chord commits", false, false, kNone, "ni", ch(u'c', modifier::command), false, "ni", "", 0, 0},
      {"control chord", false, false, kNone, "", ch(u'a', modifier::control), false, "", "", 0, 0},
      {"English letter", true, false, kNone, "", ch(u'a'), false, "", "", 1, 0},
      {"English full-width letter", true, true, kNone, "", ch(u'a'), true, "ａ", "", 1, 0},
      {"English full-width return", true, true, kNone, "", special(key_code::returnKey), false, "", "", 0, 1},
      {"English tab not counted", true, true, kNone, "", special(key_code::tab), false, "", "", 0, 0},
      {"English backspace", true, false, kNone, "", special(key_code::deleteKey), false, "", "", 1, 0},
      {"English forward delete", true, false, kNone, "", special(key_code::forwardDelete), false, "", "", 1, 0},
      {"English arrow not counted", true, false, kNone, "", special(key_code::left), false, "", "", 0, 0},
      {"English candidates letter", true, false, kEnglishCandidates, "", ch(u'h'), true, "h", "h", 1, 0},
      {"English candidates upper-case letter", true, false, kEnglishCandidates, "", ch(u'H'), true, "H", "H", 1, 0},
      {"English candidates digit", true, false, kEnglishCandidates, "", ch(u'1'), false, "", "", 1, 0},
      {"English candidates return", true, false, kEnglishCandidates, "", special(key_code::returnKey), false, "", "", 0,
       1},
      {"English candidates tab", true, false, kEnglishCandidates, "", special(key_code::tab), false, "", "", 0, 0},
      {"English candidates space commits the word", true, false, kEnglishCandidates, "hi", special(key_code::space),
       true, "hi ", "", 0, 1},
      {"English candidates backspace while composing", true, false, kEnglishCandidates, "hi",
       special(key_code::deleteKey), true, "h", "h", 1, 0},
      {"comma ends a composition", false, false, kNone, "nihao", ch(u','), true, "你好，", "", 1, 0},
      {"English candidates with full width go direct", true, true, kEnglishCandidates, "", ch(u'h'), true, "ｈ", "", 1,
       0},
      {"key up", false, false, kNone, "", keyUp, false, "", "", 0, 0},
      {"no characters", false, false, kNone, "", keyDown(u"", 0), false, "", "", 0, 0},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    writePreferences(c.preferences);
    const auto session = makeSession();
    const auto client = makeClient();
    session->activate(client);
    if (c.english) {
      session->sceneCommand("mode");
      ASSERT_FALSE(session->chinese());
    }
    if (c.fullWidth) session->sceneCommand("width");
    for (char k : c.before) session->handleEvent(ch(static_cast<char16_t>(k)), client);
    const std::uint64_t pulse = session->pulse();
    const std::uint64_t group = session->group();
    EXPECT_EQ(session->handleEvent(c.event, client), c.answer);
    EXPECT_EQ(u8(client->text()), c.text);
    EXPECT_EQ(u8(client->markedText()), c.marked);
    EXPECT_EQ(session->pulse() - pulse, static_cast<std::uint64_t>(c.pulse));
    EXPECT_EQ(session->group() - group, static_cast<std::uint64_t>(c.group));
    if (c.caret >= 0) {
      EXPECT_EQ(client->selection().location, c.caret);
    }
  }
}

TEST_F(SessionTest, AKeyWithoutAClientIsLeftAlone) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  session->sceneCommand("width");  // a full-width digit would be inserted into the client
  session->deactivate(client);
  EXPECT_FALSE(session->handleEvent(ch(u'3'), nullptr));
  EXPECT_EQ(activeSession(), nullptr);
  EXPECT_EQ(session->pulse(), 0u);
}

TEST_F(SessionTest, DigitsThenPointsReachTheApplicationUntilALetter) {
  const auto session = makeSession();
  const auto client = makeClient();
  EXPECT_EQ(type(*session, client, "3.1"), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(session->lastDigit());
  EXPECT_EQ(type(*session, client, "a"), (std::vector<bool>{true}));
  EXPECT_FALSE(session->lastDigit());
  session->clear(client);
  EXPECT_EQ(type(*session, client, "."), (std::vector<bool>{true}));
  EXPECT_EQ(u8(client->text()), "。");
}

// A new activation or a chord with Control, Option or Command ends the digit run: a full stop
// after it is Chinese again.
TEST_F(SessionTest, TheDigitRunEndsWithAnActivationOrAChord) {
  struct Case {
    const char* name;
    std::function<void(QKInputSession&, const std::shared_ptr<TextClient>&)> between;
  };
  const auto chord = [](std::uint64_t flags) {
    return [flags](QKInputSession& s, const std::shared_ptr<TextClient>& c) { s.handleEvent(ch(u'c', flags), c); };
  };
  const Case cases[] = {
      {"Command chord", chord(modifier::command)},
      {"Control chord", chord(modifier::control)},
      {"Option chord", chord(modifier::option)},
      {"activation", [](QKInputSession& s, const std::shared_ptr<TextClient>& c) { s.activate(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = makeSession();
    const auto client = makeClient();
    EXPECT_EQ(type(*session, client, "3"), (std::vector<bool>{false}));
    ASSERT_TRUE(session->lastDigit());
    c.between(*session, client);
    EXPECT_FALSE(session->lastDigit());
    EXPECT_EQ(type(*session, client, "."), (std::vector<bool>{true}));
    EXPECT_EQ(u8(client->text()), "。");
  }
}

TEST_F(SessionTest, KeyActivityZones) {
  struct Case {
    int key;
    bool repeat;
    int pulse, group;
    std::uint32_t zone;
  };
  const Case cases[] = {
      {'q', false, 1, 0, 1},  {'P', false, 1, 0, 1},    {']', false, 1, 0, 1},    {'a', false, 1, 0, 2},
      {'\'', false, 1, 0, 2}, {'z', false, 1, 0, 3},    {'/', false, 1, 0, 3},    {'1', false, 1, 0, 4},
      {'`', false, 1, 0, 4},  {0xFF08, false, 1, 0, 4}, {0xFFFF, false, 1, 0, 4}, {'#', false, 1, 0, 0},
      {0, false, 1, 0, 0},    {200, false, 1, 0, 0},    {0xFF51, true, 1, 0, 0},  {' ', false, 0, 1, 7},
      {' ', true, 0, 0, 7},   {0xFF0D, false, 0, 1, 7}, {0xFF0D, true, 0, 0, 7},
  };
  for (const Case& c : cases) {
    std::uint64_t pulse = 0, group = 0;
    std::uint32_t zone = 7;  // left alone by Space and Return
    QKRecordKeyActivity(c.key, c.repeat, pulse, group, zone);
    EXPECT_EQ(pulse, static_cast<std::uint64_t>(c.pulse)) << c.key;
    EXPECT_EQ(group, static_cast<std::uint64_t>(c.group)) << c.key;
    EXPECT_EQ(zone, c.zone) << c.key;
  }
}

// ---- Shift switch ----

TEST_F(SessionTest, ShiftSwitchTiming) {
  struct Case {
    const char* name;
    json preferences;
    std::vector<KeyEvent> events;
    bool switched;
    int secure = -1;  // the event at this index comes while secure input is on
  };
  const std::uint64_t shift = modifier::shift;
  const Case cases[] = {
      // 1.2 - 0.5 is exactly the double nearest 0.7.
      {"quick press", kNone, {flagsChanged(shift, 0.5), flagsChanged(0, 1.19)}, true},
      {"held 0.7 s", kNone, {flagsChanged(shift, 0.5), flagsChanged(0, 1.2)}, false},
      {"held longer", kNone, {flagsChanged(shift, 0.5), flagsChanged(0, 3)}, false},
      {"letter while held", kNone, {flagsChanged(shift, 10.0), ch(u'A', shift), flagsChanged(0, 10.1)}, false},
      {"with control",
       kNone,
       {flagsChanged(shift | modifier::control, 10.0), flagsChanged(modifier::control, 10.1)},
       false},
      {"release of control only",
       kNone,
       {flagsChanged(shift, 10.0), flagsChanged(shift | modifier::control, 10.05), flagsChanged(0, 10.1)},
       false},
      {"switch off", json{{"shiftSwitch", false}}, {flagsChanged(shift, 10.0), flagsChanged(0, 10.1)}, false},
      {"release without press", kNone, {flagsChanged(0, 10.1)}, false},
      {"secure input while held",
       kNone,
       {flagsChanged(shift, 10.0), flagsChanged(shift, 10.05), flagsChanged(0, 10.1)},
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePreferences(c.preferences);
    const auto session = makeSession();
    const auto client = makeClient();
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const KeyEvent& e = c.events[i];
      setSecureInput(static_cast<int>(i) == c.secure);
      const bool answer = session->handleEvent(e, client);
      // The modifier event itself is never consumed.
      if (e.type == event_type::flagsChanged) {
        EXPECT_FALSE(answer);
      }
    }
    setSecureInput(false);
    EXPECT_EQ(session->chinese(), !c.switched);
    EXPECT_FALSE(session->shiftPending());
  }
}

TEST_F(SessionTest, ShiftSwitchCommitsTheRawInput) {
  const auto session = makeSession();
  const auto client = makeClient();
  type(*session, client, "nihao");
  session->handleEvent(flagsChanged(modifier::shift, 5), client);
  session->handleEvent(flagsChanged(0, 5.2), client);
  EXPECT_FALSE(session->chinese());
  EXPECT_EQ(u8(client->text()), "nihao");
  EXPECT_EQ(client->markedRange().location, platform::imk::kNotFound);
  // And back.
  session->handleEvent(flagsChanged(modifier::shift, 6), client);
  session->handleEvent(flagsChanged(0, 6.1), client);
  EXPECT_TRUE(session->chinese());
}

// ---- the expanded grid ----

TEST_F(SessionTest, GridKeys) {
  const auto session = makeSession();
  const auto client = makeClient();
  type(*session, client, "shi");
  session->expand();
  ASSERT_TRUE(session->expanded());
  ASSERT_EQ(session->expandedCount(), 15);  // "shi" has many more candidates
  ASSERT_TRUE(session->expandedMore());
  const std::vector<std::string> firstPage = session->gridCandidates();

  struct Move {
    std::uint16_t code;
    std::int64_t from, to;
  };
  for (const Move m :
       {Move{key_code::right, 0, 1}, Move{key_code::left, 1, 0}, Move{key_code::left, 0, 0}, Move{key_code::down, 3, 8},
        Move{key_code::down, 12, 14}, Move{key_code::up, 3, 0}, Move{key_code::up, 9, 4}}) {
    while (session->expandedHighlight() < m.from) session->handleEvent(special(key_code::right), client);
    while (session->expandedHighlight() > m.from) session->handleEvent(special(key_code::left), client);
    EXPECT_TRUE(session->handleEvent(special(m.code), client));
    EXPECT_EQ(session->expandedHighlight(), m.to) << m.code << " from " << m.from;
  }

  EXPECT_TRUE(session->handleEvent(special(key_code::pageDown), client));
  EXPECT_EQ(session->expandedOffset(), 15u);
  EXPECT_EQ(session->expandedHighlight(), 0);
  EXPECT_NE(session->gridCandidates(), firstPage);
  EXPECT_TRUE(session->handleEvent(special(key_code::pageUp), client));
  EXPECT_EQ(session->expandedOffset(), 0u);
  EXPECT_EQ(session->gridCandidates(), firstPage);
  EXPECT_TRUE(session->handleEvent(special(key_code::pageUp), client));  // nothing before the first page
  EXPECT_EQ(session->expandedOffset(), 0u);

  // Escape closes the grid and keeps the composition.
  EXPECT_TRUE(session->handleEvent(special(key_code::escape), client));
  EXPECT_FALSE(session->expanded());
  EXPECT_EQ(input(*session), "shi");

  // A digit chooses on the grid page; Return the highlighted cell.
  session->expand();
  EXPECT_TRUE(session->handleEvent(ch(u'2'), client));
  EXPECT_FALSE(session->expanded());
  EXPECT_EQ(u8(client->text()), firstPage[1]);
  const std::string before = u8(client->text());
  type(*session, client, "shi");
  session->expand();
  session->handleEvent(special(key_code::right), client);
  session->handleEvent(special(key_code::right), client);
  EXPECT_TRUE(session->handleEvent(special(key_code::returnKey), client));
  EXPECT_EQ(u8(client->text()), before + session->view().value("commit", std::string()));
  EXPECT_EQ(session->view().value("commit", std::string()), firstPage[2]);

  // Any other key closes the grid and goes on to the engine.
  type(*session, client, "shi");
  session->expand();
  EXPECT_TRUE(session->handleEvent(ch(u'h'), client));
  EXPECT_FALSE(session->expanded());
  EXPECT_EQ(input(*session), "shih");
}

TEST_F(SessionTest, TheGridClosesWhenTheCompositionEnds) {
  struct Commit {
    const char* name;
    std::function<void(QKInputSession&, const std::shared_ptr<TextClient>&)> run;
    std::string text;  // the client's text afterwards
  };
  const Commit commits[] = {
      {"command chord", [](QKInputSession& s, const auto& c) { s.handleEvent(ch(u'c', modifier::command), c); }, "shi"},
      {"Shift switch",
       [](QKInputSession& s, const auto& c) {
         s.handleEvent(flagsChanged(modifier::shift, 200), c);
         s.handleEvent(flagsChanged(0, 200.1), c);
       },
       "shi"},
      {"mode command", [](QKInputSession& s, const auto&) { s.sceneCommand("mode"); }, "shi"},
      {"paste", [](QKInputSession& s, const auto&) { s.applyToolAction("paste", u"x", 0, 0, s.context()); }, "shix"},
      {"deactivation", [](QKInputSession& s, const auto& c) { s.deactivate(c); }, "shi"},
  };
  // With nothing composed, none of the grid's keys is the grid's any more: the application gets them.
  const KeyEvent keys[] = {special(key_code::space),  special(key_code::returnKey), ch(u'2'),
                           special(key_code::right),  special(key_code::down),      special(key_code::pageDown),
                           special(key_code::pageUp), special(key_code::escape)};
  for (const Commit& commit : commits) {
    for (const KeyEvent& key : keys) {
      SCOPED_TRACE(std::string(commit.name) + ", then key code " + std::to_string(key.keyCode) + " " +
                   u8(key.characters));
      const auto session = makeSession();
      const auto client = makeClient();
      type(*session, client, "shi");
      session->expand();
      ASSERT_TRUE(session->expanded());
      commit.run(*session, client);
      EXPECT_EQ(u8(client->text()), commit.text);
      EXPECT_EQ(input(*session), "");
      EXPECT_FALSE(session->expanded());
      EXPECT_FALSE(session->handleEvent(key, client));
      EXPECT_EQ(u8(client->text()), commit.text);
      EXPECT_EQ(client->markedRange().location, platform::imk::kNotFound);
    }
  }
}

// ---- recovery ----

TEST_F(SessionTest, EngineFailureAbandonsTheComposition) {
  const auto session = makeSession();
  const auto client = makeClient();
  // The engine refuses keys it has no use for while composing ("Invalid key"): the
  // composition is abandoned and the application gets the key.
  for (const KeyEvent& refused : {special(key_code::tab), ch(u'\u00e9')}) {
    type(*session, client, "ni");
    ASSERT_EQ(u8(client->markedText()), "ni");
    EXPECT_FALSE(session->handleEvent(refused, client));
    EXPECT_EQ(client->markedRange().location, platform::imk::kNotFound);
    EXPECT_EQ(client->text(), u"");
    EXPECT_EQ(input(*session), "");
  }
  // Typing goes on from the clean state.
  EXPECT_EQ(type(*session, client, "ni"), (std::vector<bool>{true, true}));
}

TEST_F(SessionTest, WrongTypedEnglishCandidatesPreferenceRecovers) {
  writePreferences(json{{"englishCandidates", "yes"}});
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  session->sceneCommand("mode");
  EXPECT_FALSE(session->handleEvent(ch(u'a'), client));
  EXPECT_EQ(session->pulse(), 0u);
  // Chinese typing does not read it.
  session->sceneCommand("mode");
  EXPECT_TRUE(session->handleEvent(ch(u'a'), client));
}

TEST_F(SessionTest, SecureInputClearsAndTypesNothing) {
  const auto session = makeSession();
  const auto client = makeClient();
  type(*session, client, "ni");
  setSecureInput(true);
  EXPECT_FALSE(session->handleEvent(ch(u'h'), client));
  EXPECT_EQ(client->markedRange().location, platform::imk::kNotFound);
  EXPECT_EQ(input(*session), "");
  EXPECT_EQ(session->pulse(), 2u);
  session->handleEvent(flagsChanged(modifier::shift, 1), client);
  EXPECT_FALSE(session->shiftPending());
  setSecureInput(false);
}

TEST_F(SessionTest, SecureInputAbandonsOnlyTheSessionsOwnMarkedText) {
  // A key under secure input from a client another session composes in leaves that composition
  // and its marked text alone.
  const auto a = makeSession();
  const auto b = makeSession();
  const auto first = makeClient();
  const auto second = makeClient();
  type(*a, first, "ni");
  setSecureInput(true);
  EXPECT_FALSE(b->handleEvent(ch(u'h'), first));
  setSecureInput(false);
  EXPECT_EQ(input(*a), "ni");
  EXPECT_EQ(u8(first->markedText()), "ni");
  EXPECT_EQ(type(*a, first, "h"), (std::vector<bool>{true}));
  EXPECT_EQ(u8(first->markedText()), "ni h");

  // The session's own composition goes, from the client it shows in, when the key comes from another.
  second->setMarkedText(u"x", Range{1, 0}, platform::imk::kNoRange);
  setSecureInput(true);
  EXPECT_FALSE(a->handleEvent(ch(u'h'), second));
  setSecureInput(false);
  EXPECT_EQ(input(*a), "");
  EXPECT_EQ(first->markedRange().location, platform::imk::kNotFound);
  EXPECT_EQ(first->text(), u"");
  EXPECT_EQ(u8(second->markedText()), "x") << "not this session's";
}

TEST_F(SessionTest, AKeyFromANewClientCommitsToTheOldOne) {
  const auto session = makeSession();
  const auto first = makeClient();
  const auto second = makeClient();
  type(*session, first, "nihao");
  const std::uint64_t context = session->context();
  EXPECT_TRUE(session->handleEvent(ch(u'w'), second));
  EXPECT_EQ(u8(first->text()), "nihao");
  EXPECT_EQ(first->markedRange().location, platform::imk::kNotFound);
  EXPECT_EQ(u8(second->markedText()), "w");
  EXPECT_EQ(session->client(), second);
  EXPECT_EQ(session->context(), context + 1);
}

TEST_F(SessionTest, AKeyReactivatesASessionThatIsNotActive) {
  const auto a = makeSession();
  const auto b = makeSession();
  const auto clientA = makeClient();
  const auto clientB = makeClient();
  a->activate(clientA);
  b->activate(clientB);
  EXPECT_EQ(activeSession(), b);
  EXPECT_TRUE(a->handleEvent(ch(u'n'), clientA));
  EXPECT_EQ(activeSession(), a);
  EXPECT_EQ(b->client(), nullptr);
}

}  // namespace
}  // namespace orvane::testing
