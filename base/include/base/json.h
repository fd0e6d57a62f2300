#pragma once
// The one strict JSON reader and the compact writer. Every JSON text another process wrote is
// read through here: nesting is capped (copies, comparisons and dumps of a value recurse once
// per level, so 80,000 levels would exhaust the stack) and a NUL byte is refused (the parser
// would stop there and take what follows for nothing).
#include <cstddef>
#include <cstdint>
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

// ---- reading what a text held ----
// Each reader answers nothing for a value of another type; none throws.

// A JSON number as a double. Booleans count (as 0 and 1) only when allowBool is true.
std::optional<double> numberValue(const Value& value, bool allowBool = false);
// An integer that the value holds exactly: an integer number, or a floating-point number with
// no fraction inside the int64 range. Booleans never count.
std::optional<std::int64_t> integerValue(const Value& value);
// A whole number from 0 to 2^64 - 1, written as an integer or not (5 and 5.0 alike): JSON has
// one kind of number. Negative, fractional, non-finite and larger numbers and booleans do not count.
std::optional<std::uint64_t> unsignedValue(const Value& value);
// The same without 0: from 1 to 2^64 - 1, for a number where 0 stands for none (an activation
// context, a process id).
std::optional<std::uint64_t> positiveValue(const Value& value);
// A JSON boolean (numbers do not count).
std::optional<bool> boolValue(const Value& value);
// A JSON string.
std::optional<std::string> stringValue(const Value& value);

// The member `key` of an object; nullptr when `object` is not an object or has no such member.
const Value* member(const Value& object, std::string_view key);
// The member is the boolean true.
bool isTrue(const Value& object, std::string_view key);
// The member read as the value readers above read it; nothing when it is missing.
std::optional<bool> boolMember(const Value& object, std::string_view key);
std::optional<double> numberMember(const Value& object, std::string_view key, bool allowBool = false);
std::optional<std::uint64_t> unsignedMember(const Value& object, std::string_view key);
std::optional<std::uint64_t> positiveMember(const Value& object, std::string_view key);
// A string member, without a copy.
const std::string* stringMember(const Value& object, std::string_view key);

}  // namespace nivola::json
