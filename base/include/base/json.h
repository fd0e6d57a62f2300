#pragma once
// The one strict JSON reader and the compact writer. Every JSON text another process wrote is
// read through here: nesting is capped (copies, comparisons and dumps of a value recurse once
// per level, so 80,000 levels would exhaust the stack) and a NUL byte is refused (the parser
// would stop there and take what follows for nothing).
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nivola::json {

using Value = nlohmann::json;

// Deepest nesting of arrays and objects accepted; no text of this system comes near it.
inline constexpr std::size_t kMaxDepth = 256;

// Raised by parseOrThrow for any defect.
class ParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One complete JSON text: no comments, only whitespace after the value, nesting at most
// maxDepth, no NUL byte. Nothing on a defect.
std::optional<Value> parse(std::string_view text, std::size_t maxDepth = kMaxDepth);
// The same, but only an object is accepted.
std::optional<Value> parseObject(std::string_view text, std::size_t maxDepth = kMaxDepth);
// The same rules; throws ParseError.
Value parseOrThrow(std::string_view text, std::size_t maxDepth = kMaxDepth);

// Compact output: no spaces, object keys in ascending byte order, raw UTF-8. Throws
// nlohmann's type_error when a string is not valid UTF-8 (it is never replaced).
std::string dumpCompact(const Value& value);
// The same, nothing instead of throwing.
std::optional<std::string> tryDumpCompact(const Value& value);

}  // namespace nivola::json
