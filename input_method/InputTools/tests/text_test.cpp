// What the on-screen keys type, the key code table, captions and the captured-text history.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "input_tools/input_tools.h"

namespace orvane {
namespace {

TEST(InputToolCharacters, ShiftCapsAndSpecialKeys) {
  struct Case {
    std::string identifier;
    bool shift;
    bool caps;
    std::optional<std::u16string> expected;
  };
  const Case cases[] = {
      {"a", false, false, u"a"},
      {"a", true, false, u"A"},
      {"a", false, true, u"A"},
      {"a", true, true, u"a"},
      {"z", true, false, u"Z"},
      // Caps Lock leaves everything but letters alone.
      {"1", false, true, u"1"},
      {";", false, true, u";"},
      {"1", true, true, u"!"},
      {"backspace", false, false, u"\b"},
      {"return", true, true, u"\r"},
      {"space", true, false, u" "},
      {"escape", false, false, u"\x1b"},
      // Any lower-case letter follows Shift and Caps; other characters the US keyboard has no
      // shifted form for type nothing under Shift.
      {"é", false, false, u"é"},
      {"é", true, false, u"É"},
      {"é", false, true, u"É"},
      {"é", true, true, u"é"},
      {"ж", true, false, u"Ж"},
      {"𐐨", false, true, u"𐐀"},
      {"ß", true, false, u"ß"},
      {"É", true, false, std::nullopt},
      {"中", false, true, u"中"},
      {"中", true, false, std::nullopt},
      {"😀", false, false, u"😀"},
      {"😀", true, false, std::nullopt},
      {"A", true, false, std::nullopt},
      // Not a key.
      {"", false, false, std::nullopt},
      {"ab", false, false, std::nullopt},
      {"shift", false, false, std::nullopt},
      {"caps", true, false, std::nullopt},
      {"history-1", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QKInputToolCharacters(c.identifier, c.shift, c.caps), c.expected)
        << c.identifier << " shift " << c.shift << " caps " << c.caps;
  }
}

TEST(InputToolCharacters, EveryShiftedFormOfTheUsKeyboard) {
  const std::u16string plain = u"`1234567890-=[]\\;',./";
  const std::u16string shifted = u"~!@#$%^&*()_+{}|:\"<>?";
  ASSERT_EQ(plain.size(), shifted.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const std::string identifier(1, static_cast<char>(plain[i]));
    EXPECT_EQ(QKInputToolCharacters(identifier, true, false), std::u16string(1, shifted[i])) << identifier;
    EXPECT_EQ(QKInputToolCharacters(identifier, false, false), std::u16string(1, plain[i])) << identifier;
  }
}

TEST(InputToolCodes, AnsiVirtualKeyCodes) {
  const auto& codes = QKInputToolCodes();
  const std::pair<std::string, std::uint16_t> known[] = {
      {"a", 0},       {"s", 1},          {"q", 12},     {"1", 18},     {"5", 23}, {"0", 29}, {"-", 27},
      {"=", 24},      {"[", 33},         {"]", 30},     {"\\", 42},    {";", 41}, {"'", 39}, {",", 43},
      {".", 47},      {"/", 44},         {"`", 50},     {"m", 46},     {"p", 35}, {"l", 37}, {"k", 40},
      {"return", 36}, {"backspace", 51}, {"space", 49}, {"escape", 53}};
  for (const auto& [identifier, code] : known) {
    const auto found = codes.find(identifier);
    ASSERT_NE(found, codes.end()) << identifier;
    EXPECT_EQ(found->second, code) << identifier;
  }
  // Every key that types has a code of its own; Shift and Caps type nothing.
  std::set<std::uint16_t> seen;
  for (const auto& [identifier, code] : codes) {
    EXPECT_TRUE(seen.insert(code).second) << identifier << " shares code " << code;
    EXPECT_TRUE(QKInputToolCharacters(identifier, false, false)) << identifier;
  }
  for (char c = 'a'; c <= 'z'; ++c) EXPECT_TRUE(codes.contains(std::string(1, c))) << c;
  for (char c = '0'; c <= '9'; ++c) EXPECT_TRUE(codes.contains(std::string(1, c))) << c;
  EXPECT_EQ(codes.size(), 51u) << "47 character keys and four named ones";
  EXPECT_FALSE(codes.contains("shift"));
  EXPECT_FALSE(codes.contains("caps"));
}

std::u16string repeat(char16_t unit, std::size_t count) { return std::u16string(count, unit); }

TEST(InputToolCaption, WholeCharactersAtTheCut) {
  const std::u16string acute = u"\u0301";
  struct Case {
    const char* name;
    std::u16string text;
    unsigned limit;
    std::u16string expected;
  };
  const std::u16string longText = repeat(u'字', 1000);
  const std::u16string emoji = u"\U0001F600";
  const Case cases[] = {
      {"short", u"你好", 700, u"你好"},
      {"exactly the limit", repeat(u'x', 70), 70, repeat(u'x', 70)},
      {"long", longText, 700, repeat(u'字', 700) + u"…"},
      {"one over", repeat(u'x', 71), 70, repeat(u'x', 70) + u"…"},
      // A pair whose first unit is the last one allowed stays whole.
      {"surrogate pair at the cut", repeat(u'a', 69) + emoji + u"bc", 70, repeat(u'a', 69) + emoji + u"…"},
      {"pair just before the cut", repeat(u'a', 68) + emoji + u"bc", 70, repeat(u'a', 68) + emoji + u"…"},
      {"marks after the cut", repeat(u'a', 69) + u"e" + acute + acute + acute + u"z", 70,
       repeat(u'a', 69) + u"e" + acute + acute + acute + u"…"},
      // 32 units past the limit is still a caption; 33 is too far.
      {"marks up to 32 past", repeat(u'a', 69) + u"e" + repeat(acute[0], 32) + u"z", 70,
       repeat(u'a', 69) + u"e" + repeat(acute[0], 32) + u"…"},
      {"marks 33 past", repeat(u'a', 69) + u"e" + repeat(acute[0], 33) + u"z", 70, u"（文字较长，点击粘贴完整内容）"},
      {"flag at the cut", repeat(u'a', 69) + u"\U0001F1E8\U0001F1F3" + u"z", 70,
       repeat(u'a', 69) + u"\U0001F1E8\U0001F1F3" + u"…"},
  };
  for (const auto& c : cases) EXPECT_EQ(QKInputToolCaption(c.text, c.limit), c.expected) << c.name;
}

TEST(ManualClipboardHistory, NewestFirstWithoutDuplicatesAndAtMostEight) {
  auto& history = QKManualClipboardHistory::shared();
  history.clear();
  history.add(u"a");
  history.add(u"b");
  history.add(u"a");
  EXPECT_EQ(history.entries(), (std::vector<std::u16string>{u"a", u"b"}));
  for (char16_t c = u'1'; c <= u'8'; ++c) history.add(std::u16string(1, c));
  EXPECT_EQ(history.entries(), (std::vector<std::u16string>{u"8", u"7", u"6", u"5", u"4", u"3", u"2", u"1"}));
  history.add(u"5");
  EXPECT_EQ(history.entries(), (std::vector<std::u16string>{u"5", u"8", u"7", u"6", u"4", u"3", u"2", u"1"}));
  history.clear();
}

}  // namespace
}  // namespace orvane
