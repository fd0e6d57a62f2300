// libFuzzer target over the host's line handling: each input is a stream of request lines fed
// to one long-lived Engine exactly as Orvane.InputHost's loop feeds them. Every reply must be
// one JSON object line; anything else, or a crash, is a finding.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "fuzz_engine.h"
#include "input_host/host.h"

using fuzzing::engine;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::startEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::stringbuf in(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  while (orvane::input_host::readLine(in, line) == orvane::input_host::ReadStatus::Line) {
    const std::string reply = orvane::input_host::handleLine(*engine, line);
    if (reply.empty() || reply.back() != '\n') std::abort();
    const auto parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object() || !parsed.contains("ok")) std::abort();
  }
  return 0;
}
