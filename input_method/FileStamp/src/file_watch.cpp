#include "file_stamp/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/files.h"
#include "platform/runloop.h"

namespace orvane {

namespace {

// Every change that can make a path in the folder name other content, and the folder's own end.
constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The file's own inode: written or linked through another name (a writer through a shared
// mapping letting it go among them), or gone.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_DONT_FOLLOW;

struct Folder {
  std::uint64_t generation = 1;  // moves on with every event of the folder (or file) itself
  // The watched names in it, each moving on with every event naming it.
  std::unordered_map<std::string, std::uint64_t> names;
  int users = 0;
  bool gone = false;  // the kernel dropped the watch (folder removed)
};

struct Watches {
  std::mutex mutex;
  std::uint64_t nextId = 1;
  std::unordered_map<std::uint64_t, const QKFileWatch*> live;  // by id
  int fd = -2;                                                 // -2: not opened yet; -1: inotify unavailable
  std::unordered_map<int, Folder> folders;
  // Moves with every generation above and every folder added or dropped: while it stands, steps
  // found current stay current without a walk through the folders (the tick looks three times).
  std::uint64_t changes = 1;
  // The main run loop takes the queue in as a notice source while it waits.
  platform::runloop::SourceId notices = 0;
};

// Never destroyed: watches held by other statics end after it would.
Watches& watches() {
  static Watches* const w = new Watches();
  return *w;
}

// Inside a batch the queue is read once: later looks of the batch take that answer.
struct BatchState {
  int depth = 0;
  bool drained = false;
  double now = 0;                    // the batch's time: its looks fall due again together
  std::uint64_t changes = 0;         // the watches' count once the batch read the queue
  std::vector<std::uint64_t> asked;  // the watches looked through in the batch
};
thread_local BatchState tBatch;

void drain();

// Under the mutex.
int instance() {
  Watches& w = watches();
  if (w.fd == -2) {
    w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) {
      w.fd = -1;
    } else {
      // So a tick of the main loop can tell that nothing came without a read of its own. Any
      // change in a watched folder (the scene's own state file among them) wakes it for a read.
      w.notices = platform::runloop::RunLoop::main().addNoticeSource(w.fd, [] {
        std::lock_guard lock(watches().mutex);
        drain();
      });
    }
  }
  return w.fd;
}

// Reads every queued event; each moves its folder's generation on, an overflow moves them all.
// Under the mutex.
void drain() {
  Watches& w = watches();
  if (w.fd < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(w.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->mask & IN_Q_OVERFLOW) {
        for (auto& entry : w.folders) ++entry.second.generation;
        ++w.changes;
      } else if (const auto it = w.folders.find(event->wd); it != w.folders.end()) {
        Folder& folder = it->second;
        if (event->len > 0) {
          // Other files of the folder (the scene's state, say) change often and say nothing here.
          if (const auto name = folder.names.find(event->name); name != folder.names.end()) {
            ++name->second;
            ++w.changes;
          }
        } else {
          ++folder.generation;
          ++w.changes;
        }
        if (event->mask & IN_IGNORED) {
          folder.gone = true;
          ++w.changes;
        }
      }
      p += sizeof(inotify_event) + event->len;
    }
    // With room left for the longest event, the read took all that was queued.
    if (static_cast<std::size_t>(n) <= sizeof buffer - (sizeof(inotify_event) + NAME_MAX + 1)) return;
  }
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A watch of the folders sees every change of what the path names: the path is absolute, its
// folder is reached through no link, and the file itself is no link. Checked once the watches
// are in place, so a swap made before them is caught here and one made after by them.
bool watchable(const std::string& path, const std::string& folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  return platform::files::reachedDirectly(folder);
}

double coarseSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Inside a batch, the batch's time.
double monotonicSeconds() { return tBatch.depth > 0 ? tBatch.now : coarseSeconds(); }

// drain(), but inside a batch only once, as of the batch. Under the mutex.
void drainOnce() {
  if (tBatch.depth > 0 && tBatch.drained) return;
  drain();
  if (tBatch.depth > 0) tBatch.drained = true;
}

}  // namespace

QKFileWatch::Batch::Batch() {
  // The queue is read at once, beside the tick's other reads of the system, rather than in the
  // middle of the tick: every system call here costs the caches what the code after it touches.
  if (tBatch.depth++ > 0) return;
  tBatch.asked.clear();
  tBatch.now = coarseSeconds();
  Watches& w = watches();
  std::lock_guard lock(w.mutex);
  if (w.fd >= 0) drainOnce();
  tBatch.changes = w.changes;
}

QKFileWatch::Batch::~Batch() {
  if (--tBatch.depth == 0) tBatch.drained = false;
}

QKFileWatch::Looks QKFileWatch::Batch::looks() const {
  // The count as the batch began: what moved it since (a watch set up by a look, another
  // thread's read of the queue) makes the looks not hold, rather than pass unseen.
  return Looks{tBatch.asked, tBatch.changes};
}

