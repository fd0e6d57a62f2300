#include "file_stamp/file_stamp.h"

#include <ctime>

namespace orvane {

std::int64_t QKStampClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::optional<QKFileStamp> QKStampOf(const std::string& path) { return platform::files::pathIdentity(path, true); }

std::optional<QKFileStamp> QKLinkStampOf(const std::string& path) { return platform::files::pathIdentity(path, false); }

}  // namespace orvane
