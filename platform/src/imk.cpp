#include "platform/imk.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/utf8.h"

namespace platform::imk {
namespace {

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Code point at i (a lone surrogate stands for itself) and the units it takes.
char32_t codePointAt(std::u16string_view text, std::size_t i, std::size_t& units) {
  if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
    units = 2;
    return 0x10000 + ((static_cast<char32_t>(text[i]) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
  }
  units = 1;
  return text[i];
}

// Marks that extend the character before them: combining marks, variation selectors, skin
// tones, the zero width joiner and the tags of subdivision flags.
bool extends(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF) || c == 0x200D ||
         (c >= 0xE0020 && c <= 0xE007F);
}

// Two of these make a flag.
bool regionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Marks the text system keeps with the character before them besides those above: every
// grapheme extender and spacing mark (Indic and Thai vowel signs, viramas), and the conjoining
// jamo that spell one Hangul syllable.
bool clusterContinues(char32_t previous, char32_t c) {
  const auto kind = [](char32_t code) {
    return u_getIntPropertyValue(static_cast<UChar32>(code), UCHAR_GRAPHEME_CLUSTER_BREAK);
  };
  const std::int32_t next = kind(c);
  if (next == U_GCB_EXTEND || next == U_GCB_SPACING_MARK || next == U_GCB_ZWJ) return true;
  switch (kind(previous)) {
    case U_GCB_L: return next == U_GCB_L || next == U_GCB_V || next == U_GCB_LV || next == U_GCB_LVT;
    case U_GCB_LV:
    case U_GCB_V: return next == U_GCB_V || next == U_GCB_T;
    case U_GCB_LVT:
    case U_GCB_T: return next == U_GCB_T;
    default: return false;
  }
}

// Line ends and other controls stand alone, whatever follows them; CR LF is one character.
bool controlBreak(char32_t previous, char32_t c) {
  const auto control = [](char32_t code) {
    const std::int32_t kind = u_getIntPropertyValue(static_cast<UChar32>(code), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_CONTROL || kind == U_GCB_CR || kind == U_GCB_LF;
  };
  if (previous == u'\r' && c == u'\n') return false;
  return control(previous) || control(c);
}

std::string describe(Range r) {
  auto part = [](std::int64_t v) { return v == kNotFound ? std::string("NSNotFound") : std::to_string(v); };
  return "{" + part(r.location) + "," + part(r.length) + "}";
}

// Text as the call log shows it; units that are not text (a lone surrogate) are named.
std::string utf8Of(const std::u16string& text) { return nivola::utf8::fromUtf16(text).value_or("<invalid UTF-16>"); }

}  // namespace

Range composedCharacterSequence(std::u16string_view text, std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= text.size()) return {kNotFound, 0};
  // Characters are found from the start of the text: a flag's regional indicators pair up
  // counting from the first one of their run.
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    std::size_t units = 0;
    const char32_t first = codePointAt(text, i, units);
    i += units;
    bool joined = first == 0x200D;  // the code point after a joiner belongs to the character
    bool halfFlag = regionalIndicator(first);
    char32_t previous = first;
    while (i < text.size()) {
      const char32_t next = codePointAt(text, i, units);
      if (controlBreak(previous, next)) break;
      if (!extends(next) && !joined && !(halfFlag && regionalIndicator(next)) && !clusterContinues(previous, next) &&
          !(previous == u'\r' && next == u'\n'))
        break;
      joined = next == 0x200D;
      previous = next;
      halfFlag = false;
      i += units;
    }
    if (static_cast<std::size_t>(index) < i) {
      return {static_cast<std::int64_t>(start), static_cast<std::int64_t>(i - start)};
    }
  }
}

void TextClient::declare(Ability ability, Answer answer) { abilities_[ability] = answer; }

void TextClient::withdraw(Ability ability) { abilities_.erase(ability); }

bool TextClient::respondsTo(Ability ability) const { return abilities_.count(ability) != 0; }

void TextClient::setText(const std::u16string& text, Range selection) {
  text_ = text;
  const auto size = static_cast<std::int64_t>(text_.size());
  const std::int64_t location = std::clamp<std::int64_t>(selection.location, 0, size);
  selection_ = {location, std::clamp<std::int64_t>(selection.length, 0, size - location)};
  marked_ = {kNotFound, 0};
}