bool QKFileWatch::stillHold(const Looks& looks) {
  Watches& w = watches();
  std::lock_guard lock(w.mutex);
  if (!(w.notices && platform::runloop::RunLoop::main().noticesTaken(w.notices))) drainOnce();
  if (w.changes != looks.changes) return false;
  const double now = monotonicSeconds();
  for (const std::uint64_t id : looks.watches) {
    const auto it = w.live.find(id);
    if (it == w.live.end()) return false;
    const QKFileWatch& watch = *it->second;
    if (watch.steps_.empty() || now - watch.lookedAt_ >= kLookAgainSeconds) return false;
  }
  return true;
}

QKFileWatch::QKFileWatch()
    : id_([this] {
        Watches& w = watches();
        std::lock_guard lock(w.mutex);
        w.live.emplace(w.nextId, this);
        return w.nextId++;
      }()) {}

QKFileWatch::~QKFileWatch() {
  release();
  Watches& w = watches();
  std::lock_guard lock(w.mutex);
  w.live.erase(id_);
}

// Notes the watch in the batch of this thread.
void QKFileWatch::asked() const {
  if (tBatch.depth == 0) return;
  for (const std::uint64_t id : tBatch.asked)
    if (id == id_) return;
  tBatch.asked.push_back(id_);
}

void QKFileWatch::release() {
  Watches& w = watches();
  std::lock_guard lock(w.mutex);
  releaseLocked();
}

void QKFileWatch::releaseLocked() {
  Watches& w = watches();
  currentAs_ = 0;
  if (!steps_.empty()) ++w.changes;
  for (const Step& step : steps_) {
    if (const auto it = w.folders.find(step.watch); it != w.folders.end() && --it->second.users == 0) {
      if (!it->second.gone) ::inotify_rm_watch(w.fd, step.watch);
      w.folders.erase(it);
    }
  }
  steps_.clear();
}

bool QKFileWatch::unchanged(const std::string& path) {
  asked();
  if (steps_.empty() || path != path_) return false;
  // Writes through a shared mapping of the file reach inotify only when the writer lets the file
  // go; its times move at once: the caller looks at the file again now and then.
  if (monotonicSeconds() - lookedAt_ >= kLookAgainSeconds) return false;
  Watches& w = watches();
  std::lock_guard lock(w.mutex);
  drainOnce();
  if (currentAs_ == w.changes) return true;
  if (!stepsCurrent()) return false;
  currentAs_ = w.changes;
  return true;
}

bool QKFileWatch::stepsCurrent() const {
  Watches& w = watches();
  for (const Step& step : steps_) {
    const auto it = w.folders.find(step.watch);
    if (it == w.folders.end() || it->second.gone || it->second.generation != step.generation) return false;
    if (step.name.empty()) continue;  // the file's own inode
    const auto name = it->second.names.find(step.name);
    if (name == it->second.names.end() || name->second != step.nameGeneration) return false;
  }
  return true;
}

bool QKFileWatch::mayHaveChanged(const std::string& path) {
  if (unchanged(path)) return false;
  lookingAt(path);
  return true;
}

void QKFileWatch::lookingAt(const std::string& path) {
  asked();
  Watches& w = watches();
  std::lock_guard lock(w.mutex);
  drainOnce();
  lookedAt_ = monotonicSeconds();
  // The same path with nothing seen since: the watches stand, only the look is new.
  if (path == path_ && !steps_.empty() && stepsCurrent()) return;
  releaseLocked();
  path_ = path;
  const std::string folder = folderOf(path);
  if (folder.empty() || path.front() != '/' || path.back() == '/' || instance() < 0) return;
  const auto add = [&](int wd, const std::string& name) {
    ++w.changes;
    Folder& entry = w.folders[wd];
    if (entry.gone) {
      const std::uint64_t next = entry.generation + 1;
      entry = Folder();
      entry.generation = next;
    }
    ++entry.users;
    const std::uint64_t nameGeneration = name.empty() ? 0 : entry.names.try_emplace(name, 1).first->second;
    steps_.push_back({wd, name, entry.generation, nameGeneration});
  };
  // From the home (or the root) down: each folder, and the name in it the path goes on with.
  // The home's own watch tells its renaming; what lies above it is taken as fixed.
  const platform::files::FolderChain chain =
      platform::files::watchFolderChain(w.fd, path, {std::getenv("HOME")}, kMask | IN_MASK_ADD);
  for (const platform::files::ChainWatch& step : chain.watches) add(step.watch, step.name);
  if (!chain.complete) {
    releaseLocked();
    return;
  }
  // The file itself, when it is there: a write or a new link through a name in another folder
  // reaches only its inode. A file made later is seen by its folder's watch.
  if (const int wd = ::inotify_add_watch(w.fd, path.c_str(), kFileMask | IN_MASK_ADD); wd >= 0) {
    add(wd, {});
  } else if (errno != ENOENT) {
    releaseLocked();
    return;
  }
  if (!watchable(path, folder)) releaseLocked();
}

}  // namespace orvane
