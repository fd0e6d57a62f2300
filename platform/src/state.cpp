#include "platform/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "base/fd.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/read_scope.h"
#include "platform/runloop.h"
#include "state_detail.h"

namespace platform::detail {
std::atomic<std::uint64_t> gStateFileOpens{0};
std::atomic<std::uint64_t> gStateWatchPolls{0};
}  // namespace platform::detail

namespace platform::state {
namespace {

constexpr std::size_t kStateCap = 16 * 1024 * 1024;

bool isAreaName(const std::string& area) {
  bool ok = !area.empty() && area.size() <= 64;
  for (char c : area) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  return ok;
}

void checkArea(const std::string& area) {
  if (!isAreaName(area)) throw std::invalid_argument("bad state area name: " + area);
}

std::string areaFile(const std::string& area) { return files::joinPath(directory(), area + ".json"); }

// An area's file that is there but is not a state file we can use: a link, not a regular file,
// someone else's, open to the group or others, too large or unreadable. Changes refuse it
// (FileError) instead of writing over it; reads see an empty area.
[[noreturn]] void refuse(const files::BoundedRead& r, const std::string& path) {
  int err = r.error;
  switch (r.status) {
    case files::ReadStatus::symlink: err = ELOOP; break;
    case files::ReadStatus::notRegular: err = EINVAL; break;
    case files::ReadStatus::wrongOwner: err = EPERM; break;
    case files::ReadStatus::tooLarge: err = EFBIG; break;
    default: break;
  }
  throw files::FileError(err ? err : EIO, "state file", path);
}

// What a read of an area's file found. While the folder's watch below reports nothing, a read
// costs no system call beyond the poll. Otherwise the file's identity may spare the read and
// parse: every change replaces the file or moves its times, but a file system stamps from a coarse
// clock (whole seconds on some) and reuses inode numbers, so a change soon after the last one can
// leave all of it as it was. The identity counts only when the file's times were at least
// kSettledNanos old when it was read, and no event has named the file since.
using files::FileIdentity;

// The wall clock (which tests can pin) as the file system's stamps count.
std::int64_t stampClock() { return static_cast<std::int64_t>(clock::wallClockMillisPrecise() * 1e6); }

// Only a file that a read would accept as it is.
std::optional<FileIdentity> identityOf(const std::string& path) {
  const std::optional<FileIdentity> identity = files::pathIdentity(path, false);
  if (!identity || !S_ISREG(identity->mode) || identity->owner != ::geteuid() || (identity->mode & 077) != 0 ||
      static_cast<std::size_t>(identity->size) > kStateCap)
    return std::nullopt;
  return identity;
}

// Shared with readers, never changed once kept: a read hands it out without a copy.
using SharedValue = std::shared_ptr<const nivola::json::Value>;

SharedValue emptyObject() {
  static const SharedValue empty = std::make_shared<const nivola::json::Value>(nivola::json::Value::object());
  return empty;
}

struct CachedArea {
  std::optional<FileIdentity> identity;  // nothing: no file was there
  SharedValue value;
  // Nothing changed in the folder since this was read: the watch would have said so. Answered
  // from memory without looking at the file.
  bool current = false;
  // Its file can change with no event: another link to it, or no watch of its inode.
  bool unwatched = false;
  // The identity may spare a read: the times were settled when it was read, and no event has
  // named the file since.
  bool reusable = false;
};

constexpr std::size_t kCachedAreas = 64;
std::mutex gCacheMutex;
std::unordered_map<std::string, CachedArea> gCache;  // by file path
std::size_t gUnwatchedAreas = 0;                     // entries of gCache with `unwatched`

// An inotify watch of the state folder, polled without blocking on each read: every change of
// an area's file, by any process and by any means (replaced, rewritten in place, its mode or
// owner changed, removed), queues an event before the change returns to its maker, so an area
// with no event since it was read is answered without a system call beyond the poll. Without a
// watch (no folder yet, no inotify instance left) reads look at the file every time.
struct FolderWatch {
  int fd = -1;
  bool watching = false;
  // The folder is not there, and the folders down to the last one that is are watched: until an
  // event names the missing step, every area reads as empty without a look (a machine with no
  // state asks the secure-input flag on every key).
  bool absent = false;
  std::string folder;
  int folderWatch = -1;
  // The folders above, each with the name in it the way to the folder goes on with: a folder
  // renamed or replaced higher up names another folder, with no event in the folder itself.
  std::unordered_map<int, std::string> above;
  // The cached files' own inodes, by path: a hard link made elsewhere, writes through it, and a
  // writer through a shared mapping letting the file go reach only these.
  std::unordered_map<int, std::string> files;
  // Moves on every event, so a read that raced one does not keep its result as current.
  std::uint64_t events = 0;
  // Moves whenever the watch is closed or set up again: a scope's check holds only for the
  // watch it looked at.
  std::uint64_t instance = 0;
  // The main run loop takes the queue in as a notice source while it waits (0: not listed).
  runloop::SourceId notices = 0;
};
FolderWatch gWatch;  // under gCacheMutex
// In a forked child the run loop may be locked by a thread it does not have: its reads poll.
bool gForkedChild = false;

// The read scopes open on this thread, and the watch instance the outermost one has checked
// (0: not yet).
// The folder is the one the scope's first read found: the environment is read as of then too.
struct ThreadScope {
  int depth = 0;
  std::uint64_t checkedInstance = 0;
  const std::string* folder = nullptr;
};
thread_local ThreadScope tScope;

void openReadScope() {
  if (tScope.depth++ == 0) {
    tScope.checkedInstance = 0;
    tScope.folder = nullptr;
  }
}

void closeReadScope() { --tScope.depth; }

void forgetCurrent() {
  for (auto& [path, cached] : gCache) cached.current = false;
}

// An event named the file (or events were lost that may have): the next read reads it, whatever
// its identity says.
void forgetNamed(CachedArea& cached) {
  cached.current = false;
  cached.reusable = false;
}

void forgetAllNamed() {
  for (auto& [path, cached] : gCache) forgetNamed(cached);
}

// `forked`: in a child just forked, whose run loop may be locked by a thread it does not have;
// the loop's notice source finds the descriptor gone and leaves.
void closeWatch(bool forked = false) {
  if (gWatch.notices && !forked) runloop::RunLoop::main().removeSource(gWatch.notices);
  gWatch.notices = 0;
  if (gWatch.fd >= 0) ::close(gWatch.fd);
  gWatch.fd = -1;
  gWatch.watching = false;
  gWatch.absent = false;
  gWatch.folder.clear();
  gWatch.folderWatch = -1;
  gWatch.above.clear();
  gWatch.files.clear();
  ++gWatch.events;
  ++gWatch.instance;
  forgetCurrent();
}

// A forked child shares the parent's inotify queue: it would take the parent's events.
void registerForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork([] { gCacheMutex.lock(); }, [] { gCacheMutex.unlock(); },
                     [] {
                       closeWatch(true);
                       gForkedChild = true;
                       gCacheMutex.unlock();
                     });
  });
}

