#include "input_host/host.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace orvane::input_host {

namespace fs = std::filesystem;
using nlohmann::json;

std::string formatLine(const json& object) {
  std::string line = nivola::json::dumpCompact(object);
  line.push_back('\n');
  return line;
}

std::string readyLine(Engine& engine) {
  return formatLine(json{{"event", "ready"}, {"result", engine.request(json{{"method", "ping"}})}});
}

std::string fatalLine() { return formatLine(json{{"error", "ENGINE_INITIALIZATION_FAILED"}, {"event", "error"}}); }

std::int32_t rejectedId(const json& request) {
  if (!request.is_object()) return 0;
  auto it = request.find("id");
  if (it == request.end()) return 0;
  const json& id = *it;
  if (id.is_boolean()) return id.get<bool>() ? 1 : 0;
  if (id.is_number_unsigned()) return static_cast<std::int32_t>(id.get<std::uint64_t>());
  if (id.is_number_integer()) return static_cast<std::int32_t>(id.get<std::int64_t>());
  if (id.is_number_float()) {
    // Drop the fraction, then keep the low 32 bits of that integer; computed on the double so
    // that values far outside 64 bits still give a defined answer.
    double low = std::fmod(std::trunc(id.get<double>()), 4294967296.0);
    if (low < 0) low += 4294967296.0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
  }
  return 0;
}

std::string handleLine(Engine& engine, std::string_view line, LineValues& values) {
  json& request = values.request;
  request = nullptr;
  try {
    request = nivola::json::parseOrThrow(line, kMaxNestingDepth);
    if (!request.is_object()) throw std::invalid_argument("request is not an object");
    auto it = request.find("id");
    if (it == request.end()) throw std::invalid_argument("request has no id");
    json id = *it;

    const auto start = std::chrono::steady_clock::now();
    json result = engine.request(request);
    const auto end = std::chrono::steady_clock::now();
    result["latencyMs"] = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000.0;

    values.reply = json{{"id", std::move(id)}, {"ok", true}, {"result", std::move(result)}};
    return formatLine(values.reply);
  } catch (...) {
    values.reply = json{{"error", "REQUEST_REJECTED"}, {"id", rejectedId(request)}, {"ok", false}};
    return formatLine(values.reply);
  }
}

std::string handleLine(Engine& engine, std::string_view line) {
  LineValues values;
  return handleLine(engine, line, values);
}

ReadStatus readLine(std::streambuf& in, std::string& line) {
  line.clear();
  using traits = std::streambuf::traits_type;
  for (;;) {
    traits::int_type c;
    try {
      c = in.sbumpc();
    } catch (...) {
      // A file buffer reports a failed read by throwing; that ends the input like its end
      // does, and a line cut short by it is not handled.
      return ReadStatus::End;
    }
    if (traits::eq_int_type(c, traits::eof())) {
      return line.empty() ? ReadStatus::End : ReadStatus::Line;
    }
    if (c == '\n') return ReadStatus::Line;
    if (line.size() == kMaxLineBytes) return ReadStatus::TooLong;
    line.push_back(traits::to_char_type(c));
  }
}

namespace {

void writeLine(std::ostream& out, const std::string& line) {
  out << line;
  out.flush();
  if (!out) throw std::runtime_error("standard output failed");
}

}  // namespace

int run(int argc, const char* const* argv, std::streambuf& in, std::ostream& out) {
  std::optional<Engine> engine;
  try {
    if (argc != 3 || std::string_view(argv[1]) != "--user-data") {
      throw std::invalid_argument("Usage: Orvane.InputHost --user-data directory");
    }
    engine.emplace();
    const fs::path applicationDataRoot = fs::canonical(fs::absolute(argv[0])).parent_path();
    const fs::path userDataRoot = argv[2];
    engine->initialize(applicationDataRoot, userDataRoot);
    writeLine(out, readyLine(*engine));

    std::string line;
    LineValues values;
    for (;;) {
      const ReadStatus status = readLine(in, line);
      if (status != ReadStatus::Line) break;
      writeLine(out, handleLine(*engine, line, values));
      values = {};  // freed once the peer has its answer
    }
  } catch (...) {
    // Refused because another engine holds the data: the one failure a user can act on, named
    // on the host's own error stream (its output carries only the fatal event).
    try {
      throw;
    } catch (const UserDataInUse& inUse) {
      std::fprintf(stderr, "Orvane.InputHost: %s\n", inUse.what());
    } catch (...) {
    }
    engine.reset();
    try {
      writeLine(out, fatalLine());
    } catch (...) {
    }
    return 1;
  }
  engine.reset();
  return 0;
}

}  // namespace orvane::input_host
