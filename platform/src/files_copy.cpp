// Moves and copies that never replace, across file systems too, and removal of whole trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>

#include "base/fd.h"
#include "files_detail.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace platform::files {
namespace {

using detail::entryNames;
using detail::fail;
using detail::hasRandomSuffix;
using detail::randomSuffix;
using detail::renameNoReplace;
using detail::renameNoReplaceAt;
using detail::sameFile;
using platform::detail::gAsideHook;
using platform::detail::gBeforeCopyModesHook;
using platform::detail::gBeforeRenameHook;
using platform::detail::gForceCrossDevice;
using Fd = nivola::UniqueFd;

void copyXattrs(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  for (std::size_t i = 0; i < static_cast<std::size_t>(size);) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    ssize_t vs = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (vs < 0) continue;
    std::string value(static_cast<std::size_t>(vs), '\0');
    vs = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (vs < 0) continue;
    ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(vs), 0);
  }
}

// Copies [from, to) of `in` to the same offsets of `out`; stops early where the file ends sooner.
// In the kernel where it can: copy_file_range (clones on file systems that share blocks), then
// sendfile across file systems; read and write only where neither applies.
void copyRange(int in, int out, off_t from, off_t to, const std::string& shown, const std::string& shownTo) {
  static std::atomic<bool> noCopyRange{false};
  static std::atomic<bool> noSendfile{false};
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  off_t at = from;
  const auto chunk = [&] { return static_cast<std::size_t>(std::min<off_t>(to - at, kChunk)); };
  bool inKernel = !noCopyRange.load(std::memory_order_relaxed);
  while (inKernel && at < to) {
    loff_t inAt = at, outAt = at;
    const ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, chunk(), 0);
    if (n > 0) {
      at += n;
      continue;
    }
    if (n == 0) return;  // the source ends sooner
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EOPNOTSUPP) noCopyRange = true;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ETXTBSY)
      fail(errno, "copy", shownTo);
    inKernel = false;
  }
  if (at < to && !noSendfile.load(std::memory_order_relaxed) && ::lseek(out, at, SEEK_SET) == at) {
    for (;;) {
      if (at >= to) return;
      off_t inAt = at;
      const ssize_t n = ::sendfile(out, in, &inAt, chunk());
      if (n > 0) {
        at += n;
        continue;
      }
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) fail(errno, "copy", shownTo);
      if (errno == ENOSYS) noSendfile = true;
      break;
    }
  }
  std::unique_ptr<char[]> buffer(new char[1 << 17]);
  while (at < to) {
    const ssize_t n = ::pread(in, buffer.get(), std::min<off_t>(to - at, 1 << 17), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "read", shown);
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out, buffer.get() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail(errno, "write", shownTo);
      done += w;
    }
    at += n;
  }
}

// Copies a regular file's content into the empty `out`: only the source's data, so its holes
// stay holes in the copy, and the copy ends where the source does. A file system that cannot
// tell data from holes yields one run of data.
void copyData(int in, int out, const std::string& shown, const std::string& shownTo) {
  off_t at = 0;
  for (;;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data past `at`
      if (errno != EINVAL && errno != EOPNOTSUPP) fail(errno, "read", shown);
      copyRange(in, out, at, std::numeric_limits<off_t>::max(), shown, shownTo);
      return;
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) fail(errno, "read", shown);
    if (hole <= data) break;
    copyRange(in, out, data, hole, shown, shownTo);
    at = hole;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0) fail(errno, "stat", shown);
  struct stat made {};
  if (::fstat(out, &made) != 0) fail(errno, "stat", shownTo);
  if (made.st_size < st.st_size && ::ftruncate(out, st.st_size) != 0) fail(errno, "write", shownTo);
}

using detail::removeAt;
using detail::sweepStaleCopies;

// Removes a partial copy of ours, while `name` is still the item `made`; its folders may already
// carry read-only modes.
void removeQuietly(int dirFd, const std::string& name, const std::string& shown, const struct stat* made) {
  try {
    removeAt(dirFd, name, shown, true, made);
  } catch (const FileError&) {
  }
}

