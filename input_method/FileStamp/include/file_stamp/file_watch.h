#pragma once
// Tells the key path that a settings file cannot have changed since it was last looked at, so
// that a key costs no lookup of the file: inotify watches on the file's folder and on every folder
// above it (a folder renamed or replaced higher up names other content too), one inotify instance
// for the process. Where a watch cannot be trusted (the file is a link, the folder is
// reached through one, inotify is unavailable) every look is needed. The folders are watched from
// the home down when the file lies below it (what lies above the home is taken as fixed), and the
// file's own inode too (a write or link through a name elsewhere). One watch object belongs to one
// thread at a time.
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class QKFileWatch {
 public:
  QKFileWatch();
  ~QKFileWatch();
  QKFileWatch(const QKFileWatch&) = delete;
  QKFileWatch& operator=(const QKFileWatch&) = delete;

  // The watches a batch asked, and the count of changes they had seen when it began.
  struct Looks {
    std::vector<std::uint64_t> watches;
    std::uint64_t changes = 0;
  };

  // Inside a batch (one scene tick, say) the queue of events is read once, when the batch begins:
  // the looks of the batch answer as of that read, and are timed as of then, so that they fall
  // due again together.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // The looks of the batch so far (of the outermost batch, when nested).
    Looks looks() const;
  };

  // Whether every watch of `looks` would answer a look now as it did then: nothing seen since,
  // each watch still there with its folders watched, none of them due to look again. Reads the
  // queue once (once per batch); in a callback of the main run loop, on the main thread, what the
  // loop took in at its last wait stands for that read (later events count in its next turn).
  static bool stillHold(const Looks& looks);

  // True when `path` was looked at after lookingAt(path) and nothing that names it has changed
  // since (no event arrived for it or for a folder on its way), within the last second.
  bool unchanged(const std::string& path);
  // Called just before the file is looked at (stat, read): watches its folder from now on.
  void lookingAt(const std::string& path);
  // The common use: false while unchanged(path); otherwise lookingAt(path) and true, and the
  // caller looks at the file.
  bool mayHaveChanged(const std::string& path);
  // The last look is not to be relied on: the next unchanged() is false.
  void forget() { release(); }

 private:
  static constexpr double kLookAgainSeconds = 1;
  void release();
  void releaseLocked();
  bool stepsCurrent() const;
  void asked() const;
  // One step of the path: a watched folder and the name in it that leads on (the last, the file);
  // the file's own inode has no name.
  struct Step {
    int watch = -1;
    std::string name;
    // The folder's and the name's event counts when the look began.
    std::uint64_t generation = 0;
    std::uint64_t nameGeneration = 0;
  };
  std::string path_;
  double lookedAt_ = 0;      // monotonic seconds of the last look
  std::vector<Step> steps_;  // empty: nothing watched, every look is needed
  // The watches' change count when the steps were last found current (0: not since they were set).
  std::uint64_t currentAs_ = 0;
  const std::uint64_t id_;  // names the watch in a batch's looks
};

}  // namespace orvane
