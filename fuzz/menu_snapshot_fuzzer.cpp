// libFuzzer target over the menu snapshot decoder, the extension's only reader of what the tools
// application broadcasts. Besides crashes it checks that whatever it adopts passes validation
// and comes back unchanged through its own encoding and decoding.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "finder_tools/menu_snapshot.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto snapshot = finder_tools::FinderMenuSnapshot::decode(nlohmann::json(text));
  if (!snapshot) return 0;
  check(size <= finder_tools::menuSnapshotMaxBytes);
  try {
    snapshot->validated();
  } catch (...) {
    std::abort();
  }
  const auto again = finder_tools::FinderMenuSnapshot::decode(snapshot->encode());
  check(again && *again == *snapshot);
  return 0;
}
