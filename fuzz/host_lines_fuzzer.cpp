// libFuzzer target over the host's line handling: each input is a stream of request lines fed
// to one long-lived Engine exactly as Orvane.InputHost's loop feeds them. Every reply must be
// one JSON object line; anything else, or a crash, is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "input_host/host.h"

namespace {

namespace fs = std::filesystem;

orvane::Engine* engine = nullptr;
fs::path userDataRoot;

void finish() {
  delete engine;
  engine = nullptr;
  std::error_code ignored;
  if (!userDataRoot.empty()) fs::remove_all(userDataRoot, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dist = std::getenv("NIVOLA_DIST_DIR");
  if (!dist) dist = NIVOLA_DEFAULT_DIST_DIR;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-fuzz-XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  userDataRoot = templ;
  engine = new orvane::Engine();
  engine->initialize(dist, userDataRoot / "user");
  // Registered after librime's own singletons, so it runs before their destructors at exit.
  std::atexit(finish);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::stringbuf in(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  while (orvane::host::readLine(in, line) == orvane::host::ReadStatus::Line) {
    const std::string reply = orvane::host::handleLine(*engine, line);
    if (reply.empty() || reply.back() != '\n') std::abort();
    const auto parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object() || !parsed.contains("ok")) std::abort();
  }
  return 0;
}
