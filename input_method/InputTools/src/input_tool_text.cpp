// What the tools type and show: the key code table, the characters of each on-screen key, the
// captions of long texts and the process-wide history of captured texts.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>

#include "base/utf8.h"
#include "input_tools/input_tools.h"

namespace orvane {

QKManualClipboardHistory& QKManualClipboardHistory::shared() {
  static QKManualClipboardHistory history;
  return history;
}

void QKManualClipboardHistory::add(const std::u16string& text) {
  std::erase(entries_, text);
  entries_.insert(entries_.begin(), text);
  if (entries_.size() > kCapacity) entries_.resize(kCapacity);
}

const std::map<std::string, std::uint16_t, std::less<>>& QKInputToolCodes() {
  // The ANSI keyboard's virtual key codes.
  static const std::map<std::string, std::uint16_t, std::less<>> codes = {
      {"a", 0},      {"s", 1},          {"d", 2},      {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},
      {"c", 8},      {"v", 9},          {"b", 11},     {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16},
      {"t", 17},     {"1", 18},         {"2", 19},     {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"=", 24},
      {"9", 25},     {"7", 26},         {"-", 27},     {"8", 28}, {"0", 29}, {"]", 30}, {"o", 31}, {"u", 32},
      {"[", 33},     {"i", 34},         {"p", 35},     {"l", 37}, {"j", 38}, {"'", 39}, {"k", 40}, {";", 41},
      {"\\", 42},    {",", 43},         {"/", 44},     {"n", 45}, {"m", 46}, {".", 47}, {"`", 50}, {"return", 36},
      {"space", 49}, {"backspace", 51}, {"escape", 53}};
  return codes;
}

namespace {

// What Shift makes of the US keyboard's non-letter keys.
char16_t shiftedCharacter(char16_t c) {
  static constexpr std::pair<char16_t, char16_t> kShifted[] = {
      {u'`', u'~'}, {u'1', u'!'},  {u'2', u'@'}, {u'3', u'#'},  {u'4', u'$'}, {u'5', u'%'}, {u'6', u'^'},
      {u'7', u'&'}, {u'8', u'*'},  {u'9', u'('}, {u'0', u')'},  {u'-', u'_'}, {u'=', u'+'}, {u'[', u'{'},
      {u']', u'}'}, {u'\\', u'|'}, {u';', u':'}, {u'\'', u'"'}, {u',', u'<'}, {u'.', u'>'}, {u'/', u'?'}};
  for (const auto& [plain, shifted] : kShifted)
    if (plain == c) return shifted;
  return 0;
}

}  // namespace

std::optional<std::u16string> QKInputToolCharacters(std::string_view identifier, bool shift, bool caps) {
  if (identifier == "backspace") return u"\b";
  if (identifier == "return") return u"\r";
  if (identifier == "space") return u" ";
  if (identifier == "escape") return u"\x1b";
  const std::optional<std::u16string> units = nivola::utf8::toUtf16(identifier);
  if (!units || units->empty()) return std::nullopt;
  // One character: one unit, or one surrogate pair.
  const bool pair = units->size() == 2 && (*units)[0] >= 0xD800 && (*units)[0] <= 0xDBFF;
  if (units->size() != 1 && !pair) return std::nullopt;
  const char16_t c = (*units)[0];
  const UChar32 code = pair ? U16_GET_SUPPLEMENTARY(c, (*units)[1]) : c;
  if (u_islower(code)) {
    if (shift == caps) return *units;
    // The simple mapping: one letter in, one letter out.
    icu::UnicodeString upper(u_toupper(code));
    return std::u16string(upper.getBuffer(), static_cast<std::size_t>(upper.length()));
  }
  if (!shift) return *units;
  const char16_t shifted = pair ? 0 : shiftedCharacter(c);
  if (shifted == 0) return std::nullopt;
  return std::u16string(1, shifted);
}

std::u16string QKInputToolCaption(std::u16string_view text, unsigned limit) {
  if (text.size() <= limit) return std::u16string(text);
  // The first boundary between user-perceived characters at or after the limit.
  std::size_t end = limit;
  UErrorCode status = U_ZERO_ERROR;
  thread_local std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (iterator && limit > 0) {
    const icu::UnicodeString units(false, text.data(), static_cast<std::int32_t>(text.size()));
    iterator->setText(units);
    if (!iterator->isBoundary(static_cast<std::int32_t>(limit))) {
      const std::int32_t next = iterator->following(static_cast<std::int32_t>(limit));
      end = next == icu::BreakIterator::DONE ? text.size() : static_cast<std::size_t>(next);
    }
    // The iterator must not keep the alias of a string about to go.
    iterator->setText(icu::UnicodeString());
  }
  if (end > static_cast<std::size_t>(limit) + 32) return u"（文字较长，点击粘贴完整内容）";
  return std::u16string(text.substr(0, end)) + u"…";
}

}  // namespace orvane