// The source's permission bits for its copy: set-user-ID and set-group-ID only when the copy has
// the source's owner and group too, as `cp -p` does; a program of root's copied by a user must
// not run as that user.
mode_t keptMode(int copyFd, const struct stat& source) {
  mode_t mode = source.st_mode & 07777;
  struct stat made {};
  if (::fstat(copyFd, &made) != 0 || made.st_uid != source.st_uid || made.st_gid != source.st_gid)
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return mode;
}

bool copyable(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode); }

// Hidden names: a copy under way ("<prefix><12 hex digits>"), a file a move takes aside to
// remove it.
constexpr std::string_view kCopyPrefix = ".nivola-copy-";
constexpr std::string_view kAsidePrefix = ".nivola-move-";
// A hidden copy that no process holds locked and that is older than this was left by a copy
// that was killed. (Its lock is taken a moment after it is created.)
constexpr std::int64_t kStaleCopyMillis = 60'000;

bool hiddenName(std::string_view name) {
  return hasRandomSuffix(name, kCopyPrefix) || hasRandomSuffix(name, kAsidePrefix);
}

// Our own hidden items, by name and kind: a copy under way (a file, folder or link), a file or
// link a move took aside. Nothing of ours is anything else under these names.
bool ourHiddenItem(std::string_view name, mode_t mode) {
  if (hasRandomSuffix(name, kAsidePrefix)) return S_ISREG(mode) || S_ISLNK(mode);
  if (hasRandomSuffix(name, kCopyPrefix)) return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode);
  return false;
}

// Write and search access to an open folder for the effective user. Kernels before 5.8 have no
// faccessat2, which AT_EMPTY_PATH needs: the descriptor's /proc entry names the same folder.
int folderWritable(int dirFd) {
  if (::faccessat(dirFd, "", W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOENT && errno != EPERM) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
  return ::faccessat(AT_FDCWD, self.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// A move removes what it copied: before a folder's entries are copied, make sure they could then
// be removed (write access to the folder, and in a sticky folder entries of our own).
void checkEntriesRemovable(int dirFd, const struct stat& st, const std::string& shown,
                           const std::vector<std::string>& names) {
  if (int err = folderWritable(dirFd)) fail(err, "move out of", shown);
  const uid_t user = geteuid();
  if ((st.st_mode & S_ISVTX) == 0 || user == 0 || user == st.st_uid) return;
  for (const auto& name : names) {
    struct stat entry {};
    if (::fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_uid != user)
      fail(EPERM, "move", shown + "/" + name);
  }
}

// What a move copied: each source item as its descriptor showed it when its copy began, and the
// item made from it. Only entries that still match are removed afterwards.
struct Copied {
  std::string name;
  struct stat source {};
  FileIdentity copy;            // of the item made from it
  std::vector<Copied> entries;  // a folder's, sorted by name

  const Copied* entry(const std::string& wanted) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), wanted,
                               [](const Copied& e, const std::string& n) { return e.name < n; });
    return it != entries.end() && it->name == wanted ? &*it : nullptr;
  }
};

// A copy under way. Every item is opened without following links and copied as what the open
// descriptor is, so an item swapped meanwhile is never followed. Folders stay 0700 until the
// whole tree is in: a failed copy can always be removed, and nobody else can enter the copy
// while it is made. Their own modes and times are applied last, deepest first. The top item is
// locked (flock) while the copy lives, so a sweep never takes a copy that is still being made.
class TreeCopy {
 public:
  // With `record` (a move), what is copied is kept there, and each folder is checked for the
  // removal before its entries are copied.
  TreeCopy(std::string top, Copied* record) : top_(std::move(top)), record_(record) {}

