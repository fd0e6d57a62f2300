#pragma once
// Strict field readers shared by the record decoders: a wrong JSON type anywhere is a
// DecodingError, and a boolean is never taken for a number. A reader takes the value and the
// key it came from (for the error); required() and optional() apply one to a field of an object,
// so each key is written once.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "finder_tools/errors.h"

namespace finder_tools::detail {

using nlohmann::json;

inline const json& object(const json& value, const char* what) {
  if (!value.is_object()) throw DecodingError(std::string(what) + " is not an object");
  return value;
}

// The value under key, or nullptr when it is missing or null.
inline const json* present(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

template <class Read>
using ReadType = std::invoke_result_t<Read, const json&, const char*>;

// A field that must be there and not null.
template <class Read>
ReadType<Read> required(const json& object, const char* key, Read read) {
  const json* value = present(object, key);
  if (!value) throw DecodingError(std::string("missing \"") + key + "\"");
  return read(*value, key);
}

// A field that may be missing or null; absent then.
template <class Read>
std::optional<ReadType<Read>> optional(const json& object, const char* key, Read read) {
  const json* value = present(object, key);
  if (!value) return std::nullopt;
  return read(*value, key);
}

// A field that may be missing or null; `fallback` then.
template <class Read>
ReadType<Read> optional(const json& object, const char* key, Read read, ReadType<Read> fallback) {
  const json* value = present(object, key);
  return value ? read(*value, key) : std::move(fallback);
}

inline std::string string(const json& value, const char* key) {
  if (!value.is_string()) throw DecodingError(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

inline bool boolean(const json& value, const char* key) {
  if (!value.is_boolean()) throw DecodingError(std::string("\"") + key + "\" is not a boolean");
  return value.get<bool>();
}

inline std::uint64_t unsignedInteger(const json& value, const char* key) {
  // nlohmann keeps non-negative integer literals as unsigned; negatives, fractions and
  // exponents arrive as other number kinds and are refused.
  if (!value.is_number_unsigned()) {
    throw DecodingError(std::string("\"") + key + "\" is not a non-negative integer");
  }
  return value.get<std::uint64_t>();
}

inline double number(const json& value, const char* key) {
  if (!value.is_number()) throw DecodingError(std::string("\"") + key + "\" is not a number");
  return value.get<double>();
}

// A nested record, read by its own decoder.
template <class Record>
Record record(const json& value, const char*) {
  return Record::fromJSON(value);
}

// An array whose every element is read by `read`.
template <class Read>
std::vector<ReadType<Read>> array(const json& value, const char* key, Read read) {
  if (!value.is_array()) throw DecodingError(std::string("\"") + key + "\" is not an array");
  std::vector<ReadType<Read>> result;
  result.reserve(value.size());
  for (const json& item : value) result.push_back(read(item, key));
  return result;
}

inline std::vector<std::string> strings(const json& value, const char* key) { return array(value, key, string); }

template <class Record>
std::vector<Record> records(const json& value, const char* key) {
  return array(value, key, record<Record>);
}

// The JSON array of records, each written by its own encoder.
template <class Record>
json recordsJSON(const std::vector<Record>& records) {
  json result = json::array();
  for (const Record& item : records) result.push_back(item.toJSON());
  return result;
}

}  // namespace finder_tools::detail
