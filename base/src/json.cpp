#include "base/json.h"

#include <cmath>

namespace nivola::json {

namespace {

struct TooDeep {};

Value parseChecked(std::string_view text, std::size_t maxDepth) {
  if (text.find('\0') != std::string_view::npos) throw ParseError("JSON text holds a NUL byte");
  auto limit = [maxDepth](int depth, Value::parse_event_t event, Value&) {
    if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    throw ParseError("JSON text nested too deeply");
  } catch (const Value::exception& e) {
    throw ParseError(e.what());
  }
}

}  // namespace

std::optional<Value> parse(std::string_view text, std::size_t maxDepth) {
  try {
    return parseChecked(text, maxDepth);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

std::optional<Value> parseObject(std::string_view text, std::size_t maxDepth) {
  auto value = parse(text, maxDepth);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

Value parseOrThrow(std::string_view text, std::size_t maxDepth) { return parseChecked(text, maxDepth); }

std::string dumpCompact(const Value& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
}

std::optional<std::string> tryDumpCompact(const Value& value) {
  try {
    return dumpCompact(value);
  } catch (const Value::type_error&) {
    return std::nullopt;
  }
}

// ---- reading what a text held ----

std::optional<double> numberValue(const Value& value, bool allowBool) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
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

std::optional<std::uint64_t> unsignedValue(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> positiveValue(const Value& value) {
  const auto whole = unsignedValue(value);
  if (!whole || *whole == 0) return std::nullopt;
  return whole;
}

std::optional<bool> boolValue(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> stringValue(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Value::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

bool isTrue(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<bool> boolMember(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value ? boolValue(*value) : std::nullopt;
}

std::optional<double> numberMember(const Value& object, std::string_view key, bool allowBool) {
  const Value* value = member(object, key);
  return value ? numberValue(*value, allowBool) : std::nullopt;
}

std::optional<std::uint64_t> unsignedMember(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value ? unsignedValue(*value) : std::nullopt;
}

std::optional<std::uint64_t> positiveMember(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value ? positiveValue(*value) : std::nullopt;
}

const std::string* stringMember(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace nivola::json