  // Copies the item `name` of `srcDir` (`shown` in errors) to `dstName` in `dstDir`, which is
  // `relative` below the top of the copy.
  void copy(int srcDir, const std::string& name, const std::string& shown, int dstDir, const std::string& dstName,
            const std::string& relative, Copied* node) {
    struct stat st {};
    Fd in = openSource(srcDir, name, shown, st);
    if (node) node->source = st;
    const std::string shownTo = relative.empty() ? top_ : top_ + "/" + relative;
    if (S_ISLNK(st.st_mode)) {
      copyLink(in.get(), st, shown, dstDir, dstName, shownTo, relative, node);
    } else if (S_ISREG(st.st_mode)) {
      copyFile(in.get(), st, shown, dstDir, dstName, shownTo, relative, node);
    } else {
      copyFolder(in, st, shown, dstDir, dstName, shownTo, relative, node);
    }
  }

  // Removes what this copy made at `name` in `dir` (the top item, checked by identity), if anything.
  void removeMade(int dir, const std::string& name) const {
    if (madeTop_) removeQuietly(dir, name, top_, &topMade_);
  }

  // Gives the copied folders below `dir`/`top` their modes, owners and times.
  void finish(int dir, const std::string& top) {
    for (const auto& folder : folders_) {
      std::string path = folder.relative.empty() ? top : top + "/" + folder.relative;
      std::string shown = folder.relative.empty() ? top_ : top_ + "/" + folder.relative;
      Fd fd = openMadeFolder(dir, path, folder.made, shown);
      if (geteuid() == 0) (void)::fchown(fd.get(), folder.st.st_uid, folder.st.st_gid);
      if (::fchmod(fd.get(), keptMode(fd.get(), folder.st)) != 0) fail(errno, "chmod", shown);
      timespec times[2] = {folder.st.st_atim, folder.st.st_mtim};
      ::futimens(fd.get(), times);
    }
  }

 private:
  struct Folder {
    std::string relative;
    struct stat st;    // the source folder
    struct stat made;  // the folder this copy made
  };

