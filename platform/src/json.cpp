#include "platform/json.h"

#include <cmath>
#include <stdexcept>

#include "base/json.h"

namespace platform::json {

bool isNumber(const Value& value, bool allowBool) { return value.is_number() || (allowBool && value.is_boolean()); }

std::optional<double> numberValue(const Value& value, bool allowBool) {
  if (value.is_number_integer() && value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  if (allowBool && value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

std::optional<std::int64_t> integerValue(const Value& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<bool> boolValue(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> stringValue(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<Value> parse(std::string_view text) { return nivola::json::parse(text); }

std::optional<Value> parseObject(std::string_view text) { return nivola::json::parseObject(text); }

std::string dumpCompact(const Value& value) {
  try {
    return nivola::json::dumpCompact(value);
  } catch (const Value::type_error& e) {
    throw std::invalid_argument(e.what());
  }
}

std::optional<std::string> tryDumpCompact(const Value& value) { return nivola::json::tryDumpCompact(value); }

}  // namespace platform::json
