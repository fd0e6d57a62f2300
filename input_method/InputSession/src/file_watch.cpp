#include "input_session/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>

namespace orvane {

namespace {

// Every change that can make a path in the folder name other content, and the folder's own end.
constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

struct Folder {
  std::uint64_t generation = 1;  // moves on with every event of the folder itself
  // The watched names in it, each moving on with every event naming it.
  std::unordered_map<std::string, std::uint64_t> names;
  int users = 0;
  bool gone = false;  // the kernel dropped the watch (folder removed)
};

struct Watches {
  int fd = -2;  // -2: not opened yet; -1: inotify unavailable
  std::unordered_map<int, Folder> folders;
};

// Never destroyed: watches held by other statics end after it would.
Watches& watches() {
  static Watches* const w = new Watches();
  return *w;
}

int instance() {
  Watches& w = watches();
  if (w.fd == -2) {
    w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) w.fd = -1;
  }
  return w.fd;
}

// Reads every queued event; each moves its folder's generation on, an overflow moves them all.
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
      } else if (const auto it = w.folders.find(event->wd); it != w.folders.end()) {
        Folder& folder = it->second;
        if (event->len > 0) {
          // Other files of the folder (the scene's state, say) change often and say nothing here.
          if (const auto name = folder.names.find(event->name); name != folder.names.end()) ++name->second;
        } else {
          ++folder.generation;
        }
        if (event->mask & IN_IGNORED) folder.gone = true;
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A watch on the folder sees every change of what the path names: the path is absolute, its
// folder is reached through no link, and the file itself is no link.
bool watchable(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.front() != '/' || path.back() == '/') return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return false;
  const bool same = folder == real;
  std::free(real);
  return same;
}

}  // namespace

QKFileWatch::~QKFileWatch() { release(); }

void QKFileWatch::release() {
  Watches& w = watches();
  for (const Step& step : steps_) {
    if (const auto it = w.folders.find(step.watch); it != w.folders.end() && --it->second.users == 0) {
      if (!it->second.gone) ::inotify_rm_watch(w.fd, step.watch);
      w.folders.erase(it);
    }
  }
  steps_.clear();
}

bool QKFileWatch::unchanged(const std::string& path) {
  if (steps_.empty() || path != path_) return false;
  drain();
  for (const Step& step : steps_) {
    const auto it = watches().folders.find(step.watch);
    if (it == watches().folders.end() || it->second.gone || it->second.generation != step.generation) return false;
    const auto name = it->second.names.find(step.name);
    if (name == it->second.names.end() || name->second != step.nameGeneration) return false;
  }
  return true;
}

void QKFileWatch::lookingAt(const std::string& path) {
  drain();
  release();
  path_ = path;
  const std::string folder = folderOf(path);
  if (!watchable(path, folder) || instance() < 0) return;
  // From the root down: each folder, and the name in it the path goes on with.
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t slash = path.find('/', start + 1);
    const std::string here = start == 0 ? std::string("/") : path.substr(0, start);
    const std::string name = path.substr(start + 1, slash == std::string::npos ? std::string::npos : slash - start - 1);
    start = slash == std::string::npos ? path.size() : slash;
    if (name.empty()) continue;  // a doubled slash
    const int wd = ::inotify_add_watch(watches().fd, here.c_str(), kMask);
    if (wd < 0) {
      release();
      return;
    }
    Folder& entry = watches().folders[wd];
    if (entry.gone) {
      const std::uint64_t next = entry.generation + 1;
      entry = Folder();
      entry.generation = next;
    }
    ++entry.users;
    steps_.push_back({wd, name, entry.generation, entry.names.try_emplace(name, 1).first->second});
  }
}

}  // namespace orvane
