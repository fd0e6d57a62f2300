#include "nivola_tools/names.h"

#include <cstdint>

#include "base/utf8.h"

namespace nivola_tools {

std::string repairedUTF8(std::string_view text) {
  if (nivola::utf8::isValid(text)) return std::string(text);
  std::string result;
  std::size_t i = 0;
  while (i < text.size()) {
    bool taken = false;
    for (std::size_t length = 4; length >= 1 && !taken; --length) {
      if (i + length <= text.size() && nivola::utf8::isValid(text.substr(i, length))) {
        result.append(text.substr(i, length));
        i += length;
        taken = true;
      }
    }
    if (!taken) {
      result.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return result;
}

std::string repairSuggestion(std::string_view name) {
  if (!nivola::utf8::isValid(name)) return std::string(name);
  // Each character of a valid name is one to four bytes; only U+0000 to U+00FF have a Latin-1 byte.
  std::string bytes;
  bytes.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
      i += 1;
    } else if ((lead & 0xE0) == 0xC0) {
      const std::uint32_t code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      if (code > 0xFF) return std::string(name);
      bytes.push_back(static_cast<char>(code));
      i += 2;
    } else {
      return std::string(name);
    }
  }
  if (!nivola::utf8::isValid(bytes)) return std::string(name);
  return bytes;
}

}  // namespace nivola_tools
