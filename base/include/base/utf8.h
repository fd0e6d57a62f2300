#pragma once
// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF. Text that the
// macOS side counts in UTF-16 units is converted here, at the boundary, never by hand.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nivola::utf8 {

bool isValid(std::string_view text) noexcept;

// Number of UTF-16 code units the text takes; nothing when it is not valid UTF-8.
std::optional<std::size_t> utf16Length(std::string_view text) noexcept;

// Nothing when the text is not valid UTF-8.
std::optional<std::u16string> toUtf16(std::string_view text);

// Nothing when the units hold an unpaired surrogate.
std::optional<std::string> fromUtf16(std::u16string_view units);

}  // namespace nivola::utf8