std::u16string TextClient::markedText() const {
  if (marked_.location == kNotFound) return {};
  return text_.substr(static_cast<std::size_t>(marked_.location), static_cast<std::size_t>(marked_.length));
}

int TextClient::callCount(const std::string& selector) const {
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.selector == selector; }));
}

void TextClient::log(const std::string& selector, const std::string& arguments) {
  calls_.push_back({selector, arguments});
}

bool TextClient::enter(Ability ability, const std::string& selector, const std::string& arguments) {
  log(selector, arguments);
  const auto it = abilities_.find(ability);
  if (it == abilities_.end()) throw ClientError("unrecognized selector " + selector);
  if (it->second == Answer::fails) throw ClientError("client failed in " + selector);
  return it->second == Answer::normal;
}

Range TextClient::target(Range replacement) const {
  Range r = replacement;
  if (r.location == kNotFound) r = marked_.location != kNotFound ? marked_ : selection_;
  const auto size = static_cast<std::int64_t>(text_.size());
  const std::int64_t location = std::clamp<std::int64_t>(r.location, 0, size);
  return {location, std::clamp<std::int64_t>(r.length, 0, size - location)};
}

void TextClient::insertText(const std::u16string& text, Range replacement) {
  log("insertText:replacementRange:", utf8Of(text) + " " + describe(replacement));
  const Range r = target(replacement);
  text_.replace(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length), text);
  selection_ = {r.location + static_cast<std::int64_t>(text.size()), 0};
  marked_ = {kNotFound, 0};
}

void TextClient::setMarkedText(const std::u16string& text, Range selection, Range replacement) {
  log("setMarkedText:selectionRange:replacementRange:",
      utf8Of(text) + " " + describe(selection) + " " + describe(replacement));
  const Range r = target(replacement);
  text_.replace(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length), text);
  const auto size = static_cast<std::int64_t>(text.size());
  marked_ = text.empty() ? Range{kNotFound, 0} : Range{r.location, size};
  const std::int64_t caret = std::clamp<std::int64_t>(selection.location, 0, size);
  selection_ = {r.location + caret, std::clamp<std::int64_t>(selection.length, 0, size - caret)};
}

std::optional<Rect> TextClient::attributesForCharacterIndex(std::int64_t index) {
  if (!enter(Ability::caretRect, "attributesForCharacterIndex:lineHeightRectangle:", std::to_string(index))) {
    return std::nullopt;
  }
  return caretRect_;
}

Range TextClient::selectedRange() {
  if (!enter(Ability::selectedRange, "selectedRange", "")) return {kNotFound, 0};
  return selection_;
}

std::optional<std::u16string> TextClient::attributedSubstringFromRange(Range range) {
  if (!enter(Ability::substring, "attributedSubstringFromRange:", describe(range))) return std::nullopt;
  const auto size = static_cast<std::int64_t>(text_.size());
  if (range.location < 0 || range.location > size || range.length < 0) return std::nullopt;
  const std::int64_t length = std::min(range.length, size - range.location);
  return text_.substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(length));
}

void TextClient::doCommandBySelector(const std::string& selector) {
  if (!enter(Ability::commands, "doCommandBySelector:", selector)) return;
  if (selector == "insertNewline:") {
    const Range r = target(kNoRange);
    text_.replace(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length), u"\n");
    selection_ = {r.location + 1, 0};
    marked_ = {kNotFound, 0};
  } else if (selector == "deleteBackward:") {
    Range r = selection_;
    if (r.length == 0) {
      if (r.location == 0) return;
      r = composedCharacterSequence(text_, r.location - 1);
    }
    text_.erase(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length));
    selection_ = {r.location, 0};
    marked_ = {kNotFound, 0};
  }
}

std::optional<std::string> TextClient::bundleIdentifier() {
  if (!enter(Ability::bundleIdentifier, "bundleIdentifier", "")) return std::nullopt;
  return bundleIdentifier_;
}

std::optional<bool> TextClient::supportsUnicode() {
  if (!enter(Ability::supportsUnicode, "supportsUnicode", "")) return std::nullopt;
  return supportsUnicode_;
}

}  // namespace platform::imk