// Takes the queued events: an area's file named by one is no longer current; the folder itself
// gone, moved or events lost make nothing current (and a gone folder is watched again later).
void drainWatch() {
  detail::gStateWatchPolls.fetch_add(1, std::memory_order_relaxed);
  alignas(inotify_event) char buffer[4096];
  for (bool more = true; more;) {
    const ssize_t n = ::read(gWatch.fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    // With room left for the longest event, the read took all that was queued: no second read
    // just to hear that nothing is left (the folders above see unrelated traffic).
    more = static_cast<std::size_t>(n) > sizeof buffer - (sizeof(inotify_event) + NAME_MAX + 1);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Other names in the folders above say nothing about the state.
      if (const auto up = gWatch.above.find(event->wd);
          up != gWatch.above.end() && event->len > 0 && up->second != event->name)
        continue;
      ++gWatch.events;
      if (event->mask & IN_Q_OVERFLOW) {
        // Lost events may have moved a folder on the way, or named any file: watch the path afresh.
        forgetAllNamed();
        closeWatch();
        return;
      }
      if (const auto file = gWatch.files.find(event->wd); file != gWatch.files.end()) {
        // A cached file's inode: changed through some name, linked, or gone.
        if (auto it = gCache.find(file->second); it != gCache.end()) forgetNamed(it->second);
        if (event->mask & IN_IGNORED) gWatch.files.erase(file);
        forgetCurrent();
        continue;
      }
      if (gWatch.above.count(event->wd)) {
        // The name on the way down, or a folder above itself: the path may name another folder.
        forgetAllNamed();
        closeWatch();
        return;
      }
      if (event->wd != gWatch.folderWatch) continue;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        forgetAllNamed();
        closeWatch();
        return;
      }
      if (event->len == 0) {
        forgetCurrent();
        continue;
      }
      auto it = gCache.find(files::joinPath(gWatch.folder, event->name));
      if (it != gCache.end()) {
        forgetNamed(it->second);
      } else {
        // Another name in the folder may be a new link to an area's file.
        forgetCurrent();
      }
    }
  }
}