  // The folder at `path` below `dir`, reached one name at a time through no link, and only while
  // it is still the one this copy made: whoever may write the destination may rename and swap
  // folders there meanwhile, and an owner or mode must never land on theirs.
  static Fd openMadeFolder(int dir, const std::string& path, const struct stat& made, const std::string& shown) {
    Fd current;
    int at = dir;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      const std::string part = path.substr(start, slash - start);
      start = slash + 1;
      if (part.empty()) continue;
      Fd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) fail(errno, "open folder", shown);
      current = std::move(next);
      at = current.get();
    }
    struct stat st {};
    if (current.get() < 0 || ::fstat(current.get(), &st) != 0) fail(errno ? errno : EINVAL, "open folder", shown);
    if (!sameFile(st, made)) fail(EAGAIN, "open folder", shown);
    return current;
  }

  // Opens a file or folder for reading, a link as an O_PATH descriptor; `st` is what the
  // descriptor holds. A FIFO is opened non-blocking, then refused like devices and sockets.
  static Fd openSource(int dir, const std::string& name, const std::string& shown, struct stat& st) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "copy", shown);
    if (!copyable(st.st_mode)) fail(ENOTSUP, "copy", shown);
    Fd fd;
    if (!S_ISLNK(st.st_mode)) {
      fd.reset(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (fd.get() < 0 && errno != ELOOP) fail(errno, "open", shown);
    }
    bool linkOnly = fd.get() < 0;  // a link, or one now
    if (linkOnly) {
      fd.reset(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) fail(errno, "open", shown);
    }
    if (::fstat(fd.get(), &st) != 0) fail(errno, "stat", shown);
    if (!copyable(st.st_mode)) fail(ENOTSUP, "copy", shown);
    if (linkOnly && !S_ISLNK(st.st_mode)) fail(EAGAIN, "copy", shown);  // a link a moment ago
    return Fd(fd.release());
  }

  static void noteCopy(int fd, Copied* node, const std::string& shownTo) {
    if (!node) return;
    struct stat made {};
    if (::fstat(fd, &made) != 0) fail(errno, "stat", shownTo);
    node->copy = identityOf(made);
  }

  // Locks the top item of the copy until the copy ends. Where the file system has no locks the
  // item is never swept.
  void holdTop(int fd, const std::string& shownTo) {
    if (::fstat(fd, &topMade_) != 0) fail(errno, "stat", shownTo);
    madeTop_ = true;
    lock_.reset(::dup(fd));
    if (lock_.get() >= 0) (void)::flock(lock_.get(), LOCK_EX | LOCK_NB);
  }

  void copyLink(int in, const struct stat& st, const std::string& shown, int dstDir, const std::string& dstName,
                const std::string& shownTo, const std::string& relative, Copied* node) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(in, "", target.data(), target.size());
      if (n < 0) fail(errno, "read link", shown);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), dstDir, dstName.c_str()) != 0) fail(errno, "create link", shownTo);
    if (node || relative.empty()) {
      struct stat made {};
      if (::fstatat(dstDir, dstName.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "stat", shownTo);
      if (node) node->copy = identityOf(made);
      if (relative.empty()) {
        topMade_ = made;
        madeTop_ = true;
      }
    }
    if (geteuid() == 0) (void)::fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  void copyFile(int in, const struct stat& st, const std::string& shown, int dstDir, const std::string& dstName,
                const std::string& shownTo, const std::string& relative, Copied* node) {
    Fd out(::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) fail(errno, "create", shownTo);
    if (relative.empty()) holdTop(out.get(), shownTo);
    noteCopy(out.get(), node, shownTo);
    copyData(in, out.get(), shown, shownTo);
    copyXattrs(in, out.get());
    if (geteuid() == 0) (void)::fchown(out.get(), st.st_uid, st.st_gid);
    if (::fchmod(out.get(), keptMode(out.get(), st)) != 0) fail(errno, "chmod", shownTo);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
  }

  void copyFolder(Fd& in, const struct stat& st, const std::string& shown, int dstDir, const std::string& dstName,
                  const std::string& shownTo, const std::string& relative, Copied* node) {
    if (::mkdirat(dstDir, dstName.c_str(), 0700) != 0) fail(errno, "create folder", shownTo);
    Fd out(::openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() < 0) fail(errno, "open folder", shownTo);
    struct stat made {};
    if (::fstat(out.get(), &made) != 0) fail(errno, "open folder", shownTo);
    if (relative.empty()) holdTop(out.get(), shownTo);
    noteCopy(out.get(), node, shownTo);
    copyXattrs(in.get(), out.get());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(in.get()), ::closedir);
    if (!dir) fail(errno, "open folder", shown);
    in.release();  // the DIR owns it now
    // Our own hidden items are no item of the user's: what killed copies and moves left, which a
    // move sweeps from the folder it empties as the sweeps before a copy do, and what live ones
    // are making, which stays where it is.
    if (record_) sweepStaleCopies(::dirfd(dir.get()), shown);
    std::vector<std::string> names = entryNames(dir.get(), shown);
    std::erase_if(names, [&](const std::string& name) {
      struct stat entry {};
      return hiddenName(name) && ::fstatat(::dirfd(dir.get()), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
             ourHiddenItem(name, entry.st_mode);
    });
    std::sort(names.begin(), names.end());
    if (record_) checkEntriesRemovable(::dirfd(dir.get()), st, shown, names);
    for (const auto& name : names) {
      Copied* child = nullptr;
      if (node) {
        child = &node->entries.emplace_back();
        child->name = name;
      }
      copy(::dirfd(dir.get()), name, shown + "/" + name, out.get(), name,
           relative.empty() ? name : relative + "/" + name, child);
    }
    folders_.push_back({relative, st, made});
  }

  std::string top_;              // the copy's own path, for errors
  Copied* record_;               // what a move copied, or nothing
  std::vector<Folder> folders_;  // every folder after its content: deepest first
  Fd lock_;                      // the top item, locked
  bool madeTop_ = false;         // the top item is made, and is `topMade_`
  struct stat topMade_ {};
};

