// libFuzzer target over the property-list reader (binary lists start with "bplist00", anything
// else takes the XML path). Besides crashes, aborts, hangs and memory blow-ups it checks what a
// reader of another user's Info.plist relies on: a result is strict UTF-8, no bigger and no
// deeper than the check before parsing allowed, and can be written back in both forms and read
// again as the same value.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/bundle.h"
#include "plist_check.h"

namespace {

using nivola::json::Value;

// Values and keys, and the nesting of arrays and objects.
void measure(const Value& value, std::size_t depth, std::uint64_t& count, std::size_t& deepest) {
  ++count;
  if (!value.is_structured()) return;
  if (depth + 1 > deepest) deepest = depth + 1;
  // Recursion no deeper than the check allowed (512 levels).
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) ++count;
    measure(*it, depth + 1, count, deepest);
  }
}

// libplist writes -0.0 as "0.0" in XML.
void dropZeroSign(Value& value) {
  if (value.is_number_float() && value.get<double>() == 0.0) value = 0.0;
  if (value.is_structured())
    for (auto& item : value) dropZeroSign(item);
}

std::string dump(const Value& value) {
  auto text = nivola::json::tryDumpCompact(value);
  if (!text) std::abort();  // a string that is not UTF-8
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = platform::bundle::parsePropertyList(bytes);
  if (!value) return 0;
  const std::string text = dump(*value);

  const auto limits = platform::plist_check::limitsFor(size);
  std::uint64_t count = 0;
  std::size_t deepest = 0;
  measure(*value, 0, count, deepest);
  if (count > limits.objects || deepest > limits.depth) std::abort();

  // Every value read has a property-list form, and reads back as itself from either form (the
  // dumps compare NaN equal to NaN).
  using platform::bundle::PlistFormat;
  const auto binary =
      platform::bundle::parsePropertyList(platform::bundle::serializePropertyList(*value, PlistFormat::binary));
  if (!binary || dump(*binary) != text) std::abort();
  auto xml = platform::bundle::parsePropertyList(platform::bundle::serializePropertyList(*value, PlistFormat::xml));
  if (!xml) std::abort();
  Value plain = *value;
  dropZeroSign(plain);
  dropZeroSign(*xml);
  if (dump(*xml) != dump(plain)) std::abort();
  return 0;
}
