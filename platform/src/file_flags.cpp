// The flags of an item that the Finder shows: hidden, extension hidden, and the owner-write change
// that never goes through a link.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/fd.h"
#include "base/io.h"
#include "files_detail.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace platform::files {

namespace {

constexpr const char* kHiddenList = ".hidden";
constexpr const char* kFinderInfo = "com.apple.FinderInfo";
constexpr std::size_t kFinderInfoSize = 32;
// Byte 8-9 of the Finder information are its flags, big-endian; "extension hidden" is 0x0010.
constexpr std::size_t kFlagsLowByte = 9;
constexpr unsigned char kExtensionHiddenBit = 0x10;

std::string parentListPath(const std::string& path) { return joinPath(parentPath(absolutePath(path)), kHiddenList); }

BoundedReadOptions listReadOptions() {
  BoundedReadOptions options;
  options.cap = kMaxHiddenListBytes;
  options.noFollow = true;
  return options;
}

}  // namespace

std::vector<std::string> hiddenNames(std::string_view content) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    if (!line.empty() && seen.insert(line).second) names.emplace_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return names;
}

namespace {

using Fd = nivola::UniqueFd;
using detail::sameFile;

// The list of an open folder as read, with the descriptor it was read through.
struct ListRead {
  bool exists = false;
  std::string content;
  Fd fd;
  struct stat st {};
};

void failList(int err, const std::string& shown) { throw FileError(err, "update", shown); }

ListRead readList(int dirFd, const std::string& shown) {
  ListRead list;
  list.fd.reset(::openat(dirFd, kHiddenList, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!list.fd) {
    if (errno == ENOENT) return list;
    failList(errno == ENXIO ? EINVAL : errno, shown);
  }
  if (::fstat(list.fd.get(), &list.st) != 0) failList(errno, shown);
  if (!S_ISREG(list.st.st_mode)) failList(EINVAL, shown);
  if (static_cast<std::uint64_t>(list.st.st_size) > kMaxHiddenListBytes) failList(EFBIG, shown);
  auto read = nivola::io::readAll(list.fd.get(), kMaxHiddenListBytes, static_cast<std::size_t>(list.st.st_size));
  if (read.error != 0) failList(read.error, shown);
  if (read.tooLarge) failList(EFBIG, shown);
  list.content = std::move(read.data);
  list.exists = true;
  return list;
}

// Every line as it stands, empty ones too; a last line without its line feed is a line.
std::vector<std::string> linesOf(std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    lines.emplace_back(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text.append(line).push_back('\n');
  return text;
}

bool lists(const std::vector<std::string>& lines, const std::string& name) {
  return std::find(lines.begin(), lines.end(), name) != lines.end();
}

// Whether the name there is still the list that was read, unchanged.
bool stillAsRead(int dirFd, const ListRead& list) {
  struct stat there {};
  if (::fstatat(dirFd, kHiddenList, &there, AT_SYMLINK_NOFOLLOW) != 0) return !list.exists && errno == ENOENT;
  if (!list.exists) return false;
  struct stat now {};
  return sameFile(there, list.st) && ::fstat(list.fd.get(), &now) == 0 && now.st_size == list.st.st_size &&
         now.st_mtim.tv_sec == list.st.st_mtim.tv_sec && now.st_mtim.tv_nsec == list.st.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == list.st.st_ctim.tv_sec && now.st_ctim.tv_nsec == list.st.st_ctim.tv_nsec;
}

// Appends whole lines to the list there, in one write, when it is still the file `expected`
// (nothing to compare for a list made meanwhile). False when it cannot be appended to.
bool appendLines(int dirFd, std::string_view lines, const struct stat* expected, const std::string& shown) {
  constexpr int kFlags = O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Read too where it may be, to see whether the last line is whole.
  Fd out(::openat(dirFd, kHiddenList, O_RDWR | kFlags));
  if (!out && (errno == EACCES || errno == EPERM)) out.reset(::openat(dirFd, kHiddenList, O_WRONLY | kFlags));
  if (!out) return false;
  struct stat st {};
  if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) || (expected && !sameFile(st, *expected))) return false;
  std::string text;
  char last = '\n';
  if (st.st_size > 0 && ::pread(out.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
  if (last != '\n') text.push_back('\n');
  text.append(lines);
  if (static_cast<std::uint64_t>(st.st_size) + text.size() > kMaxHiddenListBytes) failList(EFBIG, shown);
  if (!nivola::io::writeAll(out.get(), text)) failList(errno, shown);
  return true;
}

// After the old list was swapped out: lines others appended to it meanwhile (a writer that
// opened it before the swap may still be writing) are appended to the list now in place.
// Waits, a little, until nobody else has the old list open, which a lease tells.
void keepLateLines(int dirFd, const ListRead& old, const std::string& shown) {
  detail::ignoreLeaseBreaks();
  for (int tries = 0; tries < 200; ++tries) {
    if (::fcntl(old.fd.get(), F_SETLEASE, F_WRLCK) == 0) {
      ::fcntl(old.fd.get(), F_SETLEASE, F_UNLCK);
      break;
    }
    if (errno != EAGAIN) break;  // no leases here, or not ours to take: what is there now counts
    ::usleep(10'000);
  }
  struct stat now {};
  if (::fstat(old.fd.get(), &now) != 0 || now.st_size <= static_cast<off_t>(old.content.size())) return;
  const std::size_t size = static_cast<std::size_t>(now.st_size);
  if (size > kMaxHiddenListBytes) return;
  std::string content(size, '\0');
  if (::pread(old.fd.get(), content.data(), size, 0) != static_cast<ssize_t>(size)) return;
  if (content.compare(0, old.content.size(), old.content) != 0) return;  // rewritten in place: not ours to merge
  std::string late = content.substr(old.content.size());
  if (!late.empty() && late.back() != '\n') late.push_back('\n');
  appendLines(dirFd, late, nullptr, shown);
}

// Our own rewriters of one folder's list take turns, the folder itself being the lock: none
// swaps in a list it read before another's swap. Whoever may read the folder can take that lock
// too and keep it, so a turn is waited for this long at most; without it the check before the
// swap still keeps every line.
constexpr int kTurnWaitMillis = 3000;
// A folder whose turn did not come in that time is held by someone who keeps it: its later
// rewrites only try for the turn, until a try finds it free or none was made for this long, so a
// request of many items waits once, not once an item.
constexpr double kKeptLockSeconds = 10;

struct KeptLocks {
  std::mutex mutex;
  // Folder (device, inode) to when a try last found its lock taken.
  std::map<std::pair<dev_t, ino_t>, double> folders;
};

KeptLocks& keptLocks() {
  static KeptLocks* kept = new KeptLocks();  // never destroyed: rewrites may run while the process ends
  return *kept;
}

void takeTurn(int lock) {
  struct stat st {};
  const bool known = ::fstat(lock, &st) == 0;
  const std::pair<dev_t, ino_t> folder{st.st_dev, st.st_ino};
  KeptLocks& kept = keptLocks();
  bool waitForIt = true;
  if (known) {
    std::lock_guard guard(kept.mutex);
    const double now = clock::realUptimeSeconds();
    std::erase_if(kept.folders, [&](const auto& entry) { return now - entry.second > kKeptLockSeconds; });
    waitForIt = !kept.folders.contains(folder);
  }
  for (int waited = 0; ::flock(lock, LOCK_EX | LOCK_NB) != 0; waited += 10) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || !waitForIt || waited >= kTurnWaitMillis) {
      if (known && errno == EWOULDBLOCK) {
        std::lock_guard guard(kept.mutex);
        kept.folders[folder] = clock::realUptimeSeconds();
      }
      return;
    }
    ::usleep(10'000);
  }
  if (known && !waitForIt) {
    std::lock_guard guard(kept.mutex);
    kept.folders.erase(folder);
  }
}

// Writes the list anew beside it and swaps it in, with the owner and mode of the list it
// replaces (a new one: 0644, the folder's owner's when root makes it); again from the start when
// the list changed between its reading and the swap.
void rewriteList(int dirFd, const std::string& shown, const std::function<bool(std::vector<std::string>&)>& edit) {
  Fd turn(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (turn) takeTurn(turn.get());
  for (int attempt = 0; attempt < 32; ++attempt) {
    // A burst of lines from another writer passes before the next try (half a second in all).
    if (attempt > 0) ::usleep(static_cast<useconds_t>(1000 * attempt));
    const ListRead list = readList(dirFd, shown);
    std::vector<std::string> lines = linesOf(list.content);
    if (!edit(lines)) return;
    const std::string content = joined(lines);
    if (content.size() > kMaxHiddenListBytes) failList(EFBIG, shown);
    const std::string temp = detail::hiddenCopyName();
    Fd out(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) failList(errno, shown);
    auto discard = [&](int err) {
      ::unlinkat(dirFd, temp.c_str(), 0);
      if (err != 0) failList(err, shown);
    };
    (void)::flock(out.get(), LOCK_EX | LOCK_NB);  // ours while it lives: never swept
    if (!nivola::io::writeAll(out.get(), content)) discard(errno);
    struct stat folder {};
    uid_t owner = list.st.st_uid;
    gid_t group = list.st.st_gid;
    if (!list.exists && ::fstat(dirFd, &folder) == 0) {
      owner = folder.st_uid;
      group = folder.st_gid;
    }
    if (::geteuid() == 0 || list.exists) (void)::fchown(out.get(), owner, group);
    if (::fchmod(out.get(), list.exists ? list.st.st_mode & 07777 : 0644) != 0) discard(errno);
    if (!stillAsRead(dirFd, list)) {
      discard(0);
      continue;
    }
    const int err = list.exists ? (::renameat(dirFd, temp.c_str(), dirFd, kHiddenList) == 0 ? 0 : errno)
                                : detail::renameNoReplaceAt(dirFd, temp, dirFd, kHiddenList);
    if (err == EEXIST) {
      discard(0);
      continue;
    }
    if (err != 0) discard(err);
    if (list.exists) keepLateLines(dirFd, list, shown);
    return;
  }
  failList(EAGAIN, shown);
}

// Adds the name's line: appended in one write (others' lines appended at the same moment stay),
// or, where the list cannot be appended to, written anew.
void addName(int dirFd, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    const ListRead list = readList(dirFd, shown);
    if (lists(linesOf(list.content), name)) return;
    if (list.exists && appendLines(dirFd, name + "\n", &list.st, shown)) return;
    if (list.exists && errno != EACCES && errno != EPERM && errno != EROFS) continue;  // replaced meanwhile
    rewriteList(dirFd, shown, [&](std::vector<std::string>& lines) {
      if (lists(lines, name)) return false;
      lines.push_back(name);
      return true;
    });
    return;
  }
  failList(EAGAIN, shown);
}

void removeName(int dirFd, const std::string& name, const std::string& shown) {
  rewriteList(dirFd, shown, [&](std::vector<std::string>& lines) {
    const auto end = std::remove(lines.begin(), lines.end(), name);
    if (end == lines.end()) return false;
    lines.erase(end, lines.end());
    return true;
  });
}

void checkName(const std::string& name, const std::string& shown) {
  if (name.empty()) throw FileError(EINVAL, "hide", shown);
  if (name.find('\n') != std::string::npos) throw FileError(EINVAL, "hide", shown);
}

// The item itself, held without following it.
Fd openItem(const HeldItem& item, struct stat& st, const char* operation) {
  Fd fd(::openat(item.folder(), item.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw FileError(errno, operation, item.path());
  if (::fstat(fd.get(), &st) != 0) throw FileError(errno, operation, item.path());
  return fd;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool isHidden(const HeldItem& item) {
  if (item.name().starts_with('.')) return true;
  const BoundedRead list = readBoundedAt(item.folder(), kHiddenList, listReadOptions());
  if (!list) return false;
  const std::vector<std::string> names = hiddenNames(list.data);
  return std::find(names.begin(), names.end(), item.name()) != names.end();
}

bool isHidden(const std::string& path) {
  const std::string name = lastPathComponent(absolutePath(path));
  if (name.starts_with('.')) return true;
  const BoundedRead list = readBounded(parentListPath(path), listReadOptions());
  if (!list) return false;
  const std::vector<std::string> names = hiddenNames(list.data);
  return std::find(names.begin(), names.end(), name) != names.end();
}

void setHidden(const HeldItem& item, bool hidden) {
  checkName(item.name(), item.path());
  struct stat st {};
  openItem(item, st, "hide");
  const std::string shown = joinPath(item.folderPath(), kHiddenList);
  if (hidden) {
    addName(item.folder(), item.name(), shown);
  } else {
    removeName(item.folder(), item.name(), shown);
  }
}

void setHidden(const std::string& path, bool hidden) {
  const std::string full = absolutePath(path);
  if (lastPathComponent(full).empty()) throw FileError(EINVAL, "hide", path);
  checkName(lastPathComponent(full), full);
  setHidden(holdItem(full), hidden);
}

namespace detail {
void carryHiddenLineAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  try {
    const BoundedRead list = readBoundedAt(fromDir, kHiddenList, listReadOptions());
    if (!list) return;
    const std::vector<std::string> names = hiddenNames(list.data);
    if (std::find(names.begin(), names.end(), fromName) == names.end()) return;
    if (toName.find('\n') != std::string::npos) return;
    struct stat from {
    }, to{};
    if (::fstat(fromDir, &from) != 0 || ::fstat(toDir, &to) != 0) return;
    if (sameFile(from, to)) {
      // The line keeps its place under the new name.
      rewriteList(fromDir, kHiddenList, [&](std::vector<std::string>& lines) {
        bool changed = false;
        bool present = lists(lines, toName);
        for (auto it = lines.begin(); it != lines.end();) {
          if (*it != fromName) {
            ++it;
            continue;
          }
          changed = true;
          if (present) {
            it = lines.erase(it);
          } else {
            *it++ = toName;
            present = true;
          }
        }
        return changed;
      });
      return;
    }
    if (!toName.starts_with('.')) addName(toDir, toName, kHiddenList);
    removeName(fromDir, fromName, kHiddenList);
  } catch (const FileError&) {
    // The item moved all the same; its list stays as it is.
  }
}
}  // namespace detail

void carryHiddenLine(const std::string& fromFolder, const std::string& fromName, const std::string& toFolder,
                     const std::string& toName) {
  Fd from(::open(fromFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd to(::open(toFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (from && to) detail::carryHiddenLineAt(from.get(), fromName, to.get(), toName);
}

void dropHiddenList(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  try {
    const ListRead list = readList(dir.get(), kHiddenList);
    if (!list.exists) return;
    for (const auto& name : hiddenNames(list.content)) {
      struct stat st {};
      if (name != kHiddenList && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    }
    // Taken aside and checked there, so only the list that was read goes.
    const std::string aside = detail::hiddenCopyName();
    if (detail::renameNoReplaceAt(dir.get(), kHiddenList, dir.get(), aside) != 0) return;
    struct stat st {
    }, now{};
    if (::fstatat(dir.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, list.st) &&
        ::fstat(list.fd.get(), &now) == 0 && now.st_size == list.st.st_size &&
        now.st_mtim.tv_sec == list.st.st_mtim.tv_sec && now.st_mtim.tv_nsec == list.st.st_mtim.tv_nsec &&
        ::unlinkat(dir.get(), aside.c_str(), 0) == 0)
      return;
    detail::renameNoReplaceAt(dir.get(), aside, dir.get(), kHiddenList);
  } catch (const FileError&) {
  }
}

namespace {
// The Finder information of the item, or of what the path names; a link has none.
std::optional<std::string> finderInfoOf(const std::string& path, bool held) {
  return getXattr(path, kFinderInfo, held);
}

void setExtensionFlag(const std::string& path, bool hidden, bool followLinks) {
  std::string info = getXattr(path, kFinderInfo, followLinks).value_or(std::string());
  info.resize(std::max(info.size(), kFinderInfoSize), '\0');
  auto flags = static_cast<unsigned char>(info[kFlagsLowByte]);
  flags = hidden ? (flags | kExtensionHiddenBit) : (flags & ~kExtensionHiddenBit);
  info[kFlagsLowByte] = static_cast<char>(flags);
  if (info == std::string(kFinderInfoSize, '\0')) {
    removeXattr(path, kFinderInfo, followLinks);
  } else {
    setXattr(path, kFinderInfo, info, followLinks);
  }
}
}  // namespace

bool hasHiddenExtension(const HeldItem& item) {
  struct stat st {};
  const Fd fd = openItem(item, st, "read flags of");
  if (S_ISLNK(st.st_mode)) return false;
  std::optional<std::string> info;
  try {
    info = finderInfoOf(procPath(fd.get()), true);
  } catch (const FileError& error) {
    throw FileError(error.errorNumber(), error.operation(), item.path());
  }
  return info && info->size() > kFlagsLowByte &&
         (static_cast<unsigned char>((*info)[kFlagsLowByte]) & kExtensionHiddenBit) != 0;
}

void setHasHiddenExtension(const HeldItem& item, bool hidden) {
  struct stat st {};
  const Fd fd = openItem(item, st, "set flags of");
  // Extended attributes of the "user." kind are not kept on links.
  if (S_ISLNK(st.st_mode)) throw FileError(EPERM, "set flags of", item.path());
  // The descriptor's entry in /proc leads to the very item that was opened; a failure names the
  // item by its own path, not by that entry.
  try {
    setExtensionFlag(procPath(fd.get()), hidden, true);
  } catch (const FileError& error) {
    throw FileError(error.errorNumber(), error.operation(), item.path());
  }
}

bool hasHiddenExtension(const std::string& path) {
  const std::optional<std::string> info = finderInfoOf(path, false);
  return info && info->size() > kFlagsLowByte &&
         (static_cast<unsigned char>((*info)[kFlagsLowByte]) & kExtensionHiddenBit) != 0;
}

void setHasHiddenExtension(const std::string& path, bool hidden) { setExtensionFlag(path, hidden, false); }

mode_t addPermissions(const HeldItem& item, mode_t bits) {
  // O_PATH | O_NOFOLLOW holds the item itself, a link included, without opening what it leads to.
  struct stat st {};
  const Fd fd = openItem(item, st, "change permissions of");
  if (S_ISLNK(st.st_mode)) throw FileError(ELOOP, "change permissions of", item.path());
  const mode_t mode = (st.st_mode & 07777) | bits;
  // The descriptor's own entry in /proc leads to the very inode that was opened and checked.
  if (::chmod(procPath(fd.get()).c_str(), mode) != 0) throw FileError(errno, "change permissions of", item.path());
  return mode;
}

mode_t addPermissions(const std::string& path, mode_t bits) { return addPermissions(holdItem(path), bits); }

}  // namespace platform::files
