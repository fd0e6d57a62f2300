#pragma once
// Strict field readers shared by the record decoders: a wrong JSON type anywhere is a
// DecodingError, and a boolean is never taken for a number.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "finder_core/records.h"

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

inline const json& required(const json& object, const char* key) {
  const json* value = present(object, key);
  if (!value) throw DecodingError(std::string("missing \"") + key + "\"");
  return *value;
}

inline std::string string(const json& value, const char* key) {
  if (!value.is_string()) throw DecodingError(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

inline bool boolean(const json& value, const char* key) {
  if (!value.is_boolean()) throw DecodingError(std::string("\"") + key + "\" is not a boolean");
  return value.get<bool>();
}

inline std::vector<std::string> strings(const json& value, const char* key) {
  if (!value.is_array()) throw DecodingError(std::string("\"") + key + "\" is not an array");
  std::vector<std::string> result;
  result.reserve(value.size());
  for (const json& item : value) result.push_back(string(item, key));
  return result;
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

}  // namespace finder_tools::detail
