// The in-process text client edits a real buffer as a Cocoa text view would, and its optional
// abilities answer, give no answer or throw as declared.
#include "platform/imk.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::imk;

TEST(TextClient, MarkedTextIsReplacedThenCommitted) {
  TextClient client;
  client.setText(u"ab", Range{1, 0});
  client.setMarkedText(u"ni", Range{2, 0}, kNoRange);
  EXPECT_EQ(client.text(), u"anib");
  EXPECT_EQ(client.markedRange(), (Range{1, 2}));
  EXPECT_EQ(client.selection(), (Range{3, 0}));
  client.setMarkedText(u"ni h", Range{9, 0}, kNoRange);  // a caret past the end is clamped
  EXPECT_EQ(client.text(), u"ani hb");
  EXPECT_EQ(client.selection(), (Range{5, 0}));
  client.insertText(u"你", kNoRange);
  EXPECT_EQ(client.text(), u"a你b");
  EXPECT_EQ(client.markedRange().location, kNotFound);
  EXPECT_EQ(client.selection(), (Range{2, 0}));
  // Empty marked text removes the marking and its text.
  client.setMarkedText(u"x", Range{1, 0}, kNoRange);
  client.setMarkedText(u"", Range{0, 0}, kNoRange);
  EXPECT_EQ(client.text(), u"a你b");
  EXPECT_EQ(client.markedText(), u"");
}

TEST(TextClient, InsertReplacesTheSelectionOrTheGivenRange) {
  TextClient client;
  client.setText(u"hello", Range{1, 3});
  client.insertText(u"E", kNoRange);
  EXPECT_EQ(client.text(), u"hEo");
  client.insertText(u"", Range{0, 1});
  EXPECT_EQ(client.text(), u"Eo");
  EXPECT_EQ(client.selection(), (Range{0, 0}));
  client.insertText(u"!", Range{50, 3});  // clipped to the end
  EXPECT_EQ(client.text(), u"Eo!");
}

TEST(TextClient, AbilitiesAnswerAsDeclared) {
  TextClient client;
  client.setText(u"abc", Range{2, 0});
  EXPECT_FALSE(client.respondsTo(Ability::selectedRange));
  EXPECT_THROW(client.selectedRange(), ClientError);
  client.declare(Ability::selectedRange);
  EXPECT_EQ(client.selectedRange(), (Range{2, 0}));
  client.declare(Ability::selectedRange, Answer::noAnswer);
  EXPECT_EQ(client.selectedRange().location, kNotFound);
  client.declare(Ability::selectedRange, Answer::fails);
  EXPECT_THROW(client.selectedRange(), ClientError);

  client.declare(Ability::substring);
  EXPECT_EQ(client.attributedSubstringFromRange(Range{1, 5}), std::optional<std::u16string>(u"bc"));
  EXPECT_EQ(client.attributedSubstringFromRange(Range{4, 1}), std::nullopt);
  client.declare(Ability::caretRect, Answer::noAnswer);
  EXPECT_EQ(client.attributesForCharacterIndex(0), std::nullopt);
  client.declare(Ability::bundleIdentifier);
  client.setBundleIdentifier("com.example.editor");
  EXPECT_EQ(client.bundleIdentifier(), std::optional<std::string>("com.example.editor"));
  client.withdraw(Ability::bundleIdentifier);
  EXPECT_FALSE(client.respondsTo(Ability::bundleIdentifier));

  EXPECT_EQ(client.callCount("selectedRange"), 4);  // the unanswered call included
  EXPECT_EQ(client.calls().back().selector, "bundleIdentifier");
  client.clearCalls();
  EXPECT_TRUE(client.calls().empty());
}

TEST(TextClient, Commands) {
  TextClient client;
  client.declare(Ability::commands);
  client.setText(u"a\U0001F600", Range{3, 0});
  client.doCommandBySelector("deleteBackward:");
  EXPECT_EQ(client.text(), u"a");
  client.doCommandBySelector("insertNewline:");
  EXPECT_EQ(client.text(), u"a\n");
  client.setText(u"xyz", Range{0, 2});
  client.doCommandBySelector("deleteBackward:");
  EXPECT_EQ(client.text(), u"z");
  client.setText(u"xyz", Range{0, 0});
  client.doCommandBySelector("deleteBackward:");
  EXPECT_EQ(client.text(), u"xyz");
  client.doCommandBySelector("moveLeft:");  // logged only
  EXPECT_EQ(client.calls().back().arguments, "moveLeft:");
}

TEST(ComposedCharacterSequence, Ranges) {
  struct Case {
    std::u16string text;
    std::int64_t index;
    Range expected;
  };
  const Case cases[] = {
      {u"abc", 1, {1, 1}},
      {u"a\U0001F600b", 1, {1, 2}},
      {u"a\U0001F600b", 2, {1, 2}},
      {u"e\u0301\u0302x", 2, {0, 3}},
      {u"\u2764\uFE0F", 1, {0, 2}},
      {u"\U0001F44D\U0001F3FD", 3, {0, 4}},                 // a skin tone extends its emoji
      {std::u16string{char16_t(0xD800), u'a'}, 0, {0, 1}},  // a lone high surrogate stands alone
      {std::u16string{u'a', char16_t(0xDC00)}, 1, {1, 1}},  // so does a lone low one
      {u"\u0301a", 0, {0, 1}},                              // a mark with no base before it
      // Emoji joined by U+200D, flags made of two regional indicators and tag sequences are one
      // character each, as the text system shows them.
      {u"a\U0001F468\u200D\U0001F469\u200D\U0001F467", 7, {1, 8}},
      {u"a\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, {1, 8}},
      {u"\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5", 3, {0, 4}},
      {u"\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5", 4, {4, 4}},
      {u"\U0001F1E8\U0001F1F3\U0001F1EF", 5, {4, 2}},  // an odd one out stands alone
      {u"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", 13, {0, 14}},
      {u"\u200D\U0001F467", 1, {0, 3}},  // a joiner with no base before it
      // Spacing and non-spacing vowel signs of Indic and Thai text, and a Hangul syllable spelt
      // with conjoining jamo, belong to the character before them.
      {u"a\u0928\u093F", 2, {1, 2}},
      {u"\u0915\u094D\u0937\u093Ex", 3, {2, 2}},
      {u"a\u0E01\u0E35", 2, {1, 2}},
      {u"a\u1100\u1161\u11A8", 3, {1, 3}},
      {u"\uAC00\u11A8\u1100", 1, {0, 2}},
      {u"\u11A8\u1100\u1161", 2, {1, 2}},
      // A mark at the start of a line stays off the line end; CR LF is one character.
      {u"a\n\u093F", 2, {2, 1}},
      {u"a\n\u0301", 1, {1, 1}},
      {u"a\r\n", 2, {1, 2}},
      {u"a\n\n", 2, {2, 1}},
      {u"\U0001F468\u200D\n", 3, {3, 1}},
      {u"abc", 3, {kNotFound, 0}},
      {u"abc", -1, {kNotFound, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(composedCharacterSequence(c.text, c.index), c.expected) << c.index;
  }
}

}  // namespace
