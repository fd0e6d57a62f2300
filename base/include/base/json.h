#pragma once
// The one strict JSON reader and the compact writers. Every JSON text another process wrote is
// read through here: nesting is capped (copies, comparisons and dumps of a value recurse once
// per level, so 80,000 levels would exhaust the stack) and a NUL byte is refused (the parser
// would stop there and take what follows for nothing).
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// ---- building values ----

// A JSON number. Booleans count only when allowBool is true.
bool isNumber(const Value& value, bool allowBool = false);

// Sets a member of an object: assigned in place when it is there (operator[] makes a map node and
// often a key string only to throw them away), added otherwise; one walk down the tree finds
// either. `object` must be an object. When it lacks the member and `donor` has one of that name,
// the donor's map node (and key) moves over: an object made again ten times a second with the same
// keys makes no new nodes.
inline void setMember(Value& object, std::string_view key, Value value, Value& donor) {
  auto& members = object.get_ref<Value::object_t&>();
  const auto at = members.lower_bound(key);
  if (at != members.end() && at->first == key) {
    at->second = std::move(value);
    return;
  }
  if (donor.is_object()) {
    auto& from = donor.get_ref<Value::object_t&>();
    if (const auto it = from.find(key); it != from.end()) {
      auto node = from.extract(it);
      node.mapped() = std::move(value);
      members.insert(at, std::move(node));
      return;
    }
  }
  members.emplace_hint(at, std::string(key), std::move(value));
}
inline void setMember(Value& object, std::string_view key, Value value) {
  Value none;
  setMember(object, key, std::move(value), none);
}

// ---- flat objects at event rates ----

// Writes one compact JSON object of scalar members straight to text, without building a Value:
// the serialiser of payloads sent once per input event. Members appear in the order added; keys
// are plain ASCII names written as given, texts are escaped.
class ObjectWriter {
 public:
  ObjectWriter() { text_[0] = '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  // Inline where they can be: the keys are literals, and their copies then unroll.
  ObjectWriter& add(std::string_view key, std::string_view text) {
    this->key(key);
    quoted(text);
    return *this;
  }
  ObjectWriter& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
  ObjectWriter& add(std::string_view key, double number) {
    this->key(key);
    // A positive zero (an unused delta) without the call; -0 stays -0.
    if (number == 0 && !std::signbit(number))
      put('0');
    else
      writeNumber(number);
    return *this;
  }
  ObjectWriter& add(std::string_view key, std::int64_t number) {
    this->key(key);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    put(digits, static_cast<std::size_t>(end - digits));
    return *this;
  }
  ObjectWriter& add(std::string_view key, bool flag) {
    this->key(key);
    if (flag)
      put("true", 4);
    else
      put("false", 5);
    return *this;
  }
  // The text; nothing when a number was not finite or a text not valid UTF-8.
  std::optional<std::string> finish();
  // The same text without copying it: valid while the writer lives and nothing more is added. For
  // callers that hand the bytes on in a block of their own.
  std::optional<std::string_view> close();

 private:
  // The separator, the quoted name and the colon, with one test for room.
  void key(std::string_view name) {
    const std::size_t size = name.size() + 4;
    if (size_ + size > capacity_) grow(size);
    char* out = text_ + size_;
    *out = ',';
    out += size_ > 1;
    *out++ = '"';
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = '"';
    *out++ = ':';
    size_ = static_cast<std::size_t>(out - text_);
  }
  void quoted(std::string_view text);
  void writeNumber(double number);
  // Small pieces, many per payload; a literal's size is known here, so its copy is inlined.
  void put(const char* data, std::size_t size) {
    if (size_ + size > capacity_) grow(size);
    std::memcpy(text_ + size_, data, size);
    size_ += size;
  }
  void grow(std::size_t size);
  void put(std::string_view text) { put(text.data(), text.size()); }
  void put(char c) { put(&c, 1); }
  // The text so far is text_[0, size_); the rest, to capacity_, is room. A payload fits the
  // buffer inside the writer, which is not cleared first; a larger one moves to the heap.
  char inline_[256];
  std::unique_ptr<char[]> heap_;
  char* text_ = inline_;
  std::size_t capacity_ = sizeof inline_;
  std::size_t size_ = 1;
  bool failed_ = false;
};

}  // namespace nivola::json
