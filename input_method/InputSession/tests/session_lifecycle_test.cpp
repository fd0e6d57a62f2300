// The session's lifecycle and engine dialogue on the real engine: preferences, several sessions
// on one engine, learning, activation, commit and delivery.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "session_fixture.h"
#include "test_files.h"

namespace orvane::testing {
namespace {

// ---- preferences ----

// A JSON object of exactly `size` bytes that asks for English mode.
std::string paddedEnglishPreferences(std::size_t size) {
  const std::string head = R"({"defaultMode":"english","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(SessionTest, PreferencesUpToTheCapAreRead) {
  struct Case {
    std::size_t size;
    bool english;
  };
  for (const Case c : {Case{16383, true}, Case{16384, false}}) {
    SCOPED_TRACE(c.size);
    writePreferences(paddedEnglishPreferences(c.size));
    const auto session = makeSession();
    EXPECT_EQ(session->chinese(), !c.english);
    EXPECT_EQ(session->preferences().contains("pad"), c.english);
  }
}

TEST_F(SessionTest, OversizedPreferencesKeepTheLastGoodOnes) {
  writePreferences(json{{"statusBar", false}, {"candidateCount", 7}});
  const auto session = makeSession();
  writePreferences(paddedEnglishPreferences(16384));
  session->settings();
  EXPECT_EQ(session->preferences(), (json{{"statusBar", false}, {"candidateCount", 7}}));
  EXPECT_EQ(engine().candidateCount(), 7);
}

TEST_F(SessionTest, InvalidPreferencesFiles) {
  struct Case {
    const char* name;
    std::string text;
    json expected;  // preferences after a first read
    bool chinese;
  };
  const Case cases[] = {
      {"array", "[1,2]", json::object(), true},
      {"number", "42", json::object(), true},
      {"not json", "{defaultMode: english}", json::object(), true},
      {"empty", "", json::object(), true},
      {"rejected count", R"({"candidateCount":6,"defaultMode":"english"})", json::object(), true},
      {"rejected type", R"({"shiftSwitch":"no","defaultMode":"english"})", json::object(), true},
      {"valid", R"({"defaultMode":"english"})", json{{"defaultMode", "english"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePreferences(c.text);
    const auto session = makeSession();
    EXPECT_EQ(session->preferences(), c.expected);
    EXPECT_EQ(session->chinese(), c.chinese);
  }
}

TEST_F(SessionTest, PreferencesThatAreNotRegularFilesNeverStall) {
  // A FIFO with no writer and a link to an endless device: neither may block or be read.
  ASSERT_EQ(::mkfifo(preferencesPath_.c_str(), 0600), 0);
  const auto session = makeSession();
  EXPECT_TRUE(session->chinese());
  EXPECT_EQ(session->preferences(), json::object());
  fs::remove(preferencesPath_);
  fs::create_symlink("/dev/zero", preferencesPath_);
  session->settings();
  EXPECT_EQ(session->preferences(), json::object());
}

TEST_F(SessionTest, DefaultModeAppliesOncePerSession) {
  const auto first = makeSession();
  EXPECT_TRUE(first->chinese());
  writePreferences(json{{"defaultMode", "english"}});
  first->settings();
  EXPECT_TRUE(first->chinese());
  EXPECT_FALSE(makeSession()->chinese());
}

TEST_F(SessionTest, WrongTypedDisplayPreferencesCountAsDefaults) {
  writePreferences(json{{"theme", 3}, {"orientation", true}, {"fontSize", "20"}});
  const auto session = makeSession();
  EXPECT_EQ(session->theme(), "system");
  EXPECT_EQ(session->orientation(), "horizontal");
  EXPECT_EQ(session->fontSize(), 18);
  // Chinese typing still works with those values in the file.
  const auto client = makeClient();
  EXPECT_TRUE(type(*session, client, "ni")[1]);

  struct Case {
    json value;
    int size;
  };
  for (const Case& c : {Case{16, 16}, Case{24, 24}, Case{15, 18}, Case{25, 18}, Case{20.0, 18}}) {
    writePreferences(json{{"fontSize", c.value}, {"theme", "dark"}, {"orientation", "vertical"}});
    session->settings();
    EXPECT_EQ(session->fontSize(), c.size) << c.value;
    EXPECT_EQ(session->theme(), "dark");
    EXPECT_EQ(session->orientation(), "vertical");
  }
}

TEST_F(SessionTest, PreferencesRewrittenInPlaceAreReadAgain) {
  // The same file and the same size each time: only its times tell the new content from the old.
  const auto rewrite = [this](int fontSize) {
    std::ofstream(preferencesPath_, std::ios::trunc) << json{{"fontSize", fontSize}}.dump();
  };
  rewrite(16);
  const auto session = makeSession();
  ASSERT_EQ(session->fontSize(), 16);
  // Once the clock has passed the file's times, a read of it is remembered.
  ASSERT_TRUE(nivola::testing::waitUntilClockPasses(preferencesPath_));
  session->settings();
  session->settings();
  EXPECT_EQ(session->fontSize(), 16);
  rewrite(24);
  session->settings();
  EXPECT_EQ(session->fontSize(), 24);
  // A second rewrite within the same clock tick as the read before it.
  rewrite(20);
  session->settings();
  EXPECT_EQ(session->fontSize(), 20);
  const auto client = makeClient();
  rewrite(22);
  type(*session, client, "n");
  EXPECT_EQ(session->fontSize(), 22);
}

// On a file system that stamps from a coarse clock (or in whole seconds), a rewrite soon after a
// read can leave the file's identity, size and times as they were: a read of times that young is
// not remembered by them.
TEST_F(SessionTest, PreferencesRewrittenWithinOneTickOfTheReadAreReadAgain) {
  const nivola::testing::RamFolder ram;
  if (!ram.mounted()) GTEST_SKIP() << "mounting a ramfs takes root";
  preferencesPath_ = (ram.path() / "preferences.json").string();
  const std::string before = json{{"fontSize", 16}}.dump();
  const std::string after = json{{"fontSize", 24}}.dump();
  writePreferences(before);
  const auto session = makeSession();
  const bool withinOneTick = nivola::testing::rewriteWithinOneTick(preferencesPath_, before, after, [&] {
    session->settings();
    EXPECT_EQ(session->fontSize(), 16);
  });
  if (!withinOneTick) GTEST_SKIP() << "this kernel stamps ramfs files finely";
  session->settings();
  EXPECT_EQ(session->fontSize(), 24);
}

// ---- several sessions on one engine ----

TEST_F(SessionTest, TwoSessionsKeepTheirOwnRevisionsAndCompositions) {
  const auto a = makeSession();
  const auto b = makeSession();
  const auto clientA = makeClient();
  const auto clientB = makeClient();
  ASSERT_NE(a->session(), b->session());
  const std::uint64_t engineSession = engine().session().id();
  const std::uint64_t engineRevision = engine().revision();

  type(*a, clientA, "ni");
  b->activate(clientB);
  const std::uint64_t revisionA = a->revision();
  const std::uint64_t revisionB = b->revision();
  // b's requests carry and move only b's revision (a stale one would fail the key).
  EXPECT_EQ(type(*b, clientB, "wo"), (std::vector<bool>{true, true}));
  EXPECT_EQ(a->revision(), revisionA);
  EXPECT_EQ(b->revision(), revisionB + 2);
  EXPECT_EQ(input(*b), "wo");
  // a was deactivated by b's activation: its composition went to its client as raw input.
  EXPECT_EQ(u8(clientA->text()), "ni");
  type(*a, clientA, "hao");
  EXPECT_EQ(input(*a), "hao");
  EXPECT_EQ(engine().session().id(), engineSession);
  EXPECT_EQ(engine().revision(), engineRevision);
  EXPECT_EQ(u8(clientB->text()), "wo");
}

TEST_F(SessionTest, AFailedRequestRestoresTheEngineAndKeepsTheRevision) {
  const auto a = makeSession();
  const auto client = makeClient();
  type(*a, client, "ni");
  const std::uint64_t revision = a->revision();
  engine().configure({{"punctuation", "chinese"}});
  const std::uint64_t engineSession = engine().session().id();
  const std::uint64_t engineRevision = engine().revision();
  a->sceneCommand("punctuation");  // the session's own choice: English punctuation
  ASSERT_EQ(a->punctuation(), 0);
  EXPECT_THROW(a->request({{"method", "key"}, {"key", 'a'}, {"revision", revision + 5}}), std::exception);
  EXPECT_EQ(a->revision(), revision);
  EXPECT_EQ(engine().session().id(), engineSession);
  EXPECT_EQ(engine().revision(), engineRevision);
  EXPECT_TRUE(engine().chinesePunctuation());
  // The session goes on with its own revision.
  EXPECT_NO_THROW(a->request({{"method", "key"}, {"key", 'h'}, {"revision", revision}}));
  EXPECT_EQ(a->revision(), revision + 1);
}

TEST_F(SessionTest, ThePunctuationChoiceIsLentForOneRequest) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  session->sceneCommand("punctuation");  // preference chinese -> English punctuation
  type(*session, client, "nihao,");
  EXPECT_EQ(u8(client->text()), "你好,");
  EXPECT_TRUE(engine().chinesePunctuation());
  session->sceneCommand("punctuation");
  type(*session, client, "nihao,");
  EXPECT_EQ(u8(client->text()), "你好,你好，");
}

// ---- learning ----

TEST_F(SessionTest, IncognitoFollowsLearningAtTheRightMoment) {
  const auto session = makeSession();
  const auto client = makeClient();
  auto incognito = [&] { return rime_get_api()->get_option(session->session(), "incognito_mode") != False; };
  type(*session, client, "n");
  EXPECT_TRUE(incognito());
  // Learning switched on while composing: still incognito until nothing is composed.
  writePreferences(json{{"systemLearning", true}});
  type(*session, client, "i");
  EXPECT_TRUE(incognito());
  session->handleEvent(special(key_code::returnKey), client);
  EXPECT_TRUE(incognito());
  type(*session, client, "h");
  EXPECT_FALSE(incognito());
  // Switched off: incognito at the next request, composing or not.
  writePreferences(json{{"systemLearning", false}});
  type(*session, client, "a");
  EXPECT_TRUE(incognito());
}

// ---- activation ----

TEST_F(SessionTest, ActivationContextsCountUpFromANonZeroSeed) {
  const std::uint64_t seed = contextSerial();
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  const std::uint64_t first = session->context();
  EXPECT_EQ(first, seed + 1);
  session->activate(client);
  EXPECT_EQ(session->context(), first + 1);
  EXPECT_NE(first, 0u);
  // The seed is a non-zero multiple of 2^20 below 2^48; every context so far is counted from it.
  const std::uint64_t base = (first >> 20) << 20;
  EXPECT_NE(base, 0u);
  EXPECT_LT(first, std::uint64_t{1} << 48);
}

TEST_F(SessionTest, ActivatingAnotherSessionDeactivatesTheFirst) {
  const auto a = makeSession();
  const auto b = makeSession();
  const auto clientA = makeClient();
  const auto clientB = makeClient();
  type(*a, clientA, "nihao");
  EXPECT_EQ(activeSession(), a);
  b->activate(clientB);
  EXPECT_EQ(activeSession(), b);
  EXPECT_EQ(a->client(), nullptr);
  EXPECT_EQ(u8(clientA->text()), "nihao");
  EXPECT_EQ(clientA->markedRange().location, platform::imk::kNotFound);
  b->deactivate(clientB);
  EXPECT_EQ(activeSession(), nullptr);
}

TEST_F(SessionTest, CommitCountRestartsAtActivationAndIsCapped) {
  const auto session = makeSession();
  const auto client = makeClient();
  session->activate(client);
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "中";
  QKInputSessionTestPeer::setView(*session, json{{"commit", seventy}, {"preedit", ""}});
  session->deliver(client);
  EXPECT_EQ(session->commitCount(), 64u);
  QKInputSessionTestPeer::setView(*session, json{{"commit", "\xF0\x9F\x98\x80"}, {"preedit", ""}});
  session->deliver(client);
  EXPECT_EQ(session->commitCount(), 65u);
  // Another client, secure input, or a session that is not the active one: not counted.
  const auto other = makeClient();
  session->deliver(other);
  QKInputSessionTestPeer::setView(*session, json{{"commit", "ab"}});
  session->deliver(other);
  setSecureInput(true);
  session->deliver(client);
  setSecureInput(false);
  EXPECT_EQ(session->commitCount(), 65u);
  session->activate(client);
  EXPECT_EQ(session->commitCount(), 0u);
}

// ---- delivery ----

TEST_F(SessionTest, DeliverAppliesFullWidthAndClampsTheCaret) {
  struct Case {
    const char* name;
    json view;
    bool fullWidth;
    std::string text;        // client text after delivery
    std::string marked;      // marked text
    std::int64_t selection;  // caret in the buffer
  };
  const Case cases[] = {
      {"full width commit", json{{"commit", "a b"}}, true, "ａ\u3000ｂ", "", 3},
      {"half width commit", json{{"commit", "a b"}}, false, "a b", "", 3},
      {"non-ASCII kept", json{{"commit", "中~é"}}, true, "中～é", "", 3},
      {"caret past the end", json{{"preedit", "ni hao"}, {"caret", 99}}, false, "ni hao", "ni hao", 6},
      // As the engine's replies carry it: an unsigned number.
      {"unsigned caret past the end", json{{"preedit", "ni hao"}, {"caret", 99u}}, false, "ni hao", "ni hao", 6},
      {"caret inside", json{{"preedit", "ni hao"}, {"caret", 2}}, false, "ni hao", "ni hao", 2},
      {"caret absent", json{{"preedit", "你好"}}, false, "你好", "你好", 2},
      // A caret that is no whole number from 0 up counts as none: the end of the preedit.
      {"caret negative", json{{"preedit", "ab"}, {"caret", -3}}, false, "ab", "ab", 2},
      {"caret fractional", json{{"preedit", "ab"}, {"caret", 1.5}}, false, "ab", "ab", 2},
      {"caret as text", json{{"preedit", "ab"}, {"caret", "1"}}, false, "ab", "ab", 2},
      {"caret written 1.0", json{{"preedit", "ab"}, {"caret", 1.0}}, false, "ab", "ab", 1},
      {"invalid UTF-8 commit", json{{"commit", "\xC3\x28"}, {"preedit", "x"}}, true, "x", "x", 1},
      {"invalid UTF-8 preedit", json{{"preedit", "\xFF"}}, false, "", "", 0},
      {"preedit after commit", json{{"commit", "你"}, {"preedit", "hao"}, {"caret", 1}}, false, "你hao", "hao", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = makeSession();
    const auto client = makeClient();
    session->activate(client);
    if (c.fullWidth) session->sceneCommand("width");
    QKInputSessionTestPeer::setView(*session, c.view);
    client->clearCalls();
    session->deliver(client);
    EXPECT_EQ(u8(client->text()), c.text);
    EXPECT_EQ(u8(client->markedText()), c.marked);
    EXPECT_EQ(client->selection().location, c.selection);
    // Clamped by the session, not left to the client: the caret it hands over lies in the preedit.
    const auto marks = std::find_if(client->calls().rbegin(), client->calls().rend(), [](const auto& call) {
      return call.selector == "setMarkedText:selectionRange:replacementRange:";
    });
    ASSERT_NE(marks, client->calls().rend());
    const auto preeditStart = static_cast<std::int64_t>(u16(c.text).size() - u16(c.marked).size());
    EXPECT_EQ(marks->arguments,
              c.marked + " {" + std::to_string(c.selection - preeditStart) + ",0} {NSNotFound,NSNotFound}");
  }
}

TEST_F(SessionTest, FullWidthMapping) {
  EXPECT_EQ(fullWidth(u" !~}\x1f\x7f中"), u"\u3000\uFF01\uFF5E\uFF5D\x1f\x7f中");
}

TEST_F(SessionTest, CommitSendsReturnAndClearAbandons) {
  const auto session = makeSession();
  const auto client = makeClient();
  type(*session, client, "nihao");
  EXPECT_EQ(u8(client->markedText()), "ni hao");
  session->commit(client);
  EXPECT_EQ(u8(client->text()), "nihao");
  EXPECT_EQ(input(*session), "");

  type(*session, client, "wo");
  session->clear(client);
  EXPECT_EQ(u8(client->text()), "nihao");
  EXPECT_EQ(client->markedRange().location, platform::imk::kNotFound);
  EXPECT_EQ(input(*session), "");
  // Nothing composed: commit asks nothing of the engine.
  const std::uint64_t revision = session->revision();
  session->commit(client);
  EXPECT_EQ(session->revision(), revision);
  session->commit(nullptr);
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

// Records what the session asks of its candidate window.
class RecordingWindow : public QKCandidateWindow {
 public:
  void show(const QKInputSession& session, const Client&) override {
    shown.push_back(session.view().value("input", std::string()));
  }
  void orderOut() override { ++orderedOut; }
  std::vector<std::string> shown;
  int orderedOut = 0;
};

TEST_F(SessionTest, TheCandidateWindowShowsOnlyWhileComposingForTheActiveSession) {
  const auto session = makeSession();
  const auto window = std::make_shared<RecordingWindow>();
  session->setCandidateWindow(window);
  const auto client = makeClient();
  type(*session, client, "ni");
  EXPECT_EQ(window->shown, (std::vector<std::string>{"n", "ni"}));
  const int hidden = window->orderedOut;
  session->handleEvent(special(key_code::space), client);  // commits: nothing composed
  EXPECT_EQ(window->shown.size(), 2u);
  EXPECT_GT(window->orderedOut, hidden);

  type(*session, client, "wo");
  setSecureInput(true);
  session->showPanel(client);
  setSecureInput(false);
  EXPECT_EQ(window->shown.size(), 4u);
  session->showPanel(nullptr);
  EXPECT_EQ(window->shown.size(), 4u);
  session->showPanel(client);
  EXPECT_EQ(window->shown.size(), 5u);
  session->deactivate(client);
  session->showPanel(client);
  EXPECT_EQ(window->shown.size(), 5u);
}

TEST_F(SessionTest, WithoutPanelsTheWindowIsNeverAskedButTheGridIsStillFetched) {
  const auto session = makeSession(false);
  const auto window = std::make_shared<RecordingWindow>();
  session->setCandidateWindow(window);
  const auto client = makeClient();
  type(*session, client, "shi");
  session->expand();
  EXPECT_EQ(session->expandedCount(), 15);
  EXPECT_TRUE(window->shown.empty());
  EXPECT_EQ(window->orderedOut, 0);
}

}  // namespace
}  // namespace orvane::testing