// The main run loop takes the queue in whenever its wait finds events there, so a tick of the
// loop can tell that nothing came without a read of its own. The price: any change in a watched
// folder (a name in the home among them) wakes the loop for that read. Under gCacheMutex.
void listenForNotices() {
  if (gForkedChild) return;
  const int fd = gWatch.fd;
  auto self = std::make_shared<runloop::SourceId>(0);
  gWatch.notices = *self = runloop::RunLoop::main().addNoticeSource(fd, [self] {
    std::lock_guard lock(gCacheMutex);
    if (gWatch.notices == *self) {
      drainWatch();
    } else {
      // Its descriptor was closed in a forked child, which could not remove it then.
      runloop::RunLoop::main().removeSource(*self);
    }
  });
}

// Whether the folder is watched, with every event so far taken. When it is not, gWatch.absent
// tells that the folder is known not to be there. Under gCacheMutex.
bool watchFolder(const std::string& folder) {
  if ((gWatch.watching || gWatch.absent) && gWatch.folder == folder) {
    // Inside a read scope the watch is polled once: later reads of the scope take that answer.
    if (tScope.depth == 0 || tScope.checkedInstance != gWatch.instance) {
      drainWatch();
      if (tScope.depth > 0 && (gWatch.watching || gWatch.absent)) tScope.checkedInstance = gWatch.instance;
    }
    if (gWatch.watching) return true;
    if (gWatch.absent) return false;
  }
  if (gWatch.folder != folder) closeWatch();
  registerForkHandlers();
  if (gWatch.fd < 0) {
    gWatch.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (gWatch.fd < 0) return false;
    listenForNotices();
  }
  // A folder that cannot be watched yet (most often: not made yet) keeps the queue and its
  // notice source for the next try, so reads from a machine with no state cost no set-up each.
  gWatch.folder = folder;
  const auto unwatchable = [](const files::FolderChain& chain) {
    for (const files::ChainWatch& step : chain.watches) ::inotify_rm_watch(gWatch.fd, step.watch);
    // Nothing is watched: what the queue holds (the removals' own notices) says nothing.
    alignas(inotify_event) char buffer[4096];
    while (::read(gWatch.fd, buffer, sizeof buffer) > 0) {
    }
    return false;
  };
  const bool direct = files::reachedDirectly(folder);
  constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  // The folders above are watched from XDG_STATE_HOME (or the home) down. Watching a busy folder
  // such as /tmp costs a start-up the time to mark every name the kernel holds for it.
  const files::FolderChain chain =
      files::watchFolderChain(gWatch.fd, folder, {std::getenv("XDG_STATE_HOME"), std::getenv("HOME")}, kChanges);
  std::unordered_map<int, std::string> above;
  for (const files::ChainWatch& step : chain.watches) above[step.watch] = step.name;
  const int folderWatch = direct && chain.complete ? ::inotify_add_watch(gWatch.fd, folder.c_str(), kChanges) : -1;
  // The watch stands from here: of the folder, or of its absence.
  const auto stand = [&](bool watching) {
    gWatch.folderWatch = folderWatch;
    gWatch.above = std::move(above);
    gWatch.watching = watching;
    gWatch.absent = !watching;
    ++gWatch.events;
    ++gWatch.instance;
    if (tScope.depth > 0) tScope.checkedInstance = gWatch.instance;
    forgetCurrent();
    return watching;
  };
  if (folderWatch < 0) {
    // The step below the last folder watched, looked at once its folder is watched: made later,
    // it queues an event there. The watched folders themselves are reached through no link.
    struct stat st {};
    if (direct || chain.watches.empty() ||
        ::lstat(files::joinPath(chain.watches.back().folder, chain.watches.back().name).c_str(), &st) == 0 ||
        errno != ENOENT || !files::reachedDirectly(chain.watches.back().folder))
      return unwatchable(chain);
    return stand(false);
  }
  return stand(true);
}