// Copies the item `name` of `srcDir` (`from` in errors) into a fresh hidden name in the open
// folder `dir` (`folder`), then renames it to the destination `to` there without replacing, so no
// half-copied item ever carries the destination's name. Hidden copies left by killed copies are
// swept first. With `record` (a move), what was copied is kept there.
void copyIntoPlace(int srcDir, const std::string& name, const std::string& from, int dir, const std::string& folder,
                   const std::string& to, Copied* record) {
  sweepStaleCopies(dir, folder);
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = std::string(kCopyPrefix) + randomSuffix();
    struct stat probe {};
    if (::fstatat(dir, temp.c_str(), &probe, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
    if (attempt > 100) fail(EEXIST, "copy", joinPath(folder, temp));
  }
  const std::string shownTemp = joinPath(folder, temp);
  TreeCopy copy(shownTemp, record);  // holds the lock until the copy is in place
  try {
    copy.copy(srcDir, name, from, dir, temp, "", record);
    if (auto hook = gBeforeCopyModesHook.load()) hook(shownTemp);
    copy.finish(dir, temp);
  } catch (...) {
    copy.removeMade(dir, temp);
    throw;
  }
  if (auto hook = gBeforeRenameHook.load()) hook(to);
  int err = renameNoReplaceAt(dir, temp, dir, lastPathComponent(to));
  if (err != 0) {
    copy.removeMade(dir, temp);
    fail(err, "copy to", to);
  }
}

// Removes, of an item a move copied, only the entries that are still what was copied: on the
// source the same device, inode, type, size and modification time; on the copy the same device
// and inode. Everything else stays and is named. A file is renamed aside under a private name
// and checked there before it goes, so one saved over it at that moment is never removed.
class CopiedRemoval {
 public:
  enum class Side { source, copy };
  explicit CopiedRemoval(Side side) : side_(side) {}

  // On the source, a failure while nothing is removed yet throws: the move then takes its copy
  // back. Later failures leave the entry and are named like the rest.
  void remove(int dirFd, const std::string& name, const std::string& shown, const Copied& item) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return failed(errno, shown);
      goneAny_ = true;  // nothing of it left to remove
      return;
    }
    if (!same(st, item, false)) return leave(shown);
    if (S_ISDIR(st.st_mode)) {
      removeFolder(dirFd, name, shown, item, st);
    } else {
      removeEntry(dirFd, name, shown, item);
    }
  }

  bool removedAny() const { return removedAny_; }
  bool goneAny() const { return goneAny_; }
  // An item not copied was moved off its name and could not go back.
  bool setAside() const { return setAside_; }
  const std::vector<std::string>& leftovers() const { return leftovers_; }

 private:
  bool same(const struct stat& st, const Copied& item, bool identityOnly) const {
    if (side_ == Side::copy) return identityOf(st).sameFile(item.copy);
    const struct stat& was = item.source;
    if (!sameFile(st, was) || (st.st_mode & S_IFMT) != (was.st_mode & S_IFMT)) return false;
    if (identityOnly || S_ISDIR(st.st_mode)) return true;
    return st.st_size == was.st_size && st.st_mtim.tv_sec == was.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == was.st_mtim.tv_nsec;
  }

  void leave(const std::string& shown) { leftovers_.push_back(shown); }

  void failed(int err, const std::string& shown) {
    if (side_ == Side::source && !removedAny_) fail(err, "remove", shown);
    leave(shown);
  }

  // `st` is what the name held when it was found to be `item`.
  void removeFolder(int dirFd, const std::string& name, const std::string& shown, const Copied& item,
                    const struct stat& st) {
    // Folders of our copy may be read-only; they are unlocked only once opened as what was made.
    Fd fd = detail::openFolderToEmpty(dirFd, name, st, side_ == Side::copy);
    if (!fd) return errno == EAGAIN ? leave(shown) : failed(errno, shown);
    if (side_ == Side::source) {
      if (int err = folderWritable(fd.get())) return failed(err, shown);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir) return failed(errno, shown);
    fd.release();  // the folder stream owns it now
    std::vector<std::string> names;
    try {
      names = entryNames(dir.get(), shown);
    } catch (const FileError& error) {
      return failed(error.errorNumber(), shown);
    }
    std::sort(names.begin(), names.end());
    const std::size_t left = leftovers_.size();
    for (const auto& child : names) {
      const std::string shownChild = shown + "/" + child;
      if (const Copied* copied = item.entry(child)) {
        remove(::dirfd(dir.get()), child, shownChild, *copied);
      } else {
        leave(shownChild);  // appeared after the copy
      }
    }
    dir.reset();
    if (leftovers_.size() != left) return;  // it keeps what stays
    struct stat now {};
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!same(now, item, true)) return leave(shown);
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return failed(errno, shown);
    removedAny_ = true;
  }

  void removeEntry(int dirFd, const std::string& name, const std::string& shown, const Copied& item) {
    std::string aside;
    try {
      aside = std::string(kAsidePrefix) + randomSuffix();
    } catch (const FileError& error) {
      return failed(error.errorNumber(), shown);
    }
    if (int err = renameNoReplaceAt(dirFd, name, dirFd, aside); err != 0) return failed(err, shown);
    if (auto hook = gAsideHook.load()) hook(shown);
    struct stat st {};
    int err = 0;
    if (::fstatat(dirFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same(st, item, true)) {
      if (::unlinkat(dirFd, aside.c_str(), 0) == 0) {
        removedAny_ = true;
        return;
      }
      err = errno;
    }
    // Another item took the name at that moment, or the removal failed: it goes back, or, with
    // the name taken again meanwhile, beside it under a free name, never left hidden.
    std::string where = shown;
    if (renameNoReplaceAt(dirFd, aside, dirFd, name) != 0) {
      where = joinPath(parentPath(shown), aside);
      for (int n = 2; n < 100; ++n) {
        const std::string free = name + " " + std::to_string(n);
        if (renameNoReplaceAt(dirFd, aside, dirFd, free) == 0) {
          where = joinPath(parentPath(shown), free);
          break;
        }
      }
      setAside_ = true;
    }
    if (err != 0) return failed(err, where);
    leave(where);
  }

  Side side_;
  bool removedAny_ = false;
  bool goneAny_ = false;
  bool setAside_ = false;
  std::vector<std::string> leftovers_;
};

