// Requests, revision check, snapshot and range replies, driven on the real engine data.

#include <string>
#include <vector>

#include "../src/engine_internal.h"
#include "base/keysyms.h"
#include "engine_protocol_fixture.h"

namespace orvane::testing {
namespace {

TEST_F(EngineTest, PingAnswersWithoutTouchingTheComposition) {
  const auto before = engine().revision();
  const json reply = call({{"method", "ping"}, {"id", 3}});
  EXPECT_EQ(reply, (json{{"protocol", 1}, {"schema", "orvane"}, {"version", rime()->get_version()}}));
  EXPECT_EQ(reply.at("version"), "1.8.5");
  EXPECT_EQ(engine().revision(), before);
}

TEST_F(EngineTest, OnlyPingSkipsThePreferences) {
  engine().configure({{"candidateCount", 9}});  // stored, not yet applied
  call({{"method", "ping"}});
  EXPECT_EQ(schema(), "orvane");
  const auto revision = engine().revision();
  call({{"method", "candidate-range"}, {"revision", revision}, {"offset", 0}});
  EXPECT_EQ(schema(), "orvane_9") << "the range query applies them first, like every other method";
  EXPECT_EQ(engine().revision(), revision);
}

TEST_F(EngineTest, ComposeOffersTheWordAndSelectingCommitsIt) {
  const json composed = compose("nihao");
  EXPECT_TRUE(composed.at("handled"));
  EXPECT_EQ(composed.at("input"), "nihao");
  EXPECT_EQ(composed.at("inputCaret"), 5);
  ASSERT_FALSE(composed.at("candidates").empty());
  EXPECT_EQ(composed.at("candidates")[0], (json{{"index", 0}, {"text", "你好"}, {"comment", ""}}));
  EXPECT_EQ(composed.at("commit"), "");
  EXPECT_EQ(composed.at("pageSize"), 5);
  EXPECT_EQ(composed.at("page"), 0);
  EXPECT_EQ(composed.at("highlightedIndex"), 0);
  EXPECT_FALSE(composed.at("preedit").get<std::string>().empty());
  EXPECT_TRUE(composed.contains("caret"));
  EXPECT_LE(composed.at("candidates").size(), 5u);

  const json selected = call({{"method", "select"}, {"revision", composed.at("revision")}, {"index", 0}});
  EXPECT_TRUE(selected.at("handled"));
  EXPECT_EQ(selected.at("commit"), "你好");
  EXPECT_EQ(selected.at("input"), "");
  EXPECT_EQ(selected.at("candidates"), json::array());
  EXPECT_EQ(selected.at("revision"), composed.at("revision").get<std::uint64_t>() + 1);
}

TEST_F(EngineTest, SnapshotKeysAndEmptyState) {
  const json reply = call({{"method", "clear"}});
  for (const char* k : {"revision", "input", "inputCaret", "learningEnabled", "preedit", "candidates", "commit", "page",
                        "pageSize", "isLastPage", "highlightedIndex", "handled"}) {
    EXPECT_TRUE(reply.contains(k)) << k;
  }
  EXPECT_EQ(reply.at("input"), "");
  EXPECT_EQ(reply.at("preedit"), "");
  EXPECT_EQ(reply.at("pageSize"), 5);
  EXPECT_TRUE(reply.at("isLastPage"));
  EXPECT_FALSE(reply.at("learningEnabled"));
}

TEST_F(EngineTest, SnapshotWithoutAContextKeepsTheDefaultsAndHasNoCaret) {
  // librime gives no context for a session it does not know.
  const json reply = detail::snapshot({rime(), session() + 1000, 0}, 7);
  EXPECT_EQ(reply.at("revision"), 7);
  EXPECT_FALSE(reply.contains("caret"));
  EXPECT_EQ(reply.at("page"), 0);
  EXPECT_EQ(reply.at("pageSize"), 5);
  EXPECT_TRUE(reply.at("isLastPage"));
  EXPECT_EQ(reply.at("highlightedIndex"), 0);
  EXPECT_EQ(reply.at("candidates"), json::array());
  EXPECT_EQ(reply.at("preedit"), "");
  EXPECT_EQ(reply.at("commit"), "");
}

TEST_F(EngineTest, CaretIsCountedInUtf16UnitsOfThePreedit) {
  compose("nihao");
  const auto all = allCandidates();
  std::size_t single = 0;
  while (single < all.size() && all[single] != "你") ++single;
  ASSERT_LT(single, all.size());
  // Taking the first character alone leaves "hao" to compose after a Chinese character.
  const json reply = call({{"method", "select-absolute"}, {"revision", engine().revision()}, {"index", single}});
  ASSERT_EQ(reply.at("input"), "nihao");
  const std::string preedit = reply.at("preedit");
  ASSERT_EQ(preedit.rfind("你", 0), 0u) << preedit;

  RimeContext context{};
  RIME_STRUCT_INIT(RimeContext, context);
  ASSERT_TRUE(rime()->get_context(session(), &context));
  const auto cursor = static_cast<std::size_t>(context.composition.cursor_pos);
  rime()->free_context(&context);
  ASSERT_GE(cursor, 3u);
  std::size_t units = 0;
  for (std::size_t i = 0; i < cursor; ++i) units += (static_cast<unsigned char>(preedit[i]) & 0xc0) != 0x80;
  EXPECT_EQ(reply.at("caret"), units);
  EXPECT_LT(units, cursor) << "bytes and UTF-16 units differ after a Chinese character";
}

TEST_F(EngineTest, RevisionCheck) {
  const auto n = engine().revision();
  EXPECT_EQ(engine().snapshot().at("revision"), n + 1);
  compose("nihao");  // n + 2
  const auto current = engine().revision();
  EXPECT_EQ(current, n + 2);
  EXPECT_EQ(errorOf({{"method", "select"}, {"revision", current - 1}, {"index", 0}}), "STALE_COMPOSITION");
  EXPECT_EQ(engine().revision(), current) << "a failed request leaves the revision alone";
  EXPECT_EQ(errorOf({{"method", "page"}, {"revision", current + 1}}), "STALE_COMPOSITION");
  EXPECT_EQ(errorOf({{"method", "candidate-range"}, {"revision", 0}, {"offset", 0}}), "STALE_COMPOSITION");
  EXPECT_EQ(errorOf({{"method", "key"}, {"revision", current - 1}, {"key", 'a'}}), "STALE_COMPOSITION");
  EXPECT_EQ(rawInput(), "nihao") << "a stale key is refused before it reaches the engine";
  EXPECT_EQ(errorOf({{"method", "english-key"}, {"revision", current + 5}, {"key", 'a'}}), "STALE_COMPOSITION");

  // A fraction is dropped; a boolean is not a revision; "select" and "page" need one.
  EXPECT_EQ(errorOf({{"method", "page"}, {"revision", static_cast<double>(current) + 0.7}}), "");
  const auto after = engine().revision();
  EXPECT_TRUE(failsWithJsonError({{"method", "page"}, {"revision", true}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "page"}, {"revision", std::to_string(after)}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "select"}, {"index", 0}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "page"}}));
  EXPECT_EQ(engine().revision(), after);

  // "key" without a revision is accepted whatever the current one is.
  EXPECT_TRUE(key('i').at("handled"));
  EXPECT_EQ(rawInput(), "nihaoi");
  const json selected = call({{"method", "select"}, {"revision", engine().revision()}, {"index", 0}});
  EXPECT_TRUE(selected.at("handled"));
}

