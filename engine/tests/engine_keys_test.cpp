// Pinyin and English key handling on the real engine data.

#include <string>
#include <vector>

#include "base/keysyms.h"
#include "engine_protocol_fixture.h"

namespace orvane::testing {
namespace {

using namespace nivola::keysym;

// Pinyin keys whose outcome depends only on what is composed, the key and the punctuation mode.
struct PinyinCase {
  const char* name;
  std::string composed;  // typed with "compose" first
  std::int32_t key;
  const char* punctuation;
  bool handled;
  std::string commit;
  std::string inputAfter;
};

class PinyinKeyTable : public EngineTest, public ::testing::WithParamInterface<PinyinCase> {};

TEST_P(PinyinKeyTable, Outcome) {
  const PinyinCase& c = GetParam();
  call({{"method", "configure"}, {"punctuation", c.punctuation}});
  if (!c.composed.empty()) compose(c.composed);
  const json reply = key(c.key);
  EXPECT_EQ(reply.at("handled"), c.handled);
  EXPECT_EQ(reply.at("commit"), c.commit);
  EXPECT_EQ(reply.at("input"), c.inputAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinyinKeyTable,
    ::testing::Values(PinyinCase{"ReturnCommitsRawLetters", "nihao", kReturn, "chinese", true, "nihao", ""},
                      PinyinCase{"ReturnWithNothingComposed", "", kReturn, "chinese", false, "", ""},
                      PinyinCase{"CommaCommitsThenChineseComma", "nihao", ',', "chinese", true, "你好，", ""},
                      PinyinCase{"CommaCommitsThenItself", "nihao", ',', "english", true, "你好,", ""},
                      PinyinCase{"MarkWithoutChineseFormCommitsItself", "nihao", '#', "chinese", true, "你好#", ""},
                      PinyinCase{"ApostropheAloneIsPunctuation", "", '\'', "english", true, "'", ""},
                      PinyinCase{"ChineseFullStopAlone", "", '.', "chinese", true, "。", ""},
                      PinyinCase{"FullStopAloneEnglish", "", '.', "english", true, ".", ""},
                      PinyinCase{"MinusAloneIsPunctuation", "", '-', "english", true, "-", ""},
                      PinyinCase{"EqualsAloneIsPunctuation", "", '=', "chinese", true, "=", ""},
                      PinyinCase{"ApostropheSeparatesSyllables", "xi", '\'', "chinese", true, "", "xi'"},
                      PinyinCase{"SpaceTakesTheFirstCandidate", "nihao", ' ', "chinese", true, "你好", ""},
                      PinyinCase{"SpaceWithNothingComposed", "", ' ', "chinese", false, "", ""},
                      PinyinCase{"DigitWithNothingComposed", "", '1', "chinese", false, "", ""},
                      PinyinCase{"LetterStartsAComposition", "", 'n', "chinese", true, "", "n"},
                      PinyinCase{"BackSpaceRemovesALetter", "nihao", kBackSpace, "chinese", true, "", "niha"},
                      PinyinCase{"BackSpaceWithNothingComposed", "", kBackSpace, "chinese", false, "", ""},
                      PinyinCase{"EscapeClears", "nihao", kEscape, "chinese", true, "", ""},
                      PinyinCase{"EscapeWithNothingComposed", "", kEscape, "chinese", false, "", ""},
                      PinyinCase{"NavigationWithNothingComposed", "", kLeft, "chinese", false, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, DigitSelectsOnThePage) {
  compose("shi");
  const auto all = allCandidates();
  const json reply = key('3');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("commit"), all[2]);
}

TEST_F(EngineTest, PageKeysTurnPagesOnlyWhileComposing) {
  compose("shi");
  json reply = key('=');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("page"), 1);
  EXPECT_EQ(reply.at("commit"), "");
  reply = key('-');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("page"), 0);
  // Still handled on the first page, with nothing to go back to.
  reply = key('-');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("input"), "shi");

  // Page keys off: "=" while composing is punctuation and ends the composition.
  call({{"method", "configure"}, {"pageKeys", false}, {"punctuation", "english"}});
  compose("nihao");
  reply = key('=');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("commit"), "你好=");
}

TEST_F(EngineTest, InvalidKeysFailComposedOrNot) {
  for (const std::int32_t bad : {kTab, 0x7f, 0x1f, 0, -1, kEnd + 1, 0x10000, kShiftLeft}) {
    call({{"method", "clear"}});
    EXPECT_EQ(errorOf({{"method", "key"}, {"key", bad}}), "Invalid key") << bad;
    compose("ni");
    EXPECT_EQ(errorOf({{"method", "key"}, {"key", bad}}), "Invalid key") << bad;
    EXPECT_EQ(rawInput(), "ni");
  }
  // English typing only leaves such keys unhandled.
  call({{"method", "clear"}});
  englishType("hi");
  const json reply = englishKey(kTab);
  EXPECT_FALSE(reply.at("handled"));
  EXPECT_EQ(reply.at("input"), "hi");
}

