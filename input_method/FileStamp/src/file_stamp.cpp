#include "file_stamp/file_stamp.h"

#include <sys/stat.h>

#include <ctime>

namespace orvane {

namespace {

std::int64_t nanos(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::int64_t QKStampClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

namespace {

QKFileStamp stampOf(const struct stat& st) {
  return QKFileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

}  // namespace

std::optional<QKFileStamp> QKStampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<QKFileStamp> QKLinkStampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

}  // namespace orvane
