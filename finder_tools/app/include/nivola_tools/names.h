#pragma once
// Item names as the tools show and repair them.
#include <string>
#include <string_view>

namespace nivola_tools {

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repairedUTF8(std::string_view text);

// The name a garbled file name most likely had: its characters taken as ISO Latin-1 bytes and
// those read as UTF-8 (a UTF-8 name once read as Latin-1 comes back). The name itself when it
// holds a character outside Latin-1 or the bytes are not UTF-8. Always valid UTF-8 when the name is.
std::string repairSuggestion(std::string_view name);

}  // namespace nivola_tools