TEST_F(EngineTest, KeyCodesAcceptFractionsAndBooleans) {
  compose("ni");
  EXPECT_EQ(call({{"method", "key"}, {"key", 104.9}}).at("input"), "nih");  // 'h'
  EXPECT_EQ(errorOf({{"method", "key"}, {"key", true}}), "Invalid key");
  EXPECT_EQ(errorOf({{"method", "key"}, {"key", 1e300}}), "Invalid key");
}

TEST_F(EngineTest, PinyinInputIsCappedAt128Bytes) {
  std::string letters;
  while (letters.size() < 128) letters += "nihao";
  letters.resize(128);
  compose(letters);
  ASSERT_EQ(rawInput().size(), 128u);
  json reply = key('a');
  EXPECT_FALSE(reply.at("handled"));
  EXPECT_EQ(reply.at("input"), letters);
  // Editing keys still work at the cap.
  reply = key(kBackSpace);
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("input").get<std::string>().size(), 127u);
  reply = key('a');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("input").get<std::string>().size(), 128u);
}

TEST_F(EngineTest, NavigationWhileComposingIsHandled) {
  compose("nihao");
  json reply = key(kLeft);
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_LT(reply.at("inputCaret").get<int>(), 5);
  reply = key(kDelete);
  EXPECT_TRUE(reply.at("handled"));
}

// English typing.

TEST_F(EngineTest, EnglishWordShowsAsPreeditAndCandidate) {
  englishKey('h');
  json reply = englishKey('i');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("input"), "hi");
  EXPECT_EQ(reply.at("preedit"), "hi");
  EXPECT_EQ(reply.at("caret"), 2);
  EXPECT_EQ(reply.at("inputCaret"), 2);
  ASSERT_FALSE(reply.at("candidates").empty());
  EXPECT_EQ(reply.at("candidates")[0].at("text"), "hi");
  EXPECT_EQ(schema(), "orvane_english_words");

  reply = englishKey(' ');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("commit"), "hi ");
  EXPECT_EQ(reply.at("input"), "");
  EXPECT_EQ(reply.at("preedit"), "");
  EXPECT_EQ(reply.at("candidates"), json::array());
}

// A candidate carries the engine's comment: for English words, what completes the typed letters.
TEST_F(EngineTest, EnglishCompletionsCarryTheirHints) {
  const json reply = englishType("th");
  ASSERT_FALSE(reply.at("candidates").empty());
  EXPECT_EQ(reply.at("candidates")[0], (json{{"index", 0}, {"text", "the"}, {"comment", "~e"}}));
  for (const auto& candidate : reply.at("candidates")) {
    const std::string text = candidate.at("text");
    EXPECT_EQ(candidate.at("comment"), "~" + text.substr(2)) << candidate.dump();
  }
}

TEST_F(EngineTest, EnglishUnknownWordIsItsOwnSingleCandidate) {
  const json reply = englishType("qzxv");
  EXPECT_EQ(reply.at("preedit"), "qzxv");
  EXPECT_EQ(reply.at("caret"), 4);
  EXPECT_EQ(reply.at("candidates"), (json::array({{{"index", 0}, {"text", "qzxv"}, {"comment", ""}}})));
  // "1" commits the typed word when the page is empty.
  const json committed = englishKey('1');
  EXPECT_TRUE(committed.at("handled"));
  EXPECT_EQ(committed.at("commit"), "qzxv");
  EXPECT_EQ(committed.at("input"), "");
}

TEST_F(EngineTest, EnglishSelectUsesTheLiteralForIndexZero) {
  englishType("qzxv");
  json reply = call({{"method", "select"}, {"revision", engine().revision()}, {"index", 0}});
  EXPECT_EQ(reply.at("commit"), "qzxv");
  EXPECT_EQ(reply.at("input"), "");
  englishType("qzxv");
  EXPECT_EQ(errorOf({{"method", "select"}, {"revision", engine().revision()}, {"index", 1}}), "Invalid candidate");
  reply = call({{"method", "select-absolute"}, {"revision", engine().revision()}, {"index", 0}});
  EXPECT_EQ(reply.at("commit"), "qzxv");
}

struct EnglishCase {
  const char* name;
  std::string typed;
  std::vector<std::int32_t> keys;  // sent after typing; the last reply is checked
  bool handled;
  std::string commit;
  std::string inputAfter;
  std::size_t caretAfter;
};

class EnglishKeyTable : public EngineTest, public ::testing::WithParamInterface<EnglishCase> {};