// Takes the copy a move made at `to` in the open folder `dstDir` away again, as far as it is still
// what was copied.
void takeCopyBack(int dstDir, const std::string& to, const Copied& copied) {
  CopiedRemoval removal(CopiedRemoval::Side::copy);
  removal.remove(dstDir, lastPathComponent(to), to, copied);
}

// Removes what a move across file systems copied from its source `from` in the open folder
// `srcDir`. When nothing of the source could be removed the copy (`to` in `dstDir`) is taken back
// and the move fails; when part of it stays the copy stays too and the move says what is left.
void removeCopiedSource(int srcDir, const std::string& from, int dstDir, const std::string& to, const Copied& copied) {
  const std::string folder = parentPath(from);
  CopiedRemoval removal(CopiedRemoval::Side::source);
  try {
    if (int err = folderWritable(srcDir)) fail(err, "move out of", folder);
    sweepStaleCopies(srcDir, folder);
    removal.remove(srcDir, lastPathComponent(from), from, copied);
  } catch (const FileError&) {
    takeCopyBack(dstDir, to, copied);
    throw;
  }
  // Replaced or changed after it was copied, the source keeps its data and the copy goes; gone
  // (all of it or part), the copy may hold the only data left and stays.
  if (!removal.removedAny() && !removal.goneAny() && !removal.setAside()) {
    takeCopyBack(dstDir, to, copied);
    fail(EAGAIN, "move " + from + " ->", to);
  }
  if (!removal.leftovers().empty()) throw MoveIncomplete(from, to, removal.leftovers());
}

