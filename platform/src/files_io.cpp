// Bounded reads, whole-file reads, atomic writes and folder creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/fd.h"
#include "base/io.h"
#include "files_detail.h"
#include "platform/files.h"

namespace platform::files {
namespace {
using detail::fail;
using detail::renameNoReplace;
using detail::splitComponents;
using detail::writeAll;
using platform::detail::gAtomicWriteHook;
using Fd = nivola::UniqueFd;
}  // namespace

// ---- bounded reads ------------------------------------------------------------------------

BoundedRead readBoundedAt(int dirFd, const std::string& name, const BoundedReadOptions& options) {
  BoundedRead result;
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (options.noFollow) flags |= O_NOFOLLOW;
  Fd fd(::openat(dirFd, name.c_str(), flags));
  if (fd.get() < 0) {
    result.error = errno;
    if (errno == ENOENT || errno == ENOTDIR) {
      result.status = ReadStatus::missing;
    } else if (errno == ELOOP && options.noFollow) {
      result.status = ReadStatus::symlink;
    } else if (errno == ENXIO || errno == EISDIR) {
      result.status = ReadStatus::notRegular;
    } else {
      result.status = ReadStatus::failed;
    }
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.error = errno;
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.status = ReadStatus::notRegular;
    return result;
  }
  if (options.owner != OwnerCheck::any) {
    uid_t uid = options.owner == OwnerCheck::realUser ? ::getuid() : ::geteuid();
    if (st.st_uid != uid || (options.privateOnly && (st.st_mode & 077) != 0)) {
      result.status = ReadStatus::wrongOwner;
      return result;
    }
  }
  if (static_cast<std::uint64_t>(st.st_size) > options.cap) {
    result.status = ReadStatus::tooLarge;
    return result;
  }
  // The size may change under us: read until end of file but never more than cap + 1 bytes.
  auto read = nivola::io::readAll(fd.get(), std::min(options.cap, std::numeric_limits<std::size_t>::max() - 1),
                                  static_cast<std::size_t>(st.st_size));
  if (read.error != 0) {
    result.error = read.error;
    return result;
  }
  if (read.tooLarge) {
    result.status = ReadStatus::tooLarge;
    return result;
  }
  result.data = std::move(read.data);
  result.status = ReadStatus::ok;
  return result;
}

BoundedRead readBounded(const std::string& path, const BoundedReadOptions& options) {
  return readBoundedAt(AT_FDCWD, path, options);
}

std::string readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, "read", path);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "read", path);
  auto read =
      nivola::io::readAll(fd.get(), std::numeric_limits<std::size_t>::max() - 1, static_cast<std::size_t>(st.st_size));
  if (read.error != 0) fail(read.error, "read", path);
  return std::move(read.data);
}

// ---- writes -------------------------------------------------------------------------------

namespace {

// Puts the temporary file in place by swapping it with the item at the path and removing what it
// held. False (nothing changed) where the swap cannot be made (no item there, a folder, a file
// system without it) or its end cannot be removed: the caller renames as usual.
bool swapInPlace(const std::string& temp, const std::string& path) {
  // A folder is never swapped out, not even for a moment.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return false;
  if (::unlink(temp.c_str()) == 0) return true;
  // Swapped back: the path holds what it held, the temporary name the new content.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return true;
  return false;
}

}  // namespace

void writeFileAtomic(const std::string& path, std::string_view data, const WriteOptions& options) {
  std::string folder = parentPath(path);
  std::string name = lastPathComponent(path);
  if (name.empty()) fail(EINVAL, "write", path);
  // Keep the temporary name within NAME_MAX whatever the final name's length.
  std::string temp = joinPath(folder, "." + name.substr(0, 200) + ".tmp-XXXXXX");
  // mkostemp creates the file 0600 with O_EXCL: nobody else can read the content meanwhile.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) fail(errno, "write", path);
  try {
    writeAll(fd.get(), data, path);
    if (options.sync && ::fsync(fd.get()) != 0) fail(errno, "sync", path);
    // mkostemp's 0600 is cut by the umask: set the mode asked for exactly.
    if (::fchmod(fd.get(), options.mode & 07777) != 0) fail(errno, "chmod", path);
    fd.reset();
    if (auto hook = gAtomicWriteHook.load()) hook(temp);
    if (options.noReplace) {
      int err = renameNoReplace(temp, path);
      if (err != 0) fail(err, "write", path);
    } else if (options.transient && swapInPlace(temp, path)) {
      // Done: the old file was swapped out and removed.
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
      fail(errno, "write", path);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (options.sync) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }
}

void createDirectories(const std::string& path, mode_t mode) {
  std::string full = standardizePath(path);
  if (full.empty()) fail(EINVAL, "create folder", path);
  std::string prefix = full[0] == '/' ? "" : ".";
  for (const auto& part : splitComponents(full)) {
    prefix += "/" + part;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail(err == EEXIST ? ENOTDIR : err, "create folder", prefix);
  }
}

}  // namespace platform::files