TEST_F(EngineTest, RevisionIsComparedInAll64Bits) {
  constexpr std::uint64_t kAbove32 = (std::uint64_t{1} << 32) + 1;
  const struct {
    std::uint64_t held;
    json sent;
    const char* error;
  } cases[] = {
      {kAbove32, 1, "STALE_COMPOSITION"},
      {1, kAbove32, "STALE_COMPOSITION"},
      {kAbove32, kAbove32, ""},
      {~std::uint64_t{0}, -1, ""},  // -1 read as unsigned
      {~std::uint64_t{0}, 1.5e19, "STALE_COMPOSITION"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      detail::checkRevision({rime(), session(), c.held}, {{"revision", c.sent}}, true);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.held << " against " << c.sent;
  }
  // A request compares against the revision of the session it acts on.
  compose("ni");
  EXPECT_EQ(errorOf({{"method", "page"}, {"revision", engine().revision() + (std::uint64_t{1} << 32)}}),
            "STALE_COMPOSITION");
  EXPECT_EQ(errorOf({{"method", "page"}, {"revision", engine().revision()}}), "");
}

TEST_F(EngineTest, IntegerParametersDropFractionsAndTakeBooleans) {
  struct Case {
    const char* method;
    json index;
    std::size_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"select", true, 1}, {"select", 2.9, 2}, {"select-absolute", 7.5, 7}, {"select-absolute", false, 0}}) {
    compose("shi");
    const auto all = allCandidates();  // selections are learned, so the order may change
    ASSERT_GT(all.size(), 9u);
    const json reply = call({{"method", c.method}, {"revision", engine().revision()}, {"index", c.index}});
    EXPECT_EQ(reply.at("commit"), all[c.expected]) << c.method << " " << c.index;
  }
  compose("shi");
  EXPECT_EQ(call({{"method", "candidate-range"}, {"revision", engine().revision()}, {"offset", true}}).at("offset"), 1);
  EXPECT_EQ(call({{"method", "compose"}, {"input", "xi'an"}, {"caret", true}}).at("inputCaret"), 1);
  EXPECT_EQ(call({{"method", "compose"}, {"input", "xi'an"}, {"caret", 3.99}}).at("inputCaret"), 3);
}

