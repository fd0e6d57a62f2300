#pragma once
// Orvane.InputHost: the JSON-lines loop around one Engine. The line handling lives here, apart
// from main, so the tests and the fuzzer drive exactly what the program runs.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "engine/engine.h"

namespace orvane::input_host {

// Longest request line handled, newline not counted.
inline constexpr std::size_t kMaxLineBytes = 65536;
// Deepest nesting of arrays and objects accepted in a request line; deeper lines are rejected.
inline constexpr std::size_t kMaxNestingDepth = nivola::json::kMaxDepth;

// One output line: compact JSON, keys in byte order, raw UTF-8, then a newline. Throws
// nlohmann::json::type_error for text that is not valid UTF-8 (never replaced).
std::string formatLine(const nlohmann::json& object);

// The fixed lines.
std::string readyLine(Engine& engine);
std::string fatalLine();

// The integer "id" of a failure reply, derived from whatever the request line parsed to
// (null when it did not parse).
std::int32_t rejectedId(const nlohmann::json& request);

// Answers one request line: the success reply, or the failure reply for any error.
std::string handleLine(Engine& engine, std::string_view line);

// The values one request line leaves: the parsed request and the reply object. The program
// writes the reply line first and frees these after it, so the peer never waits for that.
struct LineValues {
  nlohmann::json request;
  nlohmann::json reply;
};
// The same answer, the values kept in `values` (replaced) instead of freed before returning.
std::string handleLine(Engine& engine, std::string_view line, LineValues& values);

enum class ReadStatus { Line, End, TooLong };
// Reads up to the next newline byte (not kept). A final line without a newline still counts.
// A line longer than kMaxLineBytes is recognised while reading and gives TooLong. A read error
// gives End.
ReadStatus readLine(std::streambuf& in, std::string& line);

// The whole program: command line, start-up, ready event, loop, teardown. Returns the exit
// status (0 at end of input, 1 after the fatal event).
int run(int argc, const char* const* argv, std::streambuf& in, std::ostream& out);

}  // namespace orvane::input_host
