#pragma once
// Tells the key path that a settings file cannot have changed since it was last looked at, so
// that a key costs no lookup of the file: an inotify watch on the file's folder, one inotify
// instance for the process. Where a watch cannot be trusted (the file is a link, the folder is
// reached through one, inotify is unavailable) every look is needed. Main thread only, as the
// key path.
#include <cstdint>
#include <string>

namespace orvane {

class QKFileWatch {
 public:
  QKFileWatch() = default;
  ~QKFileWatch();
  QKFileWatch(const QKFileWatch&) = delete;
  QKFileWatch& operator=(const QKFileWatch&) = delete;

  // True when `path` was looked at after lookingAt(path) and nothing in its folder has changed
  // since (no event arrived for it).
  bool unchanged(const std::string& path);
  // Called just before the file is looked at (stat, read): watches its folder from now on.
  void lookingAt(const std::string& path);
  // The last look is not to be relied on: the next unchanged() is false.
  void forget() { release(); }

 private:
  void release();
  std::string path_;
  std::string name_;  // the file's name in its folder
  int watch_ = -1;
  // The folder's and the name's event counts when the look began.
  std::uint64_t generation_ = 0;
  std::uint64_t nameGeneration_ = 0;
};

}  // namespace orvane