// Before a move copies anything: may it remove the item `from` from its open folder afterwards?
void checkRemovable(int srcDir, const std::string& from, const struct stat& st) {
  const std::string folder = parentPath(from);
  struct stat parent {};
  if (::fstat(srcDir, &parent) != 0) fail(errno, "move out of", folder);
  if (int err = folderWritable(srcDir)) fail(err, "move out of", folder);
  const uid_t user = geteuid();
  if ((parent.st_mode & S_ISVTX) != 0 && user != 0 && user != parent.st_uid && user != st.st_uid)
    fail(EPERM, "move", from);
}

// The folder of `path`, opened once: every later step of a copy or move acts through it, so what
// happens to the path meanwhile leads none of them elsewhere.
Fd openParent(const std::string& path, const char* operation) {
  const std::string folder = parentPath(path);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail(errno, operation, folder);
  return dir;
}

}  // namespace

// ---- moves, copies, removal ---------------------------------------------------------------

void moveItem(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) fail(errno, "move", from);
  if (!gForceCrossDevice.load()) {
    if (auto hook = gBeforeRenameHook.load()) hook(to);
    int err = renameNoReplace(from, to);
    if (err == 0) return;
    if (err != EXDEV) fail(err, "move " + from + " ->", to);
  } else {
    struct stat dst {};
    if (::lstat(to.c_str(), &dst) == 0) fail(EEXIST, "move " + from + " ->", to);
  }
  const std::string name = lastPathComponent(from);
  if (name.empty() || name == "." || name == "..") fail(EINVAL, "move", from);
  const Fd source = openParent(from, "move out of");
  checkRemovable(source.get(), from, st);
  const Fd destination = openParent(to, "open folder");
  Copied copied;
  copyIntoPlace(source.get(), name, from, destination.get(), parentPath(to), to, &copied);
  removeCopiedSource(source.get(), from, destination.get(), to, copied);
}

void copyItem(const std::string& from, const std::string& to) {
  struct stat dst {};
  if (::lstat(to.c_str(), &dst) == 0) fail(EEXIST, "copy " + from + " ->", to);
  const Fd destination = openParent(to, "open folder");
  copyIntoPlace(AT_FDCWD, from, from, destination.get(), parentPath(to), to, nullptr);
}

namespace detail {
Fd openFolderToEmpty(int dirFd, const std::string& name, const struct stat& seen, bool unlock) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == EACCES && unlock) {
    // Even its owner may not read a folder whose mode says so: it is held as a path first, and
    // its mode changed through the descriptor's own entry in /proc, which leads to that folder
    // alone.
    Fd held(::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0) return {};
    if (!sameFile(st, seen)) {
      errno = EAGAIN;
      return {};
    }
    const std::string self = "/proc/self/fd/" + std::to_string(held.get());
    if (::chmod(self.c_str(), 0700) != 0) return {};
    fd.reset(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) return {};
  if (!sameFile(opened, seen)) {
    errno = EAGAIN;
    return {};
  }
  if (unlock && (opened.st_mode & 07777) != 0700) (void)::fchmod(fd.get(), 0700);
  return fd;
}

// Every folder is entered through a descriptor opened without following links, so a folder
// swapped for a link meanwhile never leads the removal outside the tree, and a mode is only ever
// changed on the folder that descriptor holds.
void removeAt(int dirFd, const std::string& name, const std::string& shown, bool unlock, const struct stat* made) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "remove", shown);
  if (made && !sameFile(st, *made)) fail(EAGAIN, "remove", shown);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) fail(errno, "remove", shown);
    return;
  }
  Fd fd = openFolderToEmpty(dirFd, name, st, unlock);
  if (!fd) fail(errno, "open folder", shown);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
  if (!dir) fail(errno, "open folder", shown);
  fd.release();  // the folder stream owns it now
  for (const auto& child : entryNames(dir.get(), shown))
    removeAt(::dirfd(dir.get()), child, shown + "/" + child, unlock);
  dir.reset();
  struct stat now {};
  if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "remove", shown);
  if (!sameFile(now, st)) fail(EAGAIN, "remove", shown);
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) fail(errno, "remove", shown);
}

