// The errors, what the file sources share, and queries about one item. Reads and writes
// (files_io), moves and copies (files_copy), paths (files_paths), extended attributes
// (files_xattr) and the trash (files_trash) each have a source of their own.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>

#include "base/codec.h"
#include "base/fd.h"
#include "base/io.h"
#include "files_detail.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform::detail {
std::atomic<void (*)(const std::string&)> gAtomicWriteHook{nullptr};
std::atomic<void (*)(const std::string&)> gBeforeRenameHook{nullptr};
std::atomic<void (*)(const std::string&)> gBeforeCopyModesHook{nullptr};
std::atomic<bool> gForceCrossDevice{false};
std::atomic<void (*)(const std::string&)> gAsideHook{nullptr};
std::atomic<void (*)(const std::string&)> gNewFileHook{nullptr};
std::atomic<bool> gNoUnnamedFiles{false};
}  // namespace platform::detail

namespace platform::files {
namespace {

// std::system_error appends ": <error text>" to this.
std::string describe(const std::string& operation, const std::string& path) {
  return path.empty() ? operation : operation + " " + path;
}

}  // namespace

namespace detail {

[[noreturn]] void fail(int err, const std::string& operation, const std::string& path) {
  throw FileError(err, operation, path);
}

// The names in an open folder, without "." and "..". `shown` names the folder in errors.
std::vector<std::string> entryNames(DIR* dir, const std::string& shown) {
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) fail(errno, "read folder", shown);
  return names;
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  if (!nivola::io::writeAll(fd, data)) fail(errno, "write", path);
}

// renameat() that fails with EEXIST instead of replacing. Falls back to link+unlink (files) or
// an existence check (folders) where the file system lacks RENAME_NOREPLACE.
int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  struct stat st {};
  if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return errno;
    if (::unlinkat(fromDir, from.c_str(), 0) != 0) {
      int e = errno;
      ::unlinkat(toDir, to.c_str(), 0);
      return e;
    }
    return 0;
  }
  struct stat dst {};
  if (::fstatat(toDir, to.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return errno;
  return 0;
}

int renameNoReplace(const std::string& from, const std::string& to) {
  return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

std::string randomSuffix() {
  std::uint8_t bytes[kRandomSuffixDigits / 2];
  ssize_t got = -1;
  do {
    got = ::getrandom(bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  // A name made some other way could be guessed, and taken first, by whoever may write the folder.
  if (got != static_cast<ssize_t>(sizeof bytes)) fail(got < 0 ? errno : EIO, "random", "");
  return nivola::codec::toHex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

bool hasRandomSuffix(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomSuffixDigits || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace detail

namespace {
using detail::entryNames;
using detail::fail;
using Fd = nivola::UniqueFd;
}  // namespace

FileError::FileError(int err, const std::string& operation, const std::string& path)
    : std::system_error(err, std::generic_category(), describe(operation, path)), path_(path), operation_(operation) {}

MoveIncomplete::MoveIncomplete(const std::string& from, const std::string& to, std::vector<std::string> leftovers)
    : FileError(ENOTEMPTY, "move", from),
      destination_(to),
      leftovers_(std::move(leftovers)),
      message_("move " + from + " -> " + to + ": copied, " + std::to_string(leftovers_.size()) +
               (leftovers_.size() == 1 ? " item" : " items") + " left at the source") {}

// ---- queries ------------------------------------------------------------------------------

ItemType itemType(const std::string& path, bool followLinks) {
  struct stat st {};
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return ItemType::none;
  if (S_ISREG(st.st_mode)) return ItemType::regular;
  if (S_ISDIR(st.st_mode)) return ItemType::directory;
  if (S_ISLNK(st.st_mode)) return ItemType::symlink;
  return ItemType::other;
}

bool itemExists(const std::string& path, bool followLinks) { return itemType(path, followLinks) != ItemType::none; }

ItemAttributes itemAttributes(const std::string& path, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) fail(errno, "attributes of", path);
  ItemAttributes a;
  a.type = S_ISREG(st.st_mode)   ? ItemType::regular
           : S_ISDIR(st.st_mode) ? ItemType::directory
           : S_ISLNK(st.st_mode) ? ItemType::symlink
                                 : ItemType::other;
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  a.permissions = st.st_mode & 07777;
  a.owner = st.st_uid;
  a.group = st.st_gid;
  return a;
}

void setPermissions(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode & 07777) != 0) fail(errno, "chmod", path);
}

std::vector<std::string> directoryContents(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) fail(errno, "open folder", path);
  std::vector<std::string> names = entryNames(dir.get(), path);
  std::sort(names.begin(), names.end());
  return names;
}

bool isExecutableFile(const std::string& path) {
  return itemType(path, true) == ItemType::regular && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<FileIdentity> fileIdentity(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return identityOf(st);
}

std::optional<FileIdentity> pathIdentity(const std::string& path, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return identityOf(st);
}

}  // namespace platform::files