TEST_P(EnglishKeyTable, Outcome) {
  const EnglishCase& c = GetParam();
  if (!c.typed.empty()) englishType(c.typed);
  json reply;
  for (const auto k : c.keys) reply = englishKey(k);
  EXPECT_EQ(reply.at("handled"), c.handled);
  EXPECT_EQ(reply.at("commit"), c.commit);
  EXPECT_EQ(reply.at("input"), c.inputAfter);
  EXPECT_EQ(reply.at("inputCaret"), c.caretAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnglishKeyTable,
    ::testing::Values(EnglishCase{"ReturnCommitsTheWord", "hi", {kReturn}, true, "hi", "", 0},
                      EnglishCase{"EscapeClearsWithoutCommit", "hi", {kEscape}, true, "", "", 0},
                      EnglishCase{"PunctuationCommitsWordAndMark", "hi", {','}, true, "hi,", "", 0},
                      EnglishCase{"ZeroCommitsWordAndDigit", "hi", {'0'}, true, "hi0", "", 0},
                      EnglishCase{"ApostropheWithNothingTyped", "", {'\''}, false, "", "", 0},
                      EnglishCase{"ApostropheInsideAWord", "it", {'\''}, true, "", "it'", 3},
                      EnglishCase{"UpperCaseLetters", "", {'O', 'K'}, true, "", "OK", 2},
                      EnglishCase{"SpaceWithNothingTyped", "", {' '}, false, "", "", 0},
                      EnglishCase{"ReturnWithNothingTyped", "", {kReturn}, false, "", "", 0},
                      EnglishCase{"DigitWithNothingOnThePage", "qzxv", {'2'}, true, "qzxv2", "", 0},
                      EnglishCase{"BackSpaceAtTheEnd", "word", {kBackSpace}, true, "", "wor", 3},
                      EnglishCase{"BackSpaceInTheMiddle", "word", {kLeft, kBackSpace}, true, "", "wod", 2},
                      EnglishCase{"DeleteInTheMiddle", "word", {kLeft, kLeft, kDelete}, true, "", "wod", 2},
                      EnglishCase{"BackSpaceAtCaretZeroKeepsTheWord", "word", {kHome, kBackSpace}, true, "", "word", 0},
                      EnglishCase{"DeleteAtTheEndKeepsTheWord", "word", {kDelete}, true, "", "word", 4},
                      EnglishCase{"DeleteAtTheStart", "word", {kHome, kDelete}, true, "", "ord", 0},
                      EnglishCase{"BackSpaceOfTheLastLetterClears", "w", {kBackSpace}, true, "", "", 0},
                      EnglishCase{"InsertAtTheCaret", "hllo", {kLeft, kLeft, kLeft, 'e'}, true, "", "hello", 2},
                      EnglishCase{"NavigationMovesTheCaret", "word", {kHome, kEnd}, true, "", "word", 4},
                      EnglishCase{"OtherKeysAreLeftAlone", "word", {kShiftLeft}, false, "", "word", 4}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, EnglishDigitSelectsACandidateOfThePage) {
  json reply = englishType("th");
  const auto shown = texts(reply);
  ASSERT_GE(shown.size(), 2u);
  reply = englishKey('2');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("commit"), shown[1]);
  EXPECT_EQ(reply.at("input"), "");
}

TEST_F(EngineTest, EnglishPageKeys) {
  json reply = englishType("th");
  ASSERT_FALSE(reply.at("isLastPage")) << "needs more than one page of words";
  reply = englishKey('=');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("page"), 1);
  EXPECT_EQ(reply.at("input"), "th");
  reply = englishKey('-');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("page"), 0);
  // No page behind the first one: the word is committed with the mark.
  reply = englishKey('-');
  EXPECT_EQ(reply.at("commit"), "th-");
  EXPECT_EQ(reply.at("input"), "");
  // No page ahead of a word without candidates.
  englishType("qzxv");
  reply = englishKey('=');
  EXPECT_EQ(reply.at("commit"), "qzxv=");
  // Page keys off: the word and the mark are committed.
  call({{"method", "configure"}, {"pageKeys", false}});
  englishType("th");
  reply = englishKey('=');
  EXPECT_EQ(reply.at("commit"), "th=");
}

TEST_F(EngineTest, EnglishInputIsCappedAt128Bytes) {
  const std::string word(128, 'x');
  json reply = englishType(word);
  ASSERT_EQ(reply.at("input"), word);
  reply = englishKey('y');
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("commit"), word + "y");
  EXPECT_EQ(reply.at("input"), "");
  // The character follows the word even with the caret elsewhere.
  englishType(word);
  englishKey(kHome);
  reply = englishKey('y');
  EXPECT_EQ(reply.at("commit"), word + "y");
}

TEST_F(EngineTest, SwitchingBetweenPinyinAndEnglishKeepsLearning) {
  call({{"method", "learning"}, {"enabled", true}});
  englishKey('a');
  EXPECT_EQ(schema(), "orvane_english_words");
  EXPECT_FALSE(option("incognito_mode"));
  EXPECT_FALSE(option("ascii_mode"));
  englishKey(kEscape);
  key('n');
  EXPECT_EQ(schema(), "orvane");
  EXPECT_FALSE(option("incognito_mode"));
  EXPECT_FALSE(option("ascii_mode"));
  // A key while composing does not switch.
  const json reply = englishKey('a');
  EXPECT_EQ(schema(), "orvane");
  EXPECT_EQ(reply.at("input"), "na");
}

}  // namespace
}  // namespace orvane::testing