namespace {
// Removes `name` of the open folder as far as it is the sweeping account's: a folder of ours is
// emptied of what is ours, and goes only once nothing else is left in it. Whoever else may write
// in a folder of ours has put their items there: those stay where they are, and so do folders
// not ours, untouched. While a folder of ours is emptied nobody else may add or rename anything
// in it; one that stays gets its mode back. True when it is gone. `seen` is what the name held.
bool removeOurs(int dirFd, const std::string& name, const struct stat& seen) {
  const uid_t user = ::geteuid();
  if (seen.st_uid != user) return false;
  if (!S_ISDIR(seen.st_mode)) {
    struct stat there {};
    return ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(there, seen) &&
           ::unlinkat(dirFd, name.c_str(), 0) == 0;
  }
  Fd held(::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!held || ::fstat(held.get(), &st) != 0 || !sameFile(st, seen) || st.st_uid != user) return false;
  // Changed through the descriptor's own entry in /proc, which leads to this folder alone.
  const std::string self = "/proc/self/fd/" + std::to_string(held.get());
  const mode_t was = st.st_mode & 07777;
  const mode_t sweeping = (was | S_IRWXU) & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  if (sweeping != was && ::chmod(self.c_str(), sweeping) != 0) return false;
  bool emptied = true;
  {
    Fd fd(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fd ? ::fdopendir(fd.get()) : nullptr, ::closedir);
    if (dir) {
      fd.release();  // the folder stream owns it now
      try {
        for (const auto& child : entryNames(dir.get(), self)) {
          struct stat entry {};
          if (::fstatat(::dirfd(dir.get()), child.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
              !removeOurs(::dirfd(dir.get()), child, entry))
            emptied = false;
        }
      } catch (const FileError&) {
        emptied = false;
      }
    } else {
      emptied = false;
    }
  }
  struct stat now {};
  if (emptied && ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, st) &&
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0)
    return true;
  if (sweeping != was) (void)::chmod(self.c_str(), was);
  return false;
}
}  // namespace

// Removes the hidden items that copies and moves killed midway left in the folder: ours and
// older than a minute; a copy only when no live copy holds it locked (the lock is held while it
// is removed), and of it only what is ours. A file a move took aside had been copied already.
// Best effort.
void sweepStaleCopies(int dirFd, const std::string& folder) {
  std::vector<std::string> names;
  {
    int listed = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
    if (!dir) {
      ::close(listed);
      return;
    }
    try {
      names = entryNames(dir.get(), folder);
    } catch (const FileError&) {
      return;
    }
  }
  const std::int64_t now = clock::wallClockMillis();
  for (const auto& name : names) {
    if (!hiddenName(name)) continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid() ||
        !ourHiddenItem(name, st.st_mode))
      continue;
    const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1'000'000;
    if (now - changed < kStaleCopyMillis) continue;
    // A file a move took aside is held for a moment and never locked; a link is made and
    // renamed at once: nothing to lock.
    if (hasRandomSuffix(name, kAsidePrefix) || S_ISLNK(st.st_mode)) {
      ::unlinkat(dirFd, name.c_str(), 0);
      continue;
    }
    Fd held(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!held || ::fstat(held.get(), &opened) != 0 || !sameFile(opened, st)) continue;
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    removeOurs(dirFd, name, opened);
  }
}

std::string hiddenCopyName() { return std::string(kCopyPrefix) + randomSuffix(); }
}  // namespace detail

bool isWorkInProgressName(std::string_view name) {
  return hiddenName(name) || hasRandomSuffix(name, detail::kNewFilePrefix);
}

void removeItem(const std::string& path) { removeAt(AT_FDCWD, path, path); }

}  // namespace platform::files
