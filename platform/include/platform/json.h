#pragma once
// The platform JSON serialiser: nlohmann-json with the strict type tests and the compact
// output that the files and payloads of the system use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::json {

using Value = nlohmann::json;

// A JSON number. Booleans count only when allowBool is true.
bool isNumber(const Value& value, bool allowBool = false);
// The number as a double (booleans as 0/1 only when allowBool); nothing for other types.
std::optional<double> numberValue(const Value& value, bool allowBool = false);
// An integer that the value holds exactly: an integer number, or a floating-point number with
// no fraction inside the int64 range. Booleans never count.
std::optional<std::int64_t> integerValue(const Value& value);
// A JSON boolean (numbers do not count).
std::optional<bool> boolValue(const Value& value);
// A JSON string.
std::optional<std::string> stringValue(const Value& value);

// One complete JSON text (no comments, only whitespace after the value, no NUL byte, nesting
// capped); nothing on a defect. Every JSON file another process wrote is read through here.
std::optional<Value> parse(std::string_view text);
// The same, but only an object is accepted.
std::optional<Value> parseObject(std::string_view text);

// Compact output: no spaces, keys of objects in ascending byte order, raw UTF-8.
// Throws std::invalid_argument when a string is not valid UTF-8 (it is never replaced).
std::string dumpCompact(const Value& value);
// The same, nothing instead of throwing.
std::optional<std::string> tryDumpCompact(const Value& value);

}  // namespace platform::json