// A change this process made itself: no read, inside a scope or not, answers from before it,
// and a read that raced it does not keep its result as current.
void forgetArea(const std::string& path) {
  std::lock_guard lock(gCacheMutex);
  ++gWatch.events;
  if (auto it = gCache.find(path); it != gCache.end()) forgetNamed(it->second);
}

// The folder for the environment as it is now, remembered per thread while HOME and
// XDG_STATE_HOME stay the same: reads build no path strings.
const std::string& environmentFolder() {
  struct Known {
    std::optional<std::string> xdg, home;
    std::string folder;
  };
  thread_local std::optional<Known> known;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const auto same = [](const std::optional<std::string>& kept, const char* now) {
    return kept ? now && *kept == now : !now;
  };
  if (known && same(known->xdg, xdg) && same(known->home, home)) return known->folder;
  // Without either, the home folder comes from the user database: not remembered.
  const bool fromEnvironment = (xdg && xdg[0] == '/') || (home && *home);
  known = Known{xdg ? std::optional<std::string>(xdg) : std::nullopt,
                home ? std::optional<std::string>(home) : std::nullopt, directory()};
  if (!fromEnvironment) {
    thread_local std::string folder;
    folder = std::move(known->folder);
    known.reset();
    return folder;
  }
  return known->folder;
}

// Inside a read scope, the folder its first read found; the strings it points to stay put until
// another folder is found, which the scope's later reads never look for.
const std::string& currentFolder() {
  if (tScope.depth > 0 && tScope.folder) return *tScope.folder;
  const std::string& folder = environmentFolder();
  if (tScope.depth > 0) tScope.folder = &folder;
  return folder;
}

// The area's object as a read sees it; shared with the cache.
SharedValue readShared(const std::string& area) {
  const std::string& folder = currentFolder();
  thread_local std::string areaPath;
  areaPath.assign(folder).append("/").append(area).append(".json");
  const std::string& path = areaPath;
  std::optional<std::uint64_t> watchedSince;
  {
    std::lock_guard lock(gCacheMutex);
    if (watchFolder(folder)) {
      watchedSince = gWatch.events;
      auto it = gCache.find(path);
      if (it != gCache.end() && it->second.current) return it->second.value;
    } else if (gWatch.absent) {
      return emptyObject();
    }
  }
  // Current only when no event came between the check above and the look at the file. A file
  // with another link can change through a folder the watch does not see.
  auto keep = [&](const std::optional<FileIdentity>& identity, const SharedValue& value, bool settled) {
    std::lock_guard lock(gCacheMutex);
    if (gCache.size() >= kCachedAreas && !gCache.count(path)) {
      gCache.clear();
      gUnwatchedAreas = 0;
    }
    const bool quiet = watchedSince && gWatch.watching && gWatch.events == *watchedSince;
    bool current = quiet && (!identity || identity->links == 1);
    bool unwatched = identity && identity->links != 1;
    if (current && identity) {
      // The file's own inode is watched from before its identity is looked at again. A writer
      // through a shared mapping queues no event for its writes, only for letting the file go.
      constexpr std::uint32_t kFileChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_DONT_FOLLOW;
      const int wd = ::inotify_add_watch(gWatch.fd, path.c_str(), kFileChanges);
      if (wd >= 0) gWatch.files[wd] = path;
      unwatched = wd < 0;
      current = wd >= 0 && identityOf(path) == identity;
    }
    // An event that came meanwhile may have named the file.
    const bool reusable = identity && settled && (quiet || !watchedSince);
    CachedArea& entry = gCache[path];
    gUnwatchedAreas += static_cast<std::size_t>(unwatched) - static_cast<std::size_t>(entry.unwatched);
    entry = CachedArea{identity, value, current, unwatched, reusable};
  };
  const std::int64_t readAt = stampClock();
  const auto before = identityOf(path);
  // An area never written, or a file that does not count, reads as empty without looking further.
  if (!before) {
    keep(std::nullopt, emptyObject(), false);
    return emptyObject();
  }
  {
    std::unique_lock lock(gCacheMutex);
    auto it = gCache.find(path);
    if (it != gCache.end() && it->second.reusable && it->second.identity == *before) {
      SharedValue value = it->second.value;
      lock.unlock();
      keep(before, value, true);
      return value;
    }
  }
  ++detail::gStateFileOpens;
  auto r = files::readBounded(path, {kStateCap, true, files::OwnerCheck::effectiveUser});
  if (!r) return emptyObject();
  auto parsed = nivola::json::parseObject(r.data);
  SharedValue value = parsed ? std::make_shared<const nivola::json::Value>(std::move(*parsed)) : emptyObject();
  // Kept only when the file was the same before and after the read.
  if (identityOf(path) == before) keep(before, value, before->settledAt(readAt));
  return value;
}

