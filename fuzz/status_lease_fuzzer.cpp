// libFuzzer target over the status bar's two file readers: the renderer lease
// ("scene-overlay.json") and the status position file. The first byte picks the reader (even:
// lease, odd: position); the rest is the file's content, written as a private file and read back
// through the reader, and also handed to the parser directly. Besides crashes and hangs it checks
// that the two paths agree, and what the bar relies on: an owner is a UUID of a version-2 lease
// for this very process, and a position is finite.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/files.h"
#include "status_bar/status_bar.h"

namespace {

namespace files = platform::files;
constexpr double kNow = 1765000000000;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& folder() {
  static const std::string path = [] {
    std::string pattern = files::temporaryDirectory() + "/status-lease-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }();
  return path;
}

void lease(std::string_view content) {
  files::writeFileAtomic(files::joinPath(folder(), orvane::kRendererLeaseFile), content);
  const auto read = orvane::QKReadRendererLease(folder());
  const bool fits = !content.empty() && content.size() <= orvane::kRendererLeaseCap;
  const auto parsed = fits ? nivola::json::parseObject(content) : std::nullopt;
  check(read.has_value() == parsed.has_value());
  if (!read) return;
  check(*read == *parsed);
  for (const bool allowed : {true, false}) {
    const nlohmann::json metadata = {
        {"desktopAllowed", allowed}, {"processIdentifier", 4242}, {"context", 42}, {"visible", true}};
    const auto owner = orvane::QKStatusOverlayOwner(&*read, metadata, kNow);
    if (owner) {
      check(allowed);
      check(orvane::QKIsUUIDString(*owner));
      check((*read)["version"] == 2 && (*read)["processIdentifier"] == 4242 && (*read)["visible"] == true);
      const double time = (*read)["time"].get<double>();
      check(time <= kNow + 250 && kNow - time < 3000);
    }
    if (orvane::QKStatusVersion1LeaseHolds(&*read, metadata, kNow)) {
      check(!owner);
      check((*read)["version"] == 1 && (*read)["context"] == 42);
    }
  }
}

void position(std::string_view content) {
  files::writeFileAtomic(files::joinPath(folder(), orvane::kStatusPositionFile), content);
  const auto read = orvane::QKReadStatusPosition(folder());
  const auto parsed = orvane::QKParseStatusPosition(content);
  check(read.has_value() == parsed.has_value());
  if (!read) return;
  check(std::isfinite(read->x) && std::isfinite(read->y));
  check(read->x == parsed->x && read->y == parsed->y);
  check(!content.empty() && content.size() <= orvane::kStatusPositionCap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    lease(content);
  else
    position(content);
  return 0;
}