TEST_F(EngineTest, RequestShapeErrors) {
  EXPECT_EQ(errorOf({{"method", "shout"}}), "Unsupported input method command");
  EXPECT_TRUE(failsWithJsonError(json::object()));
  EXPECT_TRUE(failsWithJsonError(json::array({1, 2})));
  EXPECT_TRUE(failsWithJsonError({{"method", 4}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "key"}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "key"}, {"key", "a"}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "compose"}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "compose"}, {"input", 5}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "learning"}, {"enabled", 1}}));
  compose("ni");
  EXPECT_TRUE(failsWithJsonError({{"method", "page"}, {"revision", engine().revision()}, {"backward", "yes"}}));
}

TEST_F(EngineTest, UnknownMethodFailsAfterThePreferencesWereApplied) {
  englishKey('h');
  englishKey(nivola::keysym::kEscape);  // Escape: nothing composed, still on the English schema
  EXPECT_EQ(schema(), "orvane_english_words");
  EXPECT_EQ(errorOf({{"method", "nothing"}}), "Unsupported input method command");
  EXPECT_EQ(schema(), "orvane");
}

TEST_F(EngineTest, ComposeWithApostropheAndCaret) {
  const json reply = call({{"method", "compose"}, {"input", "xi'an"}, {"caret", 2}});
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("input"), "xi'an");
  EXPECT_EQ(reply.at("inputCaret"), 2);
  EXPECT_EQ(rime()->get_caret_pos(session()), 2u);
}

TEST_F(EngineTest, ComposeRefusesBadInputBeforeChangingAnything) {
  compose("nihao");
  const auto revision = engine().revision();
  for (const std::string& bad :
       std::vector<std::string>{"Nihao", "ni hao", "ni1", "n\xc3\xa9", std::string(129, 'a')}) {
    EXPECT_EQ(errorOf({{"method", "compose"}, {"input", bad}}), "Invalid pinyin input") << bad;
  }
  EXPECT_EQ(rawInput(), "nihao");
  EXPECT_EQ(engine().revision(), revision);

  // Exactly 128 bytes is accepted.
  EXPECT_EQ(errorOf({{"method", "compose"}, {"input", std::string(128, 'a')}}), "");
  EXPECT_EQ(rawInput().size(), 128u);
  // The empty input clears.
  EXPECT_EQ(compose("").at("input"), "");
}

TEST_F(EngineTest, ComposeCaretBeyondTheInputFailsButKeepsTheNewComposition) {
  compose("ni");
  const auto revision = engine().revision();
  EXPECT_EQ(errorOf({{"method", "compose"}, {"input", "hao"}, {"caret", 4}}), "Invalid input caret");
  EXPECT_EQ(rawInput(), "hao");
  EXPECT_EQ(engine().revision(), revision);
  EXPECT_EQ(errorOf({{"method", "compose"}, {"input", "hao"}, {"caret", -1}}), "Invalid input caret");
  EXPECT_EQ(call({{"method", "compose"}, {"input", "hao"}, {"caret", 3}}).at("inputCaret"), 3);
  EXPECT_EQ(call({{"method", "compose"}, {"input", "hao"}, {"caret", 0}}).at("inputCaret"), 0);
}