// For a change: a file that is there but cannot be used throws instead of reading as {}, which
// would be written back over it. Damaged content still reads as {}: it is ours to replace.
nivola::json::Value readForUpdate(const std::string& path) {
  ++detail::gStateFileOpens;
  auto r = files::readBounded(path, {kStateCap, true, files::OwnerCheck::effectiveUser});
  if (r.status != files::ReadStatus::ok && r.status != files::ReadStatus::missing) refuse(r, path);
  if (!r) return nivola::json::Value::object();
  auto parsed = nivola::json::parseObject(r.data);
  return parsed ? std::move(*parsed) : nivola::json::Value::object();
}

class AreaLock {
 public:
  explicit AreaLock(const std::string& area) {
    std::string path = files::joinPath(ensureDirectory(), area + ".lock");
    ++detail::gStateFileOpens;
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) throw files::FileError(errno, "open", path);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw files::FileError(errno, "lock", path);
    }
  }

 private:
  nivola::UniqueFd fd_;
};

// Whether `v` can stand where `defaultValue` is the default: the same JSON type, and for an
// integer one that an int holds (a larger one would wrap, not fail).
bool fitsKey(const nivola::json::Value& defaultValue, const nivola::json::Value& v) {
  if (defaultValue.is_number_integer()) {
    auto n = v.is_number_integer() ? nivola::json::integerValue(v) : std::nullopt;
    return n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max();
  }
  if (defaultValue.is_number()) return v.is_number();
  return defaultValue.type() == v.type();
}

}  // namespace

}  // namespace platform::state

namespace platform::detail {

std::shared_ptr<const nivola::json::Value> readStateArea(const std::string& area) {
  state::checkArea(area);
  return state::readShared(area);
}

StateReadScope::StateReadScope() { state::openReadScope(); }

StateReadScope::~StateReadScope() { state::closeReadScope(); }

}  // namespace platform::detail

namespace platform::state {
namespace {

std::optional<std::uint64_t> changeCount(bool asOfWait) {
  const std::string& folder = currentFolder();
  std::lock_guard lock(gCacheMutex);
  const bool taken = asOfWait && gWatch.watching && gWatch.folder == folder && gWatch.notices &&
                     runloop::RunLoop::main().noticesTaken(gWatch.notices);
  if (taken) {
    // The scope's later reads answer as of the same wait.
    if (tScope.depth > 0) tScope.checkedInstance = gWatch.instance;
  } else if (!watchFolder(folder)) {
    return std::nullopt;
  }
  // An area whose file can change with no event is read from the file every time.
  if (gUnwatchedAreas > 0) return std::nullopt;
  return gWatch.events;
}

}  // namespace
}  // namespace platform::state

namespace platform {

// The state folder is all of the simulated machine: a read scope of it is a read scope of the
// system.
SystemReadScope::SystemReadScope() { state::openReadScope(); }

SystemReadScope::~SystemReadScope() { state::closeReadScope(); }

std::optional<std::uint64_t> SystemReadScope::changeCount() { return state::changeCount(false); }

std::optional<std::uint64_t> SystemReadScope::changeCountAsOfWait() { return state::changeCount(true); }

}  // namespace platform

namespace platform::state {

std::string directory() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  std::string base =
      (xdg && xdg[0] == '/') ? std::string(xdg) : files::joinPath(files::homeDirectory(), ".local/state");
  return files::joinPath(base, "nivola-platform");
}

