// New files that appear whole or not at all, and private temporary folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/fd.h"
#include "files_detail.h"
#include "platform/files.h"

namespace platform::files {
namespace {
using detail::fail;
using Fd = nivola::UniqueFd;

constexpr std::string_view kHiddenPrefix = detail::kNewFilePrefix;
constexpr std::string_view kPrivatePrefix = ".nivola-private-";
constexpr std::size_t kMkdtempLetters = 6;

bool mkdtempLetters(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Whether `name` in the folder is the file or folder open on `fd` (the same device and inode).
bool namesIt(int dirFd, const std::string& name, int fd) {
  struct stat there {};
  struct stat held {};
  return ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         detail::sameFile(there, held);
}

// Opens the entry without following a link and takes its lock when nobody holds it: then no live
// process of ours owns it. Nothing when it is not ours or not of the kind wanted.
Fd abandoned(int dirFd, const std::string& name, bool folder) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) return {};
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return {};
  Fd fd(::openat(dirFd, name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !detail::sameFile(opened, st)) return {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

std::vector<std::string> namesIn(int dirFd, const std::string& shown) {
  int listed = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
  if (!dir) {
    ::close(listed);
    return {};
  }
  try {
    return detail::entryNames(dir.get(), shown);
  } catch (const FileError&) {
    return {};
  }
}

// Hidden files that writers killed before they published left in the folder. Best effort.
void sweepHiddenFiles(int dirFd, const std::string& folder) {
  for (const std::string& name : namesIn(dirFd, folder)) {
    if (!detail::hasRandomSuffix(name, kHiddenPrefix)) continue;
    const Fd held = abandoned(dirFd, name, false);
    if (held && namesIt(dirFd, name, held.get())) ::unlinkat(dirFd, name.c_str(), 0);
  }
}

// A private folder's whole content, removed through descriptors opened without following links.
void removeContent(int dirFd, const std::string& shown) {
  for (const std::string& name : namesIn(dirFd, shown)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const Fd inner = detail::openFolderToEmpty(dirFd, name, st, true);
      if (inner) removeContent(inner.get(), shown + "/" + name);
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

// Removes the folder `name` of `parentFd` open (and locked) on `fd`, while the name is still it.
void removeFolder(int parentFd, const std::string& name, int fd, const std::string& shown) {
  if (!namesIt(parentFd, name, fd)) return;
  removeContent(fd, shown);
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// Private folders whose process ended without removing them (it was killed). Best effort.
void sweepPrivateFolders(int tmpFd, const std::string& temporary) {
  for (const std::string& name : namesIn(tmpFd, temporary)) {
    if (name.size() != kPrivatePrefix.size() + kMkdtempLetters || !name.starts_with(kPrivatePrefix) ||
        !mkdtempLetters(std::string_view(name).substr(kPrivatePrefix.size())))
      continue;
    struct stat st {};
    if (::fstatat(tmpFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & 077) != 0) continue;
    const Fd held = abandoned(tmpFd, name, true);
    if (held) removeFolder(tmpFd, name, held.get(), joinPath(temporary, name));
  }
}

}  // namespace

// ---- new files ----------------------------------------------------------------------------

NewFile::NewFile(const std::string& path, mode_t mode) : path_(path), name_(lastPathComponent(path)) {
  if (name_.empty()) fail(EINVAL, "create", path);
  if (auto hook = platform::detail::gBeforeRenameHook.load()) hook(path);
  const std::string folder = parentPath(path);
  folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_) fail(errno, "open folder", folder);
  if (!platform::detail::gNoUnnamedFiles.load()) {
    fd_.reset(::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777));
    if (fd_) return;
    // Kernels without O_TMPFILE take it for a plain open of the folder (EISDIR).
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno, "create", path);
  }
  sweepHiddenFiles(folder_.get(), folder);
  for (int attempt = 0;; ++attempt) {
    std::string hidden = std::string(kHiddenPrefix) + detail::randomSuffix();
    fd_.reset(
        ::openat(folder_.get(), hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!fd_) {
      if (errno == EEXIST && attempt < 100) continue;
      fail(errno, "create", path);
    }
    // Locked so that no sweep takes it; a sweep that took it before the lock removed it, and then
    // it is made again under another name.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && namesIt(folder_.get(), hidden, fd_.get())) {
      hidden_ = std::move(hidden);
      return;
    }
    fd_.reset();
    if (attempt >= 100) fail(EAGAIN, "create", path);
  }
}

NewFile::~NewFile() {
  if (!published_) discard();
}

void NewFile::discard() noexcept {
  if (fd_ && !hidden_.empty() && namesIt(folder_.get(), hidden_, fd_.get()))
    ::unlinkat(folder_.get(), hidden_.c_str(), 0);
  hidden_.clear();
  fd_.reset();
}

void NewFile::write(std::string_view data) {
  if (!fd_ || published_) fail(EBADF, "write", path_);
  if (auto hook = platform::detail::gNewFileHook.load()) hook(path_);
  detail::writeAll(fd_.get(), data, path_);
}

void NewFile::publish() {
  if (!fd_ || published_) fail(EBADF, "create", path_);
  if (hidden_.empty()) {
    // A link to the unnamed file; linkat never replaces what is at the name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder_.get(), name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      int err = errno;
      // Without /proc: the descriptor itself, which needs privilege on older kernels.
      if (err == ENOENT && ::linkat(fd_.get(), "", folder_.get(), name_.c_str(), AT_EMPTY_PATH) == 0) err = 0;
      if (err != 0) fail(err, "create", path_);
    }
  } else if (const int err = detail::renameNoReplaceAt(folder_.get(), hidden_, folder_.get(), name_)) {
    fail(err, "create", path_);
  }
  published_ = true;
  hidden_.clear();
  fd_.reset();
}

// ---- private folders ----------------------------------------------------------------------

PrivateFolder::PrivateFolder() {
  const std::string temporary = temporaryDirectory();
  createDirectories(temporary, 0700);
  Fd tmpFd(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmpFd) fail(errno, "open folder", temporary);
  sweepPrivateFolders(tmpFd.get(), temporary);
  for (int attempt = 0;; ++attempt) {
    std::string made = joinPath(temporary, std::string(kPrivatePrefix) + "XXXXXX");
    if (!::mkdtemp(made.data())) fail(errno, "create folder", made);
    const std::string name = lastPathComponent(made);
    fd_.reset(::openat(tmpFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A sweep that took it before the lock removed it (or is removing it): another one then.
    if (fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && namesIt(tmpFd.get(), name, fd_.get())) {
      path_ = std::move(made);
      return;
    }
    fd_.reset();
    if (attempt >= 100) fail(EAGAIN, "create folder", made);
  }
}

PrivateFolder::~PrivateFolder() {
  if (!fd_) return;
  const std::string temporary = parentPath(path_);
  Fd tmpFd(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tmpFd) removeFolder(tmpFd.get(), lastPathComponent(path_), fd_.get(), path_);
}

}  // namespace platform::files
