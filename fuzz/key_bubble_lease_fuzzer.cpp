// libFuzzer target over the key-bubble lease validation: the input is read as JSON (invalid JSON
// is skipped) and checked as the "keyBubble" object of a renderer lease. Besides crashes it checks
// what the display relies on: an accepted anchor lies within the rules it was accepted under.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "key_bubble/key_bubble.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lease = nlohmann::json::parse(input, nullptr, false);
  if (lease.is_discarded()) return 0;
  const auto anchor = orvane::QKKeyBubbleLeaseAnchor(lease);
  if (!anchor) return 0;
  check(lease.is_object());
  check(anchor->context >= 1 && anchor->context <= 9007199254740991ull);
  for (double v : {anchor->point.x, anchor->point.y}) check(std::floor(v) == v && std::fabs(v) <= 200000);
  check(anchor->scale >= 0.25 && anchor->scale <= 1.5);
  if (anchor->nubi) {
    check(anchor->width >= 39 * anchor->scale && anchor->width <= 58 * anchor->scale);
  } else {
    check(anchor->width == 0 && lease.size() == 6);
  }
  check(lease.size() == 6 || lease.size() == 7);
  check(!lease["version"].is_boolean() && !lease["scale"].is_boolean());
  return 0;
}
