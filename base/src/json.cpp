#include "base/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/utf8.h"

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

bool isNumber(const Value& value, bool allowBool) { return value.is_number() || (allowBool && value.is_boolean()); }

// ---- ObjectWriter ----

void ObjectWriter::grow(std::size_t size) {
  const std::size_t capacity = std::max(capacity_ * 2, size_ + size);
  auto larger = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(larger.get(), text_, size_);
  heap_ = std::move(larger);
  text_ = heap_.get();
  capacity_ = capacity;
}

void ObjectWriter::quoted(std::string_view text) {
  // Most texts are plain ASCII with nothing to escape: one pass without branches, one copy.
  bool plainAscii = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    plainAscii &= byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
  }
  if (plainAscii) {
    if (size_ + text.size() + 2 > capacity_) grow(text.size() + 2);
    char* out = text_ + size_;
    *out++ = '"';
    std::memcpy(out, text.data(), text.size());
    out += text.size();
    *out++ = '"';
    size_ = static_cast<std::size_t>(out - text_);
    return;
  }
  put('"');
  bool ascii = true;
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) ascii = false;
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    put(text.data() + plain, i - plain);
    plain = i + 1;
    if (byte >= 0x20) {
      const char escaped[2] = {'\\', static_cast<char>(byte)};
      put(escaped, 2);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      put(escaped, 6);
    }
  }
  put(text.data() + plain, text.size() - plain);
  put('"');
  if (!ascii && !utf8::isValid(text)) failed_ = true;
}

void ObjectWriter::writeNumber(double number) {
  if (!std::isfinite(number)) {
    failed_ = true;
    return;
  }
  char digits[32];
  // Whole numbers in the exact integer range print as integers (the common case of event payloads,
  // and cheaper); others as the shortest text that reads back as the same double. -0 stays -0 as
  // the caller gave it.
  constexpr double kExact = 9007199254740992.0;         // 2^53
  constexpr double kBinaryFractions = 4398046511104.0;  // 2^42: with 10 fraction bits still exact
  char* end = nullptr;
  const double magnitude = std::fabs(number);
  // Whole-number tests by conversion to integers, inside the ranges where the conversion is exact.
  const bool exactRange = magnitude < kExact;
  const auto whole = exactRange ? static_cast<std::int64_t>(number) : 0;
  const bool fractionRange = magnitude != 0 && magnitude < kBinaryFractions;
  const auto scaled1024 = fractionRange ? static_cast<std::uint64_t>(magnitude * 1024) : 0;
  if (exactRange && static_cast<double>(whole) == number && !(number == 0 && std::signbit(number))) {
    end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
  } else if (fractionRange && (scaled1024 & 1023) != 0 && static_cast<double>(scaled1024) == magnitude * 1024) {
    // A multiple of 1/1024 (pointer positions, scroll deltas, timestamps): its exact decimal text.
    // k/1024 with k = 2^t × odd is odd × 5^(10−t) / 10^(10−t): exactly 10 − t fraction digits,
    // the last one not 0, all from integers.
    static constexpr std::uint64_t kPowersOfFive[] = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625, 1953125, 9765625};
    const unsigned k = static_cast<unsigned>(scaled1024 & 1023);
    const int t = std::countr_zero(k);
    const int places = 10 - t;
    std::uint64_t fraction = (k >> t) * kPowersOfFive[places];
    char* out = digits;
    if (number < 0) *out++ = '-';
    out = std::to_chars(out, digits + sizeof digits, scaled1024 >> 10).ptr;
    *out++ = '.';
    for (int i = places - 1; i >= 0; --i, fraction /= 10) out[i] = static_cast<char>('0' + fraction % 10);
    end = out + places;
  } else {
    end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  }
  put(digits, static_cast<std::size_t>(end - digits));
}

std::optional<std::string> ObjectWriter::finish() {
  const auto text = close();
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> ObjectWriter::close() {
  if (failed_) return std::nullopt;
  put('}');
  return std::string_view(text_, size_);
}

}  // namespace nivola::json
