#include "platform/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/json.h"
#include "base/utf8.h"

namespace platform::json {

bool isNumber(const Value& value, bool allowBool) { return value.is_number() || (allowBool && value.is_boolean()); }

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
  if (!ascii && !nivola::utf8::isValid(text)) failed_ = true;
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

}  // namespace platform::json
