// libFuzzer target over a pointer skin configuration as the host takes it: the JSON text, then
// every role entry through `prepare` at the configuration's size (kept to the accepted range).
// Besides crashes, aborts, hangs and memory blow-ups it checks what the window server relies on:
// a prepared cursor has 1 to 24 samples, a hotspot inside the cursor, and two or three strips of
// the size's multiples, one cell per sample.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "pointer_host/animation.h"
#include "pointer_host/failure.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nivola::pointer_host;
  auto config = nivola::json::parseObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config || !config->contains("entries") || !(*config)["entries"].is_array()) return 0;
  unsigned cursorSize = 32;
  if (config->contains("size") && (*config)["size"].is_number())
    cursorSize = 24 + static_cast<unsigned>(std::fabs(std::fmod((*config)["size"].get<double>(), 73.0)));
  for (const auto& entry : (*config)["entries"]) {
    try {
      const CursorDescription prepared = prepare(entry, cursorSize);
      check(prepared.count >= 1 && prepared.count <= kMaxSamples);
      check(prepared.x >= 0 && prepared.x < cursorSize && prepared.y >= 0 && prepared.y < cursorSize);
      check(prepared.images.size() == 2 || prepared.images.size() == 3);
      check(prepared.decoded.size() == prepared.images.size());
      for (std::size_t i = 0; i < prepared.decoded.size(); ++i) {
        const Image& strip = prepared.decoded[i];
        check(strip.width % cursorSize == 0 && strip.width / cursorSize >= 1 && strip.width / cursorSize <= 4);
        check(strip.height == strip.width * prepared.count);
        check(i > 0 || strip.width == cursorSize);
      }
    } catch (const PointerFailure&) {
    }
  }
  return 0;
}