std::string ensureDirectory() {
  std::string dir = directory();
  files::createDirectories(files::parentPath(dir));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw files::FileError(errno, "create folder", dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw files::FileError(errno, "stat", dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) throw files::FileError(EPERM, "state folder", dir);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) throw files::FileError(errno, "chmod", dir);
  return dir;
}

nivola::json::Value read(const std::string& area) {
  checkArea(area);
  return *readShared(area);
}

nivola::json::Value update(const std::string& area, const std::function<void(nivola::json::Value&)>& change) {
  checkArea(area);
  AreaLock lock(area);
  const std::string path = areaFile(area);
  nivola::json::Value value = readForUpdate(path);
  change(value);
  if (!value.is_object()) throw std::invalid_argument("state of an area must be an object");
  ++detail::gStateFileOpens;
  files::writeFileAtomic(path, nivola::json::dumpCompact(value), {.mode = 0600});
  forgetArea(path);
  return value;
}

void write(const std::string& area, const nivola::json::Value& object) {
  if (!object.is_object()) throw std::invalid_argument("state of an area must be an object");
  update(area, [&](nivola::json::Value& v) { v = object; });
}

void remove(const std::string& area) {
  checkArea(area);
  AreaLock lock(area);
  std::string path = areaFile(area);
  // The same file that update() would accept, whatever it holds (a damaged or oversized one
  // of ours included).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw files::FileError(errno, "stat", path);
  }
  if (S_ISLNK(st.st_mode)) throw files::FileError(ELOOP, "state file", path);
  if (!S_ISREG(st.st_mode)) throw files::FileError(EINVAL, "state file", path);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) throw files::FileError(EPERM, "state file", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw files::FileError(errno, "remove", path);
  forgetArea(path);
}

std::vector<std::string> areas() {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory().c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    // Any other file there ("Notes.json", "a.b.json") is no area: read, update and remove refuse it.
    if (isAreaName(name.substr(0, name.size() - 5))) names.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

const KeyInfo* findKey(std::string_view area, std::string_view key) {
  for (const auto& k : knownKeys())
    if (k.area == area && k.key == key) return &k;
  return nullptr;
}

nivola::json::Value value(const std::string& area, const std::string& key) {
  const KeyInfo* info = findKey(area, key);
  checkArea(area);
  const SharedValue object = readShared(area);
  auto it = object->find(key);
  if (info) {
    if (it != object->end() && fitsKey(info->defaultValue, *it)) return *it;
    return info->defaultValue;
  }
  return it != object->end() ? *it : nivola::json::Value();
}

void setValue(const std::string& area, const std::string& key, const nivola::json::Value& newValue) {
  const KeyInfo* info = findKey(area, key);
  if (!info) throw std::invalid_argument("unknown state key: " + area + " " + key);
  if (!fitsKey(info->defaultValue, newValue))
    throw std::invalid_argument("wrong type for " + area + " " + key + ", expected like " +
                                nivola::json::dumpCompact(info->defaultValue));
  update(area, [&](nivola::json::Value& v) { v[key] = newValue; });
}

void unsetValue(const std::string& area, const std::string& key) {
  update(area, [&](nivola::json::Value& v) { v.erase(key); });
}

// value() gives the default for anything outside the int range.
int osMajorVersion() {
  return static_cast<int>(nivola::json::integerValue(value("system", "osMajorVersion")).value_or(15));
}

bool secureInputEnabled() {
  // Asked on every input call: read in place, as value() would answer it, without a copy.
  static const KeyInfo* const info = findKey("system", "secureInput");
  const SharedValue system = readShared("system");
  const auto it = system->find("secureInput");
  return (it != system->end() && fitsKey(info->defaultValue, *it) ? *it : info->defaultValue).get<bool>();
}

std::string systemRoot() {
  std::string root = value("system", "root").get<std::string>();
  if (root.empty() || root[0] != '/') return "/";
  return files::standardizePath(root);
}

std::string systemPath(std::string_view fixedPath) {
  std::string path = files::standardizePath(fixedPath);
  std::string root = systemRoot();
  if (root == "/" || path.empty() || path[0] != '/') return path;
  return path == "/" ? root : root + path;
}

}  // namespace platform::state