TEST_F(EngineTest, SelectOnTheCurrentPageAndAbsolute) {
  json reply = compose("shi");
  const auto all = allCandidates();
  ASSERT_GT(all.size(), 20u);

  reply = call({{"method", "select"}, {"revision", reply.at("revision")}, {"index", 2}});
  EXPECT_EQ(reply.at("commit"), all[2]);

  reply = compose("shi");
  reply = call({{"method", "page"}, {"revision", reply.at("revision")}});
  EXPECT_EQ(reply.at("page"), 1);
  reply = call({{"method", "select"}, {"revision", reply.at("revision")}, {"index", 1}});
  EXPECT_EQ(reply.at("commit"), all[6]) << "the index counts from the current page";

  reply = compose("shi");
  reply = call({{"method", "select-absolute"}, {"revision", reply.at("revision")}, {"index", 13}});
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("commit"), all[13]);

  // The page index reaches 8 with pages of 9.
  call({{"method", "configure"}, {"candidateCount", 9}});
  for (const int index : {7, 8}) {
    reply = compose("shi");
    ASSERT_EQ(reply.at("pageSize"), 9);
    const auto list = allCandidates();
    reply = call({{"method", "select"}, {"revision", reply.at("revision")}, {"index", index}});
    EXPECT_EQ(reply.at("commit"), list[index]) << index;
  }
}

TEST_F(EngineTest, SelectRefusals) {
  struct Case {
    const char* method;
    json index;
  };
  const std::vector<Case> cases = {
      {"select", 9},
      {"select", -1},
      {"select", 5},  // 5 is past a page of 5, though below 9
      {"select-absolute", 4097},
      {"select-absolute", -1},
  };
  for (const auto& c : cases) {
    compose("shi");
    EXPECT_EQ(errorOf({{"method", c.method}, {"revision", engine().revision()}, {"index", c.index}}),
              "Invalid candidate")
        << c.method << " " << c.index;
    EXPECT_EQ(rawInput(), "shi") << "a refused selection leaves the composition";
  }
  // Nothing composed on the pinyin schema: no literal to fall back on.
  call({{"method", "clear"}});
  EXPECT_EQ(errorOf({{"method", "select"}, {"revision", engine().revision()}, {"index", 0}}), "Invalid candidate");
  // Past the end of the list but within the accepted range.
  compose("nihao");
  EXPECT_EQ(errorOf({{"method", "select-absolute"}, {"revision", engine().revision()}, {"index", 4096}}),
            "Invalid candidate");
}

TEST_F(EngineTest, PagingForwardAndBack) {
  json reply = compose("shi");
  EXPECT_FALSE(reply.at("isLastPage"));
  reply = call({{"method", "page"}, {"revision", reply.at("revision")}});
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("page"), 1);
  reply = call({{"method", "page"}, {"revision", reply.at("revision")}, {"backward", true}});
  EXPECT_EQ(reply.at("page"), 0);
  // On the first page there is nothing behind, still handled.
  reply = call({{"method", "page"}, {"revision", reply.at("revision")}, {"backward", true}});
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("page"), 0);
  // Nothing composed: the engine declines the key, the request is still handled.
  call({{"method", "clear"}});
  EXPECT_TRUE(call({{"method", "page"}, {"revision", engine().revision()}}).at("handled"));
}

TEST_F(EngineTest, ClearAndLearning) {
  compose("nihao");
  json reply = call({{"method", "clear"}});
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("input"), "");

  compose("nihao");
  reply = call({{"method", "learning"}, {"enabled", true}});
  EXPECT_TRUE(reply.at("learningEnabled"));
  EXPECT_FALSE(option("incognito_mode"));
  EXPECT_EQ(reply.at("input"), "") << "learning clears the composition";
  reply = call({{"method", "learning"}, {"enabled", true}});
  EXPECT_TRUE(reply.at("learningEnabled"));
  reply = call({{"method", "learning"}, {"enabled", false}});
  EXPECT_FALSE(reply.at("learningEnabled"));
  EXPECT_TRUE(option("incognito_mode"));
}

