// Bounded reads, whole-file reads, atomic writes and folder creation.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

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

// ---- transient files -----------------------------------------------------------------------

struct TransientFile::Kept {
  Fd fd;
  std::string name;       // its hidden name beside the path; empty while it is at the path
  FileIdentity identity;  // as it was made
};

// The break of a lease is signalled to its holder with SIGIO, whose default ends the process. Looked
// at whenever a transient file is made, before it can take any lease.
void detail::ignoreLeaseBreaks() {
  struct sigaction current {};
  if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  // A handler rather than SIG_IGN, which programs started from here would inherit.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  quiet.sa_flags = SA_RESTART;
  ::sigemptyset(&quiet.sa_mask);
  ::sigaction(SIGIO, &quiet, nullptr);
}

namespace {

// A write lease on the file: granted only while no other open file description has it. While it
// is held, an open of the file waits for its release (or fails at once when non-blocking).
class WriteLease {
 public:
  explicit WriteLease(int fd) : fd_(::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? fd : -1) {}
  ~WriteLease() { release(); }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether `name` is the kept file itself: the same inode, a regular file with no other name.
bool namesOnly(const std::string& name, const FileIdentity& kept, struct stat& st) {
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && identityOf(st).sameFile(kept) && st.st_nlink == 1;
}

// The hidden files that earlier writers of the path left when they were killed: regular files of
// this user that nobody has open, which a lease tells (a live writer keeps its own open).
void removeLeftovers(const std::string& folder, const std::string& prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  const std::size_t length = prefix.size() + 6;  // the six characters mkostemp fills in
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name.size() != length || name.compare(0, prefix.size(), prefix) != 0) continue;
    Fd fd(::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const WriteLease alone(fd.get());
    if (alone) ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
}

}  // namespace

TransientFile::TransientFile(std::string path, mode_t mode)
    : path_(std::move(path)),
      folder_(parentPath(path_)),
      // Within NAME_MAX whatever the name's length.
      prefix_("." + lastPathComponent(path_).substr(0, 200) + ".kept-"),
      mode_(mode & 07777) {
  detail::ignoreLeaseBreaks();
}

TransientFile::~TransientFile() {
  if (spare_) drop(*spare_);
}

void TransientFile::drop(Kept& file) {
  // Only what is still the kept file is removed: the hidden name may have been given to another.
  struct stat st {};
  if (!file.name.empty() && ::lstat(file.name.c_str(), &st) == 0 && identityOf(st).sameFile(file.identity))
    ::unlink(file.name.c_str());
  file.fd.reset();
}

void TransientFile::write(std::string_view data) {
  if (lastPathComponent(path_).empty()) fail(EINVAL, "write", path_);
  // A kept file is written again only while nobody else has it open, and an open that began
  // while it was at the path (and ends now) waits until the write is done: a reader keeps reading
  // the content it found whole. Its hidden name must still be it alone (no other link, no other
  // item put there); its mode is set again when it was changed.
  std::optional<WriteLease> lease;
  bool reused = false;
  if (spare_) {
    lease.emplace(spare_->fd.get());
    struct stat st {};
    if (*lease && namesOnly(spare_->name, spare_->identity, st) &&
        ((st.st_mode & 07777) == mode_ || ::fchmod(spare_->fd.get(), mode_) == 0)) {
      reused = true;
    } else {
      lease.reset();
      drop(*spare_);
      spare_.reset();
    }
  }
  if (!spare_) {
    // Looked for once, and again after a write failed (the folder was away, say): reading the
    // folder costs what it holds.
    if (!swept_) removeLeftovers(folder_, prefix_);
    swept_ = true;
    // mkostemp creates the file 0600 with O_EXCL: nobody else can read the content meanwhile.
    // Appending, a write after emptying it starts at the beginning.
    std::string temp = joinPath(folder_, prefix_ + "XXXXXX");
    auto fresh = std::make_unique<Kept>();
    fresh->fd.reset(::mkostemp(temp.data(), O_CLOEXEC | O_APPEND));
    if (!fresh->fd) fail(errno, "write", path_);
    fresh->name = std::move(temp);
    struct stat st {};
    // mkostemp's 0600 is cut by the umask: set the mode asked for exactly.
    if (::fstat(fresh->fd.get(), &st) != 0 || ::fchmod(fresh->fd.get(), mode_) != 0) {
      const int err = errno;
      ::unlink(fresh->name.c_str());
      fail(err, "write", path_);
    }
    fresh->identity = identityOf(st);
    spare_ = std::move(fresh);
  }
  Kept& spare = *spare_;
  try {
    // Emptied first: pages of the old content that a reader spliced into a pipe leave the file
    // as they are, instead of being written over.
    if (reused && ::ftruncate(spare.fd.get(), 0) != 0) fail(errno, "write", path_);
    writeAll(spare.fd.get(), data, path_);
    if (auto hook = gAtomicWriteHook.load()) hook(spare.name);
    if (lease) lease->release();
    // A folder is never swapped out, not even for a moment.
    struct stat st {};
    const bool there = ::lstat(path_.c_str(), &st) == 0;
    if (!there && errno != ENOENT) fail(errno, "write", path_);
    if (there && S_ISDIR(st.st_mode)) fail(EISDIR, "write", path_);
    if (there && ::renameat2(AT_FDCWD, spare.name.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
      // The hidden name now holds what the path held: kept for the next write when it is the
      // file this object put there, removed otherwise, as a rename over it would have removed it.
      std::string hidden = std::move(spare.name);
      std::unique_ptr<Kept> previous = std::move(published_);
      published_ = std::move(spare_);
      if (previous && S_ISREG(st.st_mode) && identityOf(st).sameFile(previous->identity)) {
        previous->name = std::move(hidden);
        spare_ = std::move(previous);
      } else {
        ::unlink(hidden.c_str());
      }
      return;
    }
    // Nothing there, or a file system without the swap: renamed over it.
    if (::rename(spare.name.c_str(), path_.c_str()) != 0) fail(errno, "write", path_);
    spare.name.clear();
    published_ = std::move(spare_);
  } catch (...) {
    // Nothing is left beside the path on failure.
    swept_ = false;
    lease.reset();
    if (spare_) {
      drop(*spare_);
      spare_.reset();
    }
    throw;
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
