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

// The clock the file system stamps files with, in nanoseconds since 1970.
std::int64_t QKStampClock();
// Device, inode, size and times of the file (links followed); nothing when it cannot be reached.
std::optional<QKFileStamp> QKStampOf(const std::string& path);
// The same of the item itself, a link not followed (for files that are read without following one).
std::optional<QKFileStamp> QKLinkStampOf(const std::string& path);
// Whether a file read at readAt (the stamp clock before the read) may be known by its stamp
// afterwards: one whose times fall in the clock tick of the read may change again without them
// moving.
inline bool QKStampTrusted(const QKFileStamp& stamp, std::int64_t readAt) {
  return stamp.modified < readAt && stamp.changed < readAt;
}

}  // namespace orvane
