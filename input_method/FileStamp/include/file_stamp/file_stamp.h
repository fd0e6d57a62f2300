#pragma once
// A small settings file that the key path or the scene tick consults again and again is read
// again only when its stamp says it may have changed. Main thread only, as both.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace orvane {

// A file's stamp is its identity as the platform's files layer knows it: device, inode, size and
// times (with its mode, owner and link count).
using QKFileStamp = platform::files::FileIdentity;

// The wall clock, in nanoseconds since 1970, to compare with files' times.
std::int64_t QKStampClock();
// Device, inode, size and times of the file (links followed); nothing when it cannot be reached.
std::optional<QKFileStamp> QKStampOf(const std::string& path);
// The same of the item itself, a link not followed (for files that are read without following one).
std::optional<QKFileStamp> QKLinkStampOf(const std::string& path);
// How old a file's times must be at a read for its stamp to stand for what was read.
inline constexpr std::int64_t kQKStampSettledNanos = platform::files::kSettledNanos;
// Whether a file read at readAt (the stamp clock before the read) may be known by its stamp
// afterwards: only when both its times were at least kQKStampSettledNanos old then.
inline bool QKStampTrusted(const QKFileStamp& stamp, std::int64_t readAt) { return stamp.settledAt(readAt); }

}  // namespace orvane
