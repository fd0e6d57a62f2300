#pragma once
// A small settings file that the key path or the scene tick consults again and again is read
// again only when its stamp says it may have changed. Main thread only, as both.
#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

struct QKFileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds since 1970
  bool operator==(const QKFileStamp&) const = default;
};

// The wall clock, in nanoseconds since 1970, to compare with files' times.
std::int64_t QKStampClock();
// Device, inode, size and times of the file (links followed); nothing when it cannot be reached.
std::optional<QKFileStamp> QKStampOf(const std::string& path);
// The same of the item itself, a link not followed (for files that are read without following one).
std::optional<QKFileStamp> QKLinkStampOf(const std::string& path);
// How old a file's times must be at a read for its stamp to stand for what was read: file systems
// stamp from a coarse clock, some in whole seconds (or two), so a file changed again soon after
// may keep every time it had.
inline constexpr std::int64_t kQKStampSettledNanos = 2'000'000'000;
// Whether a file read at readAt (the stamp clock before the read) may be known by its stamp
// afterwards: only when both its times were at least kQKStampSettledNanos old then.
inline bool QKStampTrusted(const QKFileStamp& stamp, std::int64_t readAt) {
  return stamp.modified <= readAt - kQKStampSettledNanos && stamp.changed <= readAt - kQKStampSettledNanos;
}

}  // namespace orvane