class CandidateRangeTest : public EngineTest {
 protected:
  json range(json offset) {
    return call({{"method", "candidate-range"}, {"revision", engine().revision()}, {"offset", offset}});
  }
};

TEST_F(CandidateRangeTest, ListsFromAnOffsetWithoutTakingASnapshot) {
  compose("shi");
  const auto all = allCandidates();
  ASSERT_GT(all.size(), 30u);
  ASSERT_LE(all.size(), 4096u);
  const auto revision = engine().revision();

  json reply = range(3);
  EXPECT_EQ(engine().revision(), revision);
  EXPECT_EQ(reply.at("revision"), revision);
  EXPECT_EQ(reply.at("offset"), 3);
  EXPECT_EQ(reply.at("pageSize"), 9);
  EXPECT_EQ(reply.at("highlightedIndex"), 0);
  EXPECT_EQ(reply.at("preedit"), "");
  EXPECT_EQ(reply.at("commit"), "");
  EXPECT_EQ(reply.at("input"), "shi");
  EXPECT_EQ(reply.at("inputCaret"), 3);
  EXPECT_EQ(reply.at("learningEnabled"), false);
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_FALSE(reply.at("isLastPage"));
  ASSERT_EQ(reply.at("candidates").size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(reply.at("candidates")[i], (json{{"index", i}, {"text", all[3 + i]}, {"comment", ""}}));
  }

  // Exactly nine left: last page; ten left: not.
  reply = range(all.size() - 9);
  EXPECT_EQ(reply.at("candidates").size(), 9u);
  EXPECT_TRUE(reply.at("isLastPage"));
  reply = range(all.size() - 10);
  EXPECT_EQ(reply.at("candidates").size(), 9u);
  EXPECT_FALSE(reply.at("isLastPage"));
  reply = range(all.size());
  EXPECT_EQ(reply.at("candidates"), json::array());
  EXPECT_TRUE(reply.at("isLastPage"));
}

TEST_F(CandidateRangeTest, OffsetMinusOneIsTheCurrentPageAndLimits) {
  json reply = compose("shi");
  const auto all = allCandidates();
  reply = call({{"method", "page"}, {"revision", reply.at("revision")}});
  reply = call({{"method", "page"}, {"revision", reply.at("revision")}});
  ASSERT_EQ(reply.at("page"), 2);
  reply = range(-1);
  EXPECT_EQ(reply.at("offset"), 10);
  EXPECT_EQ(reply.at("page"), 2);
  EXPECT_EQ(reply.at("candidates")[0].at("text"), all[10]);

  EXPECT_EQ(errorOf({{"method", "candidate-range"}, {"revision", engine().revision()}, {"offset", 4096}}), "");
  EXPECT_EQ(range(4096).at("offset"), 4096);
  EXPECT_EQ(errorOf({{"method", "candidate-range"}, {"revision", engine().revision()}, {"offset", 4097}}),
            "Invalid candidate offset");
  EXPECT_EQ(errorOf({{"method", "candidate-range"}, {"revision", engine().revision()}, {"offset", -2}}),
            "Invalid candidate offset");
  EXPECT_TRUE(failsWithJsonError({{"method", "candidate-range"}, {"revision", engine().revision()}}));
  EXPECT_TRUE(failsWithJsonError({{"method", "candidate-range"}, {"offset", 0}}));
  // A fraction is dropped.
  EXPECT_EQ(range(2.9).at("offset"), 2);
}

TEST_F(CandidateRangeTest, EnglishWordWithoutCandidatesIsOfferedAtOffsetZero) {
  json reply = englishType("qzxv");
  ASSERT_EQ(allCandidates().size(), 0u) << "the word list must not know this word";
  reply = range(0);
  EXPECT_EQ(reply.at("candidates"), (json::array({{{"index", 0}, {"text", "qzxv"}, {"comment", ""}}})));
  EXPECT_EQ(range(1).at("candidates"), json::array());
  // Nothing composed: nothing offered.
  call({{"method", "clear"}});
  EXPECT_EQ(range(0).at("candidates"), json::array());
}

}  // namespace
}  // namespace orvane::testing
