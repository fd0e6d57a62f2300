#pragma once
// Files and folders with exact modes for tests: the process umask never applies, so a case can
// set up exactly the permissions it is about.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace nivola::testing {

// Writes `content` to `path` (replacing a file there) and gives it exactly `mode`. Missing
// parent folders are created 0755. Throws std::filesystem::filesystem_error on failure.
void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Creates the folder (missing parents 0755) and gives it exactly `mode`, also when it existed.
void makeFolder(const std::filesystem::path& path, mode_t mode = 0755);

// A new empty folder with exactly `mode` under $TMPDIR (inside the test's HOME in tests).
std::filesystem::path makeTemporaryFolder(mode_t mode = 0700);

// The whole file; throws std::filesystem::filesystem_error when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The permission bits (07777) of the item itself (a link is not followed).
mode_t fileMode(const std::filesystem::path& path);

// Waits (polling, up to `seconds`) until the wall clock is two seconds past the file's
// modification and change times, so a read made now is one a reader may remember by the file's
// stamp. False when it never got there.
bool waitUntilClockPasses(const std::filesystem::path& path, int seconds = 10);

// HOME, while the object lives, is a new private folder under $TMPDIR whose path is `length`
// characters long (past the 107 bytes a Unix socket's address holds, for one); the HOME before
// comes back after. Throws std::filesystem::filesystem_error when it cannot be made.
class LongHome {
 public:
  explicit LongHome(std::size_t length = 200);
  LongHome(const LongHome&) = delete;
  LongHome& operator=(const LongHome&) = delete;
  ~LongHome();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string before_;
  std::filesystem::path path_;
};

// A ramfs mounted on a new private folder (under $TMPDIR) while the object lives, in a mount
// namespace of the calling thread's own, so the mount ends with the process whatever happens. Its
// files are stamped from the kernel's coarse clock, so two changes within one tick leave the times
// as they were, as on file systems with coarse or whole-second times. Only root can mount one:
// mounted() is false otherwise, or when the system refuses.
// A one-time swap for the moment between an action's checks and what it does: the next call of
// swapArmedFolder (set it as the file operations' hook) renames `folder` to "<folder>-moved" and
// puts a link to `target` in its place (an empty folder of its own when `target` is empty).
// folderSwapArmed() stays true until the swap happened.
void armFolderSwap(const std::filesystem::path& folder, const std::filesystem::path& target);
bool folderSwapArmed();
void swapArmedFolder(const std::string&);

class RamFolder {
 public:
  RamFolder();
  RamFolder(const RamFolder&) = delete;
  RamFolder& operator=(const RamFolder&) = delete;
  ~RamFolder();
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

// Writes `before` over the file in place, lets `read` look at it, then writes `after` (of the same
// length) in place, until that second write left the file's inode and times as they were at the
// read: two changes within one tick of the clock the file system stamps with (a RamFolder's, say).
// The file holds `after` when it returns true; false when no try of 50 got there (fine times).
bool rewriteWithinOneTick(const std::filesystem::path& path, std::string_view before, std::string_view after,
                          const std::function<void()>& read);

// The opens of one file, as inotify reports them: what a call read is seen without timing it.
// Events are queued by the open itself, so none arrives late. Throws
// std::filesystem::filesystem_error when the file cannot be watched.
class FileOpenCounter {
 public:
  explicit FileOpenCounter(const std::filesystem::path& path);
  FileOpenCounter(const FileOpenCounter&) = delete;
  FileOpenCounter& operator=(const FileOpenCounter&) = delete;
  ~FileOpenCounter();
  // The opens since the last call.
  int take();

 private:
  int fd_ = -1;
};

}  // namespace nivola::testing
