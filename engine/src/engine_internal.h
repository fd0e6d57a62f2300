#pragma once
// Helpers shared by the engine's request, key and preference code.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <rime_api.h>
#include <nlohmann/json.hpp>

#include "base/keysyms.h"
#include "engine/engine.h"

namespace orvane::detail {

using namespace nivola::keysym;

// Longest raw input the engine is allowed to grow to by typing, in bytes.
inline constexpr std::size_t kInputCap = 128;
inline constexpr std::size_t kMaxCandidateIndex = 4096;
inline constexpr std::size_t kMaxVisibleCandidates = 9;

[[noreturn]] inline void throwNotNumber(const nlohmann::json& value) {
  throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                           &value);
}

// An integer parameter: a fraction is dropped and true/false count as 1/0. The result keeps
// the low bits of the integer, as the JSON library converts integers; a fractional value is
// first truncated into the 64-bit range, so no conversion goes out of range.
template <class T>
T integerOf(const nlohmann::json& value) {
  static_assert(std::is_integral_v<T>);
  if (value.is_number_float()) {
    const double t = std::trunc(value.get<double>());
    if (std::isnan(t)) return 0;
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (t < -kTwo63) return static_cast<T>(std::numeric_limits<std::int64_t>::min());
    if (t < kTwo63) return static_cast<T>(static_cast<std::int64_t>(t));
    if (t < kTwo64) return static_cast<T>(static_cast<std::uint64_t>(t));
    return static_cast<T>(std::numeric_limits<std::uint64_t>::max());
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Integers as the library converts them; any other type raises its type error.
  return value.get<T>();
}

// A value that must be a JSON number (booleans refused), read as T.
template <class T>
T numberOf(const nlohmann::json& value) {
  if (!value.is_number()) throwNotNumber(value);
  return integerOf<T>(value);
}

// What one request acts on: librime's table, the session, the revision it was last given and
// the punctuation in effect for this request (the caller's choice, else the preference).
struct Call {
  const rime_api_t* api;
  std::uint64_t session;
  std::uint64_t revision;
  bool chinesePunctuation = true;

  std::string rawInput() const;
  std::size_t caretPosition() const;
  bool optionOn(const char* name) const;
  void setOptionIfDifferent(const char* name, bool value) const;
  std::string currentSchema() const;
};

// The composition snapshot of the call's session, carrying `revision` (the caller counts).
nlohmann::json snapshot(const Call& call, std::uint64_t revision);

// The literal English word offered first while the English schema composes, or empty.
std::string englishLiteralCandidate(const Call& call);

// The key logic of "key" and "english-key"; sets the own commit and returns "handled".
bool pinyinKey(const Engine& engine, const Call& call, const nlohmann::json& request, std::string& ownCommit);
bool englishKey(const Engine& engine, const Call& call, const nlohmann::json& request, std::string& ownCommit);

// Raises "STALE_COMPOSITION" when the request's "revision" differs from the call's. With
// required false a missing member passes.
void checkRevision(const Call& call, const nlohmann::json& request, bool required);

}  // namespace orvane::detail
