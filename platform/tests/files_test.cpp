#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace platform::files;
using nivola::testing::writeFile;

namespace {

std::string home() { return nivola::testing::testHome().string(); }

std::string get(const std::string& path) { return readFile(path); }

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An empty folder of that name below the home.
std::string freshFolder(const std::string& name) {
  const std::string dir = home() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(FileErrors, SayTheErrorOnce) {
  struct Case {
    int err;
    std::string operation, path, text;
  };
  const Case cases[] = {
      {EEXIST, "move /a/b ->", "/c/d", "move /a/b -> /c/d: File exists"},
      {ENOENT, "read", "", "read: No such file or directory"},
  };
  for (const auto& c : cases) {
    FileError e(c.err, c.operation, c.path);
    EXPECT_EQ(std::string(e.what()), c.text);
    EXPECT_EQ(e.errorNumber(), c.err);
    EXPECT_EQ(e.path(), c.path);
  }
  std::string missing = home() + "/missing";
  try {
    readFile(missing);
    FAIL() << "read a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "open " + missing + ": No such file or directory");
  }
}

TEST(BoundedRead, AcceptsAndRefusesByKind) {
  std::string dir = home() + "/r";
  fs::create_directories(dir);
  writeFile(dir + "/exact", std::string(16, 'x'), 0600);
  writeFile(dir + "/long", std::string(17, 'x'), 0600);
  writeFile(dir + "/open", "hello", 0644);
  ::symlink("exact", (dir + "/link").c_str());
  ::mkfifo((dir + "/fifo").c_str(), 0600);

  struct Case {
    std::string name;
    BoundedReadOptions options;
    ReadStatus status;
  };
  const Case cases[] = {
      {"exact", {16, false, OwnerCheck::any}, ReadStatus::ok},
      {"long", {16, false, OwnerCheck::any}, ReadStatus::tooLarge},
      {"missing", {16, false, OwnerCheck::any}, ReadStatus::missing},
      {"fifo", {16, false, OwnerCheck::any}, ReadStatus::notRegular},
      {"", {16, false, OwnerCheck::any}, ReadStatus::notRegular},  // the folder itself
      {"link", {16, false, OwnerCheck::any}, ReadStatus::ok},
      {"link", {16, true, OwnerCheck::any}, ReadStatus::symlink},
      {"open", {16, false, OwnerCheck::any}, ReadStatus::ok},
      {"open", {16, false, OwnerCheck::realUser}, ReadStatus::wrongOwner},
      {"open", {16, false, OwnerCheck::realUser, false}, ReadStatus::ok},
      {"open", {16, false, OwnerCheck::effectiveUser, false}, ReadStatus::ok},
      {"exact", {16, true, OwnerCheck::effectiveUser}, ReadStatus::ok},
  };
  // A blocking open of the FIFO would hang here; the alarm turns that into a failure.
  alarm(10);
  for (const auto& c : cases) {
    auto r = readBounded(c.name.empty() ? dir : dir + "/" + c.name, c.options);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == ReadStatus::ok)
      EXPECT_FALSE(r.data.empty()) << c.name;
    else
      EXPECT_TRUE(r.data.empty()) << c.name;
  }
  alarm(0);
  EXPECT_EQ(readBounded(dir + "/exact", {16}).data, std::string(16, 'x'));
  EXPECT_EQ(readBounded(dir + "/exact", {static_cast<std::size_t>(-1)}).data, std::string(16, 'x'));
}

TEST(BoundedRead, StopsAtCapPlusOneWhenTheFileGrows) {
  // /proc files report size 0 but have content: the cap must hold on what is read, not on stat.
  auto r = readBounded("/proc/self/status", {8});
  EXPECT_EQ(r.status, ReadStatus::tooLarge);
  auto ok = readBounded("/proc/self/status", {1 << 20});
  ASSERT_EQ(ok.status, ReadStatus::ok);
  EXPECT_NE(ok.data.find("Pid:"), std::string::npos);
}

TEST(BoundedRead, RefusesAnotherOwnersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string path = home() + "/theirs";
  writeFile(path, "x", 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(readBounded(path, {16, true, OwnerCheck::realUser}).status, ReadStatus::wrongOwner);
  EXPECT_EQ(readBounded(path, {16, true, OwnerCheck::realUser, false}).status, ReadStatus::wrongOwner);
  EXPECT_EQ(readBounded(path, {16, true, OwnerCheck::any}).status, ReadStatus::ok);
}

TEST(BoundedRead, RelativeToAFolderDescriptor) {
  std::string dir = home() + "/art";
  fs::create_directories(dir);
  writeFile(dir + "/a.png", "PNG", 0600);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto r = readBoundedAt(fd, "a.png", {10, true, OwnerCheck::effectiveUser});
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.data, "PNG");
}

namespace {
std::atomic<int> gTempMode{-1};
std::string gTempSeen;
void inspectTemp(const std::string& temp) {
  struct stat st {};
  if (::stat(temp.c_str(), &st) == 0) gTempMode = st.st_mode & 07777;
  gTempSeen = temp;
}
}  // namespace

TEST(AtomicWrite, TempFileIsPrivateAndNeverLeftBehind) {
  std::string dir = home() + "/w";
  fs::create_directories(dir);
  std::string path = dir + "/state.json";
  mode_t old = ::umask(0);
  platform::testing::setAtomicWriteHook(inspectTemp);
  writeFileAtomic(path, "{\"a\":1}");
  platform::testing::setAtomicWriteHook(nullptr);
  ::umask(old);

  EXPECT_EQ(gTempMode.load(), 0600);
  EXPECT_EQ(parentPath(gTempSeen), dir);
  EXPECT_EQ(get(path), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"state.json"});

  // Replacing keeps one file; another mode is applied; no-replace refuses and leaves nothing.
  writeFileAtomic(path, "two", {.mode = 0644});
  EXPECT_EQ(get(path), "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  try {
    writeFileAtomic(path, "three", {.noReplace = true});
    FAIL() << "replaced an existing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.errorNumber(), EEXIST);
  }
  EXPECT_EQ(get(path), "two");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"state.json"});

  // The longest file name still gets a temporary name beside it.
  std::string longName(255, 'n');
  writeFileAtomic(dir + "/" + longName, "long");
  EXPECT_EQ(get(dir + "/" + longName), "long");
  removeItem(dir + "/" + longName);

  // A folder that does not exist fails cleanly.
  EXPECT_THROW(writeFileAtomic(dir + "/none/x", "y"), FileError);
}

// A transient file (a heartbeat) ends as a plain atomic write does, whatever the path held; once
// it is gone nothing is left beside the path.
TEST(TransientFile, EachWriteEndsAsAPlainOne) {
  const std::string dir = home() + "/t";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> before;
    bool written;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, true},
      {"a file", [](const std::string& p) { std::ofstream(p) << "old"; }, true},
      {"a link, replaced itself", [&](const std::string& p) { fs::create_symlink(dir + "/target", p); }, true},
      {"a folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir + "/target") << "target";
    const std::string path = dir + "/scene-state.json";
    c.before(path);
    {
      TransientFile file(path, 0600);
      for (const char* content : {"{\"time\":1}", "{\"time\":22}", "{\"time\":3}"}) {
        if (c.written) {
          file.write(content);
          EXPECT_EQ(get(path), content);
          struct stat st {};
          ASSERT_EQ(::lstat(path.c_str(), &st), 0);
          EXPECT_TRUE(S_ISREG(st.st_mode));
          EXPECT_EQ(st.st_mode & 07777, 0600u);
          EXPECT_LE(entries(dir).size(), 3u) << "the path, the link's target and at most one kept file";
        } else {
          EXPECT_THROW(file.write(content), FileError);
          EXPECT_TRUE(fs::is_directory(path + "/inside"));
          EXPECT_EQ(entries(dir).size(), 2u) << "nothing left beside a failed write";
        }
      }
    }
    EXPECT_EQ(get(dir + "/target"), "target") << "a link's target is never written";
    auto names = entries(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"scene-state.json", "target"})) << "nothing left beside it";
  }
}

// The file a write replaces takes a later write only when nobody else holds it: a reader that
// opened it, through the path or another name, keeps reading its content whole; otherwise two
// files take turns and no file is made for a write.
TEST(TransientFile, AReplacedFileIsWrittenAgainOnlyWhenNobodyHoldsIt) {
  const std::string dir = freshFolder("kept");
  const std::string path = dir + "/scene-state.json";
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  TransientFile file(path, 0600);
  file.write("first, the longest content");
  std::ifstream reader(path);
  for (const char* content : {"second", "third", "fourth", "fifth"}) file.write(content);
  const std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "first, the longest content");
  EXPECT_EQ(get(path), "fifth");

  // Leases are what tell; a file system without them makes a new file for every write.
  const bool leases = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool granted = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (granted) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return granted;
  }();
  std::vector<ino_t> seenInodes;
  for (int i = 0; i < 6; ++i) {
    file.write(i % 2 ? "odd, and longer than even" : "even");
    EXPECT_EQ(get(path), i % 2 ? "odd, and longer than even" : "even") << "no bytes of a longer content left";
    seenInodes.push_back(inode());
  }
  std::sort(seenInodes.begin(), seenInodes.end());
  seenInodes.erase(std::unique(seenInodes.begin(), seenInodes.end()), seenInodes.end());
  if (leases) {
    EXPECT_EQ(seenInodes.size(), 2u) << "two files take turns";
  }

  // Another name for the file at the path: that name keeps its content.
  ASSERT_EQ(::link(path.c_str(), (dir + "/linked").c_str()), 0);
  const std::string linked = get(dir + "/linked");
  for (const char* content : {"a", "b", "c"}) file.write(content);
  EXPECT_EQ(get(dir + "/linked"), linked);
  // A mode changed while at the path is set again before the file is written again.
  ::chmod(path.c_str(), 0644);
  for (const char* content : {"d", "e", "f"}) {
    file.write(content);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// What others do to the kept file under its hidden name, or to the folder, never reaches the
// path: each row changes something after two writes (so a file is kept), then writes again.
TEST(TransientFile, TheKeptFileIsWrittenAgainOnlyWhileItIsStillItAlone) {
  const std::string dir = home() + "/others";
  const std::string path = dir + "/scene-state.json";
  const auto hidden = [&] {
    for (const auto& name : entries(dir))
      if (name.rfind(".scene-state.json.kept-", 0) == 0) return dir + "/" + name;
    return std::string();
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& kept)> change;
    std::function<void(const std::string& kept)> check;
  };
  const Case cases[] = {
      {"its mode changed", [](const std::string& kept) { ::chmod(kept.c_str(), 0644); }, nullptr},
      {"linked under another name",
       [&](const std::string& kept) { ASSERT_EQ(::link(kept.c_str(), (dir + "/backup").c_str()), 0); },
       [&](const std::string&) { EXPECT_EQ(get(dir + "/backup"), "{\"n\":1}") << "the other name keeps its content"; }},
      {"a folder put at its name",
       [](const std::string& kept) {
         fs::remove(kept);
         fs::create_directory(kept);
       },
       [](const std::string& kept) { EXPECT_TRUE(fs::is_directory(kept)) << "left where it was put"; }},
      {"a FIFO put at its name",
       [](const std::string& kept) {
         fs::remove(kept);
         ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
       },
       [](const std::string& kept) { EXPECT_TRUE(fs::is_fifo(kept)); }},
      {"a link put at its name",
       [&](const std::string& kept) {
         fs::remove(kept);
         fs::create_symlink(dir + "/target", kept);
       },
       [&](const std::string&) { EXPECT_EQ(get(dir + "/target"), "target"); }},
      {"the folder moved away and back",
       [&](const std::string&) {
         fs::rename(dir, dir + "-moved");
         fs::rename(dir + "-moved", dir);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir + "/target") << "target";
    std::string kept;
    {
      TransientFile file(path, 0600);
      file.write("{\"n\":1}");
      file.write("{\"n\":2}");
      kept = hidden();
      ASSERT_FALSE(kept.empty());
      c.change(kept);
      for (int n = 3; n <= 5; ++n) {
        const std::string content = "{\"n\":" + std::to_string(n) + "}";
        file.write(content);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(get(path), content);
      }
      if (c.check) c.check(kept);
    }
    // Gone with the writer: only what others put there stays.
    for (const auto& name : entries(dir)) {
      if (name.rfind(".scene-state.json.kept-", 0) == 0) {
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir + "/" + name))) << name;
      }
    }
  }
}

// A writer killed before it could remove its hidden file leaves it; the next writer of the path
// removes it, but never one that a live writer still holds.
TEST(TransientFile, HiddenFilesOfKilledWritersAreRemoved) {
  const std::string dir = freshFolder("killed");
  const std::string path = dir + "/scene-state.json";
  // Only its own kind of name is looked at: not an atomic write's temporary file, nor a user's copy.
  const std::vector<std::string> others = {".scene-state.json.tmp-AbC123", ".scene-state.json.kept-backup1",
                                           ".scene-state.json.kept-", "scene-state.json.kept-AbC123"};
  const auto hiddenNames = [&] {
    std::vector<std::string> names;
    for (const auto& name : entries(dir))
      if (name.rfind(".scene-state.json.kept-", 0) == 0 &&
          std::find(others.begin(), others.end(), name) == others.end())
        names.push_back(name);
    return names;
  };
  const auto hiddenCount = [&] { return hiddenNames().size(); };
  for (int i = 0; i < 3; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto* file = new TransientFile(path, 0600);  // never destroyed, as in a killed process
      file->write("a");
      file->write("b");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  const auto left = hiddenNames();
  ASSERT_EQ(left.size(), 1u) << "each writer removed what the one before it left";
  for (const auto& other : others) std::ofstream(dir + "/" + other) << "mine";
  TransientFile live(path, 0600);
  live.write("c");
  live.write("d");
  EXPECT_EQ(hiddenCount(), 1u) << "the live writer's own";
  EXPECT_NE(hiddenNames(), left);
  {
    TransientFile other(path, 0600);
    other.write("e");
    EXPECT_EQ(get(path), "e");
    EXPECT_EQ(hiddenCount(), 1u) << "the first writer's kept file is open, so it stays";
  }
  live.write("f");
  EXPECT_EQ(get(path), "f");
  for (const auto& other : others) EXPECT_EQ(get(dir + "/" + other), "mine") << other;
}

// Before a transient file can take any lease, SIGIO (the signal of a lease's break, whose default
// ends the process) has a handler; one the program set is kept.
TEST(TransientFile, MakingOneKeepsALeaseBreakFromEndingTheProcess) {
  struct sigaction saved {
  }, defaults{}, now{};
  defaults.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGIO, &defaults, &saved), 0);
  {
    const TransientFile file(home() + "/handler", 0600);
    ASSERT_EQ(::sigaction(SIGIO, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    EXPECT_NE(now.sa_handler, SIG_IGN) << "a handler, which programs started from here do not inherit";
    ::raise(SIGIO);
  }
  static std::atomic<int> seen{0};
  struct sigaction mine {};
  mine.sa_handler = [](int) { ++seen; };
  ASSERT_EQ(::sigaction(SIGIO, &mine, nullptr), 0);
  {
    const TransientFile file(home() + "/handler", 0600);
    ::raise(SIGIO);
    EXPECT_EQ(seen.load(), 1);
  }
  ::sigaction(SIGIO, &saved, nullptr);
}

// A reader that spliced the file into a pipe gets the content it found, read from the pipe later.
TEST(TransientFile, ContentSplicedIntoAPipeStaysAsItWas) {
  const std::string dir = freshFolder("spliced");
  const std::string path = dir + "/scene-state.json";
  TransientFile file(path, 0600);
  file.write("{\"n\":0,\"pad\":\"" + std::string(40, 'x') + "\"}");
  file.write("{\"n\":1}");
  const std::string found = get(path);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::splice(fd, nullptr, pipeFds[1], nullptr, 4096, 0), static_cast<ssize_t>(found.size()));
  ::close(fd);
  for (int n = 2; n < 6; ++n) file.write("{\"n\":" + std::to_string(n) + "}");
  char buffer[4096];
  const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), found);
}

// A reader that opens the kept file while it is being written breaks the write's lease, which
// the kernel signals with SIGIO: the writer's process carries on, and the reader is told to wait.
TEST(TransientFile, ALeaseBrokenInTheMiddleOfAWriteDoesNotEndTheProcess) {
  const std::string dir = freshFolder("broken");
  const std::string path = dir + "/scene-state.json";
  TransientFile file(path, 0600);
  file.write("one");
  file.write("two");
  static std::atomic<int> opened{-2}, error{0};
  platform::testing::setAtomicWriteHook([](const std::string& kept) {
    const int fd = ::open(kept.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    error = errno;
    opened = fd;
    if (fd >= 0) ::close(fd);
  });
  file.write("three");
  platform::testing::setAtomicWriteHook(nullptr);
  if (opened >= 0) GTEST_SKIP() << "no leases on this file system: every write makes a new file";
  EXPECT_EQ(error.load(), EWOULDBLOCK);
  EXPECT_EQ(get(path), "three");
  file.write("four");
  EXPECT_EQ(get(path), "four");
}

// Readers racing the writes always see one content whole, and a file a reader holds never
// changes under it.
TEST(TransientFile, ReadersNeverSeeAPartOfAWrite) {
  const std::string dir = freshFolder("race");
  const std::string path = dir + "/scene-state.json";
  // Three contents in turn, so that no file takes the same one every time.
  const std::string contents[] = {"{\"time\":1}", "{\"time\":2,\"status\":" + std::string(3000, '7') + "}",
                                  "{\"time\":3,\"visible\":true}"};
  const auto whole = [&](const std::string& data) {
    return std::find(std::begin(contents), std::end(contents), data) != std::end(contents);
  };
  TransientFile file(path, 0600);
  file.write(contents[0]);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0}, changed{0};
  const auto readAll = [](int fd) {
    std::string data;
    char buffer[8192];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
      if (n <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  };
  // Each reader reads the file as it opens it, and again after holding it a moment.
  std::thread reader([&] {
    while (!done) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const std::string first = readAll(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      const std::string again = readAll(fd);
      ::close(fd);
      ++reads;
      if (!whole(first)) ++torn;
      if (again != first) ++changed;
    }
  });
  for (int i = 0; i < 6000; ++i) file.write(contents[i % 3]);
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(changed.load(), 0);
}

TEST(AtomicWrite, ModeIsExactWhateverTheUmask) {
  std::string dir = home() + "/u";
  fs::create_directories(dir);
  struct RestoreUmask {
    mode_t old = ::umask(0277);
    ~RestoreUmask() { ::umask(old); }
  } restore;
  for (mode_t mode : {0600, 0644, 0400}) {
    std::string path = dir + "/mode-" + std::to_string(mode);
    writeFileAtomic(path, "x", {.mode = mode});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
}

namespace {
void racer(const std::string& destination) { std::ofstream(destination) << "racer"; }
}  // namespace

TEST(NoReplace, DestinationAppearingJustBeforeTheMoveWins) {
  std::string dir = home() + "/m";
  fs::create_directories(dir);
  writeFile(dir + "/a", "source", 0600);
  platform::testing::setBeforeRenameHook(racer);
  for (bool crossDevice : {false, true}) {
    platform::testing::forceCrossDeviceMoves(crossDevice);
    std::string dst = dir + (crossDevice ? "/b-cross" : "/b");
    try {
      moveItem(dir + "/a", dst);
      ADD_FAILURE() << "move replaced the racer's file";
    } catch (const FileError& e) {
      EXPECT_EQ(e.errorNumber(), EEXIST);
    }
    EXPECT_EQ(get(dst), "racer");
    EXPECT_EQ(get(dir + "/a"), "source");
  }
  platform::testing::forceCrossDeviceMoves(false);
  try {
    copyItem(dir + "/a", dir + "/c");
    ADD_FAILURE() << "copy replaced the racer's file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.errorNumber(), EEXIST);
  }
  platform::testing::setBeforeRenameHook(nullptr);
  EXPECT_EQ(get(dir + "/c"), "racer");
  // No half-made copy is left beside the destination.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"a", "b", "b-cross", "c"}));
}

TEST(NoReplace, ExistingDestinationsAndPlainMoves) {
  std::string dir = home() + "/n";
  fs::create_directories(dir + "/folder");
  writeFile(dir + "/a", "A", 0600);
  writeFile(dir + "/b", "B", 0600);
  EXPECT_THROW(moveItem(dir + "/a", dir + "/b"), FileError);
  EXPECT_THROW(copyItem(dir + "/a", dir + "/b"), FileError);
  EXPECT_THROW(moveItem(dir + "/a", dir + "/folder"), FileError);
  EXPECT_EQ(get(dir + "/b"), "B");
  moveItem(dir + "/a", dir + "/folder/a");
  EXPECT_EQ(get(dir + "/folder/a"), "A");
  EXPECT_FALSE(itemExists(dir + "/a", false));
  EXPECT_THROW(moveItem(dir + "/missing", dir + "/x"), FileError);
}

namespace {
// Builds: tree/{file (0640, old mtime), sub/deep, link -> file, dangling -> nowhere}.
void makeTree(const std::string& root) {
  fs::create_directories(root + "/sub");
  writeFile(root + "/file", "content", 0640);
  writeFile(root + "/sub/deep", "deep", 0600);
  ::symlink("file", (root + "/link").c_str());
  ::symlink("/nowhere/at/all", (root + "/dangling").c_str());
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (root + "/file").c_str(), times, 0);
}

void expectTree(const std::string& root) {
  EXPECT_EQ(readFile(root + "/file"), "content");
  EXPECT_EQ(readFile(root + "/sub/deep"), "deep");
  EXPECT_EQ(itemType(root + "/link", false), ItemType::symlink);
  EXPECT_EQ(readLink(root + "/link").value_or(""), "file");
  EXPECT_EQ(readLink(root + "/dangling").value_or(""), "/nowhere/at/all");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}
}  // namespace

TEST(NoReplace, CopyKeepsLinksAsLinksAndFoldersWhole) {
  std::string root = home() + "/tree";
  makeTree(root);
  copyItem(root, home() + "/copy");
  expectTree(home() + "/copy");
  expectTree(root);
  // A link on its own is copied as the link.
  copyItem(root + "/link", home() + "/link-copy");
  EXPECT_EQ(readLink(home() + "/link-copy").value_or(""), "file");
}

TEST(NoReplace, MoveAcrossFileSystemsCopiesThenRemoves) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &a) != 0 || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  ASSERT_EQ(::stat(home().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";
  char shm[] = "/dev/shm/nivola-move-XXXXXX";
  ASSERT_NE(::mkdtemp(shm), nullptr);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{shm};
  std::string root = std::string(shm) + "/tree";
  makeTree(root);
  std::string target = home() + "/moved";
  moveItem(root, target);
  expectTree(target);
  EXPECT_FALSE(itemExists(root, false));
  // And a single file back the other way.
  moveItem(target + "/file", std::string(shm) + "/file");
  EXPECT_EQ(readFile(std::string(shm) + "/file"), "content");
  EXPECT_FALSE(itemExists(target + "/file", false));
}

namespace {
struct Extent {
  off_t offset;
  std::size_t length;
};

// A file of `size` bytes whose only data are `extents` (distinct bytes per extent), the rest holes.
void makeSparse(const std::string& path, off_t size, const std::vector<Extent>& extents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  char fill = 'a';
  for (const auto& extent : extents) {
    std::string data(extent.length, fill++);
    for (std::size_t i = 0; i < data.size(); i += 977) data[i] = static_cast<char>(i);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), extent.offset), static_cast<ssize_t>(data.size()));
  }
  ::close(fd);
}

off_t allocatedBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
}
}  // namespace

TEST(Copy, SparseFilesKeepTheirHolesAndEveryByte) {
  // Same file system and across one (/dev/shm, where there is a second one): the copy reads
  // the same bytes and takes about the space the source takes, not its whole length.
  constexpr off_t MiB = 1 << 20;
  struct Case {
    const char* name;
    off_t size;
    std::vector<Extent> extents;
  };
  const std::vector<Case> cases = {
      {"hole at both ends", 12 * MiB, {{4 * MiB, 4097}, {6 * MiB + 5, MiB}}},
      {"data at both ends", 8 * MiB + 123, {{0, MiB + 13}, {8 * MiB - 10, 133}}},
      {"only a hole", 16 * MiB, {}},
      {"dense", 3 * MiB + 1, {{0, 3 * MiB + 1}}},
      {"empty", 0, {}},
  };
  std::vector<std::string> folders = {home() + "/sparse-copies"};
  struct stat shm {
  }, here{};
  std::string away;
  if (::stat("/dev/shm", &shm) == 0 && ::access("/dev/shm", W_OK) == 0 && ::stat(home().c_str(), &here) == 0 &&
      shm.st_dev != here.st_dev) {
    char name[] = "/dev/shm/nivola-sparse-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    away = name;
    folders.push_back(away);
  }
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } cleanup{away};
  fs::create_directories(folders[0]);
  const std::string sources = home() + "/sparse-sources";
  fs::create_directories(sources);
  int n = 0;
  for (const auto& c : cases) {
    const std::string source = sources + "/" + std::to_string(n++);
    makeSparse(source, c.size, c.extents);
    const off_t used = allocatedBytes(source);
    for (const auto& folder : folders) {
      SCOPED_TRACE(std::string(c.name) + " into " + folder);
      const std::string copy = folder + "/" + std::to_string(n);
      copyItem(source, copy);
      struct stat st {};
      ASSERT_EQ(::stat(copy.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_TRUE(readFile(copy) == readFile(source));
      // Where the source has holes at all, the copy has them too (allowing for block rounding).
      if (used + 2 * MiB < c.size) {
        EXPECT_LE(allocatedBytes(copy), used + MiB) << "of " << c.size;
      }
    }
  }
}

namespace {
// Walks a copied tree without following links and names the first thing that must never be
// in a copy: the link target's content, or an empty file (a FIFO read as a file).
std::string forbiddenInCopy(const std::string& root) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return "";
  std::vector<fs::path> paths{root};
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(it->path());
  for (const auto& path : paths) {
    if (path.filename() == "secret") return path.string();
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    std::string content = readFile(path);
    if (content != "data" && content != "mine") return path.string() + " holds \"" + content + "\"";
  }
  return "";
}
}  // namespace

TEST(Copy, ItemsSwappedDuringTheCopyAreNeverFollowed) {
  // Another thread keeps exchanging a folder with a link to an outside folder, and a file with
  // a FIFO, while the tree is copied (and moved across file systems, which copies too).
  std::string outside = home() + "/outside";
  fs::create_directories(outside + "/secrets");
  writeFile(outside + "/secrets/secret", "secret", 0600);
  std::string tree = home() + "/tree";
  std::string out = home() + "/out";
  fs::create_directories(out);
  std::atomic<bool> stop{false}, hold{true}, held{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (hold.load()) {
        held = true;
        while (hold.load() && !stop.load()) std::this_thread::yield();
        held = false;
        continue;
      }
      ::renameat2(AT_FDCWD, (tree + "/sub").c_str(), AT_FDCWD, (tree + "/link").c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (tree + "/file").c_str(), AT_FDCWD, (outside + "/fifo").c_str(), RENAME_EXCHANGE);
    }
  });
  struct Finish {
    std::atomic<bool>& stop;
    std::thread& swapper;
    ~Finish() {
      stop = true;
      swapper.join();
      platform::testing::forceCrossDeviceMoves(false);
    }
  } finish{stop, swapper};
  int copied = 0;
  for (bool move : {false, true}) {
    platform::testing::forceCrossDeviceMoves(move);
    for (int round = 0; round < 300; ++round) {
      hold = true;
      while (!held.load()) std::this_thread::yield();
      std::error_code ec;
      fs::remove_all(tree, ec);
      fs::remove(outside + "/fifo", ec);
      fs::create_directories(tree + "/sub");
      writeFile(tree + "/sub/mine", "mine", 0600);
      writeFile(tree + "/file", "data", 0600);
      ::symlink((outside + "/secrets").c_str(), (tree + "/link").c_str());
      ASSERT_EQ(::mkfifo((outside + "/fifo").c_str(), 0600), 0);
      hold = false;

      std::string copy = out + "/copy";
      try {
        if (move)
          moveItem(tree, copy);
        else
          copyItem(tree, copy);
        ++copied;
      } catch (const FileError&) {
        // Refusing what changed under the copy is fine; following it is not.
      }
      std::string bad = forbiddenInCopy(copy);
      ASSERT_EQ(bad, "") << (move ? "move" : "copy") << " round " << round;
      auto left = entries(out);
      ASSERT_TRUE(left.empty() || left == std::vector<std::string>{"copy"}) << left.front();
      fs::remove_all(copy, ec);
    }
  }
  EXPECT_GT(copied, 0) << "every copy failed, so nothing was checked";
}

namespace {
// Runs `body` in a forked child once `enter` has made the child what the case needs; the child's
// complaint (empty: none) comes back through a pipe. Nothing when `enter` could not.
std::optional<std::string> complaintOfChild(const std::function<bool()>& enter,
                                            const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipeFds[0]);
    if (!enter()) ::_exit(2);
    std::string complaint;
    try {
      complaint = body();
    } catch (const std::exception& e) {
      complaint = std::string("threw: ") + e.what();
    }
    (void)!::write(pipeFds[1], complaint.data(), complaint.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string complaint;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    complaint.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) complaint += " (child died)";
  return complaint;
}

// Runs `body` in a child process as an unprivileged user, whom permissions bind (root reads and
// removes everything). `folder` is made the child's own. Returns the child's complaint, if any.
std::string asUnprivilegedUser(const std::string& folder, const std::function<std::string()>& body) {
  fs::create_directories(folder);
  if (geteuid() == 0) {
    ::chmod(home().c_str(), 0711);  // the child must reach its folder
    if (::chown(folder.c_str(), 65534, 65534) != 0) return "chown failed";
  }
  const std::optional<std::string> complaint = complaintOfChild(
      [] {
        return geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                                  ::setresuid(65534, 65534, 65534) == 0);
      },
      body);
  return complaint ? *complaint : "could not become nobody";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}
}  // namespace

TEST(Copy, AFailedCopyLeavesNothingBehindEvenWithReadOnlyFolders) {
  // Folders that end up read-only are copied before the item that fails the copy. (Moving a
  // tree with read-only folders cannot remove the source, so moves only fail here.)
  struct Case {
    const char* name;
    std::string breaker;  // what sits deep inside the tree: "", "unreadable", "fifo"
    bool move;
  };
  const Case cases[] = {
      {"copy-ok", "", false},
      {"copy-unreadable", "unreadable", false},
      {"move-unreadable", "unreadable", true},
      {"copy-fifo", "fifo", false},
      {"move-fifo", "fifo", true},
  };
  static int run = 0;  // a fresh folder when the test is repeated in one process
  std::string folder = home() + "/nobody-" + std::to_string(++run);
  std::string complaint = asUnprivilegedUser(folder, [&]() -> std::string {
    for (const auto& c : cases) {
      std::string src = folder + "/" + c.name;
      std::string out = folder + "/" + c.name + "-out";
      fs::create_directories(src + "/a-ro/inner");
      fs::create_directories(src + "/z/deeper");
      fs::create_directories(out);
      writeFile(src + "/a-ro/x", "x", 0400);
      writeFile(src + "/a-ro/inner/y", "y", 0600);
      ::chmod((src + "/a-ro/inner").c_str(), 0500);
      ::chmod((src + "/a-ro").c_str(), 0555);
      if (c.breaker == "unreadable") writeFile(src + "/z/deeper/locked", "locked", 0);
      if (c.breaker == "fifo") ::mkfifo((src + "/z/deeper/pipe").c_str(), 0600);

      platform::testing::forceCrossDeviceMoves(c.move);
      std::string copy = out + "/copy";
      bool failed = false;
      try {
        if (c.move)
          moveItem(src, copy);
        else
          copyItem(src, copy);
      } catch (const FileError&) {
        failed = true;
      }
      platform::testing::forceCrossDeviceMoves(false);
      if (failed != !c.breaker.empty()) return std::string(c.name) + (failed ? ": failed" : ": succeeded");
      if (failed) {
        auto left = entries(out);
        if (!left.empty()) return std::string(c.name) + ": left " + left.front();
        if (readFile(src + "/a-ro/inner/y") != "y") return std::string(c.name) + ": source damaged";
        continue;
      }
      if (readFile(copy + "/a-ro/inner/y") != "y" || readFile(copy + "/a-ro/x") != "x")
        return std::string(c.name) + ": content lost";
      if (modeOf(copy + "/a-ro") != 0555 || modeOf(copy + "/a-ro/inner") != 0500 || modeOf(copy + "/a-ro/x") != 0400)
        return std::string(c.name) + ": modes not kept";
    }
    return "";
  });
  EXPECT_EQ(complaint, "");
}

namespace {
std::function<void(const std::string&)> gBeforeModes;
void runBeforeModes(const std::string& hiddenCopy) {
  if (gBeforeModes) gBeforeModes(hiddenCopy);
}

// "<owner> <mode in octal>" of the item itself.
std::string ownerAndMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[32];
  std::snprintf(text, sizeof text, "%u %04o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}
}  // namespace

TEST(Copy, TheCopySwappedForALinkBeforeItsModesLeavesTheOtherFolderAsItWas) {
  // Root copies (or moves across file systems) a tree of nobody's, 0777 folders, into a folder
  // nobody may write. Once the content is in and before the copy's folders get their owners and
  // modes, nobody puts a link to a folder of root's in place of the copy: that folder and the one
  // inside it keep their owner and mode, and the link stays, as it is not what the copy made.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to copy another user's tree";
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const std::string base = freshFolder(move ? "modes-move" : "modes-copy");
    const std::string src = base + "/src";
    const std::string shared = base + "/shared";
    const std::string other = base + "/other";
    fs::create_directories(src + "/sub");
    writeFile(src + "/file", "file", 0644);
    writeFile(src + "/sub/deep", "deep", 0644);
    for (const std::string& path : {src, src + "/sub", src + "/file", src + "/sub/deep"})
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((src + "/sub").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(src.c_str(), 0777), 0);
    fs::create_directories(other + "/sub");
    ASSERT_EQ(::chmod((other + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(other.c_str(), 0700), 0);
    fs::create_directories(shared);

    std::string hiddenCopy;
    std::string complaint = "the copy never reached its modes";
    gBeforeModes = [&](const std::string& path) {
      hiddenCopy = path;
      complaint = asUnprivilegedUser(shared, [&]() -> std::string {
        if (::rename(path.c_str(), (path + "-away").c_str()) != 0) return "could not move the copy away";
        return ::symlink(other.c_str(), path.c_str()) == 0 ? "" : "could not put the link in";
      });
    };
    platform::testing::setBeforeCopyModesHook(runBeforeModes);
    platform::testing::forceCrossDeviceMoves(move);
    try {
      if (move)
        moveItem(src, shared + "/copy");
      else
        copyItem(src, shared + "/copy");
      ADD_FAILURE() << "the copy went on through the link";
    } catch (const FileError&) {
    }
    platform::testing::forceCrossDeviceMoves(false);
    platform::testing::setBeforeCopyModesHook(nullptr);
    gBeforeModes = nullptr;
    ASSERT_EQ(complaint, "");
    EXPECT_EQ(ownerAndMode(other), "0 0700");
    EXPECT_EQ(ownerAndMode(other + "/sub"), "0 0700");
    EXPECT_EQ(readLink(hiddenCopy).value_or("no link"), other);
    EXPECT_FALSE(itemExists(shared + "/copy", false));
    EXPECT_EQ(readFile(src + "/sub/deep"), "deep");
  }
}

TEST(NoReplace, ForcedCrossDeviceMoveOfAFolder) {
  std::string root = home() + "/tree";
  makeTree(root);
  platform::testing::forceCrossDeviceMoves(true);
  moveItem(root, home() + "/elsewhere");
  platform::testing::forceCrossDeviceMoves(false);
  expectTree(home() + "/elsewhere");
  EXPECT_FALSE(itemExists(root, false));
}

// ---- moves across file systems: only what was copied leaves the source ---------------------

namespace {
// What another program does once the copy is made and before the move removes its source.
std::function<void()> gMeanwhile;
std::function<void(const std::string&)> gWhenAside;
void runWhenAside(const std::string& path) {
  if (gWhenAside) gWhenAside(path);
}
void runMeanwhile(const std::string&) {
  if (gMeanwhile) gMeanwhile();
}

// Everything below `root` without following links: files with their content, folders as "/",
// links as "-> target". Hidden items show too.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      items[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      items[relative] = "/";
    } else {
      items[relative] = readFile(it->path().string());
    }
  }
  return items;
}

// The move's outcome: 0 when whole, ENOTEMPTY with the leftovers for MoveIncomplete, else the
// error of the failed move.
int moveOutcome(const std::string& from, const std::string& to, std::vector<std::string>& leftovers) {
  try {
    moveItem(from, to);
    return 0;
  } catch (const MoveIncomplete& e) {
    leftovers = e.leftovers();
    std::sort(leftovers.begin(), leftovers.end());
    EXPECT_EQ(e.destination(), to);
    EXPECT_EQ(e.errorNumber(), ENOTEMPTY);
    return ENOTEMPTY;
  } catch (const FileError& e) {
    return e.errorNumber();
  }
}

using Snapshot = std::map<std::string, std::string>;
}  // namespace

TEST(MoveAcrossFileSystems, RemovesOnlyWhatWasCopied) {
  // The source x/src is a folder {a, sub/b} or a file; the destination out/src. Between the copy
  // and the removal another program changes the source. A move that removed nothing takes its
  // copy back and fails; one that removed part names what stays.
  struct Case {
    const char* name;
    bool folder;
    std::function<void(const std::string& x)> meanwhile;
    int error;
    std::vector<std::string> leftovers;  // below the case folder
    Snapshot after;                      // below the case folder
    // Run when the removal has taken the source's entry aside.
    std::function<void(const std::string& x)> whenAside = nullptr;
  };
  const Snapshot copied = {
      {"out", "/"}, {"out/src", "/"}, {"out/src/a", "a"}, {"out/src/sub", "/"}, {"out/src/sub/b", "b"}};
  auto with = [](Snapshot base, const Snapshot& more) {
    for (const auto& [path, content] : more) base[path] = content;
    return base;
  };
  const std::vector<Case> cases = {
      {"nothing changes", true, nullptr, 0, {}, with(copied, {{"x", "/"}})},
      {"files saved into the folder and its subfolder",
       true,
       [](const std::string& x) {
         writeFile(x + "/src/new", "new", 0600);
         writeFile(x + "/sub-new", "not in the source", 0600);
         writeFile(x + "/src/sub/new", "new too", 0600);
       },
       ENOTEMPTY,
       {"x/src/new", "x/src/sub/new"},
       with(copied, {{"x", "/"},
                     {"x/src", "/"},
                     {"x/src/new", "new"},
                     {"x/src/sub", "/"},
                     {"x/src/sub/new", "new too"},
                     {"x/sub-new", "not in the source"}})},
      {"a file saved over by an editor",
       true,
       [](const std::string& x) {
         writeFile(x + "/src/.a.tmp", "edited", 0600);
         ::rename((x + "/src/.a.tmp").c_str(), (x + "/src/a").c_str());
       },
       ENOTEMPTY,
       {"x/src/a"},
       with(copied, {{"x", "/"}, {"x/src", "/"}, {"x/src/a", "edited"}})},
      {"a file grown in place",
       true,
       [](const std::string& x) { std::ofstream(x + "/src/sub/b", std::ios::app) << "+more"; },
       ENOTEMPTY,
       {"x/src/sub/b"},
       with(copied, {{"x", "/"}, {"x/src", "/"}, {"x/src/sub", "/"}, {"x/src/sub/b", "b+more"}})},
      {"a subfolder swapped for another",
       true,
       [](const std::string& x) {
         ::rename((x + "/src/sub").c_str(), (x + "/sub-away").c_str());
         fs::create_directory(x + "/src/sub");
         writeFile(x + "/src/sub/c", "c", 0600);
       },
       ENOTEMPTY,
       {"x/src/sub"},
       with(copied, {{"x", "/"},
                     {"x/src", "/"},
                     {"x/src/sub", "/"},
                     {"x/src/sub/c", "c"},
                     {"x/sub-away", "/"},
                     {"x/sub-away/b", "b"}})},
      {"the folder moved away and another moved in",
       true,
       [](const std::string& x) {
         ::rename((x + "/src").c_str(), (x + "/away").c_str());
         fs::create_directory(x + "/src");
         writeFile(x + "/src/a", "third", 0600);
       },
       EAGAIN,
       {},
       {{"out", "/"},
        {"x", "/"},
        {"x/away", "/"},
        {"x/away/a", "a"},
        {"x/away/sub", "/"},
        {"x/away/sub/b", "b"},
        {"x/src", "/"},
        {"x/src/a", "third"}}},
      {"the file moved away and another moved in",
       false,
       [](const std::string& x) {
         ::rename((x + "/src").c_str(), (x + "/away").c_str());
         writeFile(x + "/src", "third", 0600);
       },
       EAGAIN,
       {},
       {{"out", "/"}, {"x", "/"}, {"x/away", "src"}, {"x/src", "third"}}},
      {"the folder removed by another program",
       true,
       [](const std::string& x) { fs::remove_all(x + "/src"); },
       0,
       {},
       with(copied, {{"x", "/"}})},
      {"the file removed by another program",
       false,
       [](const std::string& x) { fs::remove(x + "/src"); },
       0,
       {},
       {{"out", "/"}, {"out/src", "src"}, {"x", "/"}}},
      {"a folder inside removed by another program, a file saved beside it",
       true,
       [](const std::string& x) {
         fs::remove_all(x + "/src/sub");
         writeFile(x + "/src/new", "new", 0600);
       },
       ENOTEMPTY,
       {"x/src/new"},
       with(copied, {{"x", "/"}, {"x/src", "/"}, {"x/src/new", "new"}})},
      {"another file taken aside, and the name taken again meanwhile",
       false,
       nullptr,
       ENOTEMPTY,
       {"x/src 2"},
       {{"out", "/"}, {"out/src", "src"}, {"x", "/"}, {"x/src", "fourth"}, {"x/src 2", "third"}},
       [](const std::string& x) {
         // What was taken aside turns out to be a third file saved over the source just
         // before, and a fourth takes the name at once.
         for (const auto& name : entries(x)) {
           if (name.rfind(".nivola-move-", 0) != 0) continue;
           writeFile(x + "/.third", "third", 0600);
           ::rename((x + "/.third").c_str(), (x + "/" + name).c_str());
         }
         writeFile(x + "/src", "fourth", 0600);
       }},
      {"the file grown in place",
       false,
       [](const std::string& x) { std::ofstream(x + "/src", std::ios::app) << "+more"; },
       EAGAIN,
       {},
       {{"out", "/"}, {"x", "/"}, {"x/src", "src+more"}}},
      {"the source's folder moved away and a link to another put in its place",
       true,
       [](const std::string& x) {
         ::rename(x.c_str(), (x + "-away").c_str());
         fs::create_directories(x + "-other/src");
         writeFile(x + "-other/src/a", "other", 0600);
         ::symlink("x-other", x.c_str());
       },
       0,
       {},
       with(
           copied,
           {{"x", "-> x-other"}, {"x-away", "/"}, {"x-other", "/"}, {"x-other/src", "/"}, {"x-other/src/a", "other"}})},
      {"the destination's folder moved away and a link to another put in its place, the source replaced",
       true,
       [](const std::string& x) {
         const std::string base = parentPath(x);
         ::rename((base + "/out").c_str(), (base + "/out-away").c_str());
         fs::create_directories(base + "/out-other/src");
         writeFile(base + "/out-other/src/c", "c", 0600);
         ::symlink("out-other", (base + "/out").c_str());
         ::rename((x + "/src").c_str(), (x + "/away").c_str());
         fs::create_directory(x + "/src");
         writeFile(x + "/src/a", "third", 0600);
       },
       EAGAIN,
       {},
       {{"out", "-> out-other"},
        {"out-away", "/"},
        {"out-other", "/"},
        {"out-other/src", "/"},
        {"out-other/src/c", "c"},
        {"x", "/"},
        {"x/away", "/"},
        {"x/away/a", "a"},
        {"x/away/sub", "/"},
        {"x/away/sub/b", "b"},
        {"x/src", "/"},
        {"x/src/a", "third"}}},
  };
  platform::testing::setBeforeRenameHook(runMeanwhile);
  platform::testing::setAsideHook(runWhenAside);
  platform::testing::forceCrossDeviceMoves(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = home() + "/only-copied";
    fs::remove_all(base);
    const std::string x = base + "/x";
    fs::create_directories(base + "/out");
    if (c.folder) {
      fs::create_directories(x + "/src/sub");
      writeFile(x + "/src/a", "a", 0600);
      writeFile(x + "/src/sub/b", "b", 0600);
    } else {
      fs::create_directories(x);
      writeFile(x + "/src", "src", 0600);
    }
    gMeanwhile = c.meanwhile ? std::function<void()>([&] { c.meanwhile(x); }) : nullptr;
    gWhenAside = c.whenAside ? std::function<void(const std::string&)>([&](const std::string& path) {
      if (path == x + "/src") c.whenAside(x);  // the source's entry, not the copy's
    })
                             : nullptr;
    std::vector<std::string> leftovers;
    EXPECT_EQ(moveOutcome(x + "/src", base + "/out/src", leftovers), c.error);
    std::vector<std::string> expected;
    for (const auto& leftover : c.leftovers) expected.push_back(base + "/" + leftover);
    EXPECT_EQ(leftovers, expected);
    EXPECT_EQ(snapshot(base), c.after);
  }
  gMeanwhile = nullptr;
  gWhenAside = nullptr;
  platform::testing::setAsideHook(nullptr);
  platform::testing::forceCrossDeviceMoves(false);
  platform::testing::setBeforeRenameHook(nullptr);
}

TEST(MoveAcrossFileSystems, ChecksItMayRemoveTheSourceBeforeCopying) {
  // As a user whom permissions bind. The source x/src = {a/1, b/2} moves to out/src. A folder
  // made read-only before the move fails it before anything is copied; one made read-only
  // once the copy is made fails the removal: with nothing removed the copy goes again, with
  // part removed the copy stays and what is left is named.
  struct Case {
    const char* name;
    std::string lockedBefore;  // below the case folder, made 0555 before the move
    std::string lockedAfter;   // made 0555 once the copy is made
    int error;
    bool copyMade;
    std::vector<std::string> leftovers;
    Snapshot after;
  };
  const Snapshot source = {{"out", "/"},       {"x", "/"},       {"x/src", "/"},    {"x/src/a", "/"},
                           {"x/src/a/1", "1"}, {"x/src/b", "/"}, {"x/src/b/2", "2"}};
  const Snapshot moved = {{"out", "/"},       {"out/src", "/"},     {"out/src/a", "/"}, {"out/src/a/1", "1"},
                          {"out/src/b", "/"}, {"out/src/b/2", "2"}, {"x", "/"}};
  const Case cases[] = {
      {"nothing locked", "", "", 0, true, {}, moved},
      {"the parent folder locked", "x", "", EACCES, false, {}, source},
      {"a folder inside locked", "x/src/b", "", EACCES, false, {}, source},
      {"the parent folder locked once copied", "", "x", EACCES, true, {}, source},
      {"a folder inside locked once copied",
       "",
       "x/src/b",
       ENOTEMPTY,
       true,
       {"x/src/b"},
       {{"out", "/"},
        {"out/src", "/"},
        {"out/src/a", "/"},
        {"out/src/a/1", "1"},
        {"out/src/b", "/"},
        {"out/src/b/2", "2"},
        {"x", "/"},
        {"x/src", "/"},
        {"x/src/b", "/"},
        {"x/src/b/2", "2"}}},
  };
  static int run = 0;
  static std::string lockAfter;
  static bool copyMade = false;
  std::string folder = home() + "/removal-" + std::to_string(++run);
  std::string complaint = asUnprivilegedUser(folder, [&]() -> std::string {
    platform::testing::forceCrossDeviceMoves(true);
    platform::testing::setBeforeRenameHook([](const std::string&) {
      copyMade = true;
      if (!lockAfter.empty()) ::chmod(lockAfter.c_str(), 0555);
    });
    std::string complaints;
    for (const auto& c : cases) {
      const std::string base = folder + "/" + c.name;
      fs::create_directories(base + "/out");
      fs::create_directories(base + "/x/src/a");
      fs::create_directories(base + "/x/src/b");
      writeFile(base + "/x/src/a/1", "1", 0600);
      writeFile(base + "/x/src/b/2", "2", 0600);
      if (!c.lockedBefore.empty()) ::chmod((base + "/" + c.lockedBefore).c_str(), 0555);
      lockAfter = c.lockedAfter.empty() ? "" : base + "/" + c.lockedAfter;
      copyMade = false;
      std::vector<std::string> leftovers;
      const int error = moveOutcome(base + "/x/src", base + "/out/src", leftovers);
      std::vector<std::string> expected;
      for (const auto& leftover : c.leftovers) expected.push_back(base + "/" + leftover);
      // Unlock for the snapshot (0555 folders list fine; this only keeps the tree removable).
      if (!c.lockedBefore.empty()) ::chmod((base + "/" + c.lockedBefore).c_str(), 0755);
      if (!lockAfter.empty()) ::chmod(lockAfter.c_str(), 0755);
      std::string problem;
      if (error != c.error) problem += " error " + std::to_string(error);
      if (copyMade != c.copyMade) problem += copyMade ? " copied" : " not copied";
      if (leftovers != expected) problem += " leftovers " + std::to_string(leftovers.size());
      if (snapshot(base) != c.after) problem += " tree differs";
      if (!problem.empty()) complaints += std::string(c.name) + ":" + problem + "\n";
    }
    platform::testing::setBeforeRenameHook(nullptr);
    platform::testing::forceCrossDeviceMoves(false);
    return complaints;
  });
  EXPECT_EQ(complaint, "");
}

TEST(MoveAcrossFileSystems, AnotherUsersItemInAStickyFolderIsNeverCopied) {
  // Like /tmp: anyone may add, only an item's owner removes it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's item";
  std::string folder = home() + "/sticky";
  std::string shared = folder + "/shared";
  fs::create_directories(shared + "/theirs");
  writeFile(shared + "/theirs/file", "theirs", 0644);
  ::chmod((shared + "/theirs").c_str(), 0777);
  ::chmod(shared.c_str(), 01777);
  std::string complaint = asUnprivilegedUser(folder, [&]() -> std::string {
    fs::create_directories(folder + "/out");
    platform::testing::forceCrossDeviceMoves(true);
    std::vector<std::string> leftovers;
    const int error = moveOutcome(shared + "/theirs", folder + "/out/theirs", leftovers);
    platform::testing::forceCrossDeviceMoves(false);
    if (error != EPERM) return "error " + std::to_string(error);
    if (!entries(folder + "/out").empty()) return "a copy was left";
    return readFile(shared + "/theirs/file") == "theirs" ? "" : "source damaged";
  });
  EXPECT_EQ(complaint, "");
}

// ---- hidden copies left by a copy that was killed ----------------------------------------

namespace {
// Holds an exclusive lock on the item as a live copy does, until destroyed.
struct HeldLock {
  int fd = -1;
  explicit HeldLock(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
};

bool hiddenCopyLeft(const std::string& folder) {
  for (const auto& name : entries(folder))
    if (name.rfind(".nivola-copy-", 0) == 0) return true;
  return false;
}
}  // namespace

TEST(Copy, SweepsStaleHiddenCopiesOfOursBeforeTheNextCopyIntoTheFolder) {
  // Only items named as our hidden copies, ours, not locked by a live copy and older than a
  // minute go; each case is tried fresh first, then with the clock two minutes on.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool swept;
  };
  auto file = [](const std::string& path) { writeFile(path, "partial", 0600); };
  auto tree = [](const std::string& path) {
    fs::create_directories(path + "/ro/inner");
    writeFile(path + "/ro/inner/x", "x", 0400);
    ::chmod((path + "/ro/inner").c_str(), 0500);
    ::chmod((path + "/ro").c_str(), 0555);
  };
  static int run = 0;  // a fresh folder when the test is repeated in one process
  const std::string base = home() + "/sweep-" + std::to_string(++run);
  const std::string outside = base + "/outside";
  fs::create_directories(outside);
  writeFile(outside + "/keep", "keep", 0600);
  std::vector<std::unique_ptr<HeldLock>> locks;
  const std::vector<Case> cases = {
      {".nivola-copy-0123456789ab", file, true},
      {".nivola-copy-0123456789ac", tree, true},
      {".nivola-copy-0123456789ad", [&](const std::string& path) { ::symlink(outside.c_str(), path.c_str()); }, true},
      {".nivola-copy-0123456789ae",
       [&](const std::string& path) {
         file(path);
         locks.push_back(std::make_unique<HeldLock>(path));
       },
       false},
      {".nivola-copy-0123456789af",
       [&](const std::string& path) {
         tree(path);
         locks.push_back(std::make_unique<HeldLock>(path));
       },
       false},
      // A file or link a killed move took aside to remove it, never a folder.
      {".nivola-move-0123456789ab", file, true},
      {".nivola-move-0123456789ac", [&](const std::string& path) { ::symlink(outside.c_str(), path.c_str()); }, true},
      {".nivola-move-0123456789ad", tree, false},
      {".nivola-move-0123456789aG", file, false},
      {".nivola-copy-0123456789AB", file, false},
      {".nivola-copy-0123456789a", file, false},
      {".nivola-copy-0123456789abc", file, false},
      {"nivola-copy-0123456789ab", file, false},
      {".nivola-copy-0123456789b0", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, false},
      {".nivola-copy-0123456789b1",
       [&](const std::string& path) {
         file(path);
         if (geteuid() == 0) {
           EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }
       },
       geteuid() != 0},
  };
  const std::string dir = base + "/folder";
  fs::create_directories(dir);
  writeFile(base + "/source", "source", 0600);
  for (const auto& c : cases) c.make(dir + "/" + c.name);
  for (const auto& lock : locks) ASSERT_GE(lock->fd, 0);

  copyItem(base + "/source", dir + "/fresh");
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(dir + "/" + c.name))) << c.name << " fresh";

  // A move across file systems also sweeps the folder it moves out of.
  const std::string from = base + "/from";
  fs::create_directories(from);
  writeFile(from + "/item", "item", 0600);
  writeFile(from + "/.nivola-move-0123456789ab", "taken aside", 0600);

  platform::testing::setWallClockMillis(platform::clock::wallClockMillis() + 120'000);
  copyItem(base + "/source", dir + "/later");
  platform::testing::forceCrossDeviceMoves(true);
  moveItem(from + "/item", base + "/moved");
  platform::testing::forceCrossDeviceMoves(false);
  platform::testing::resetClock();
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/" + c.name)), !c.swept) << c.name << " later";
  EXPECT_EQ(readFile(dir + "/later"), "source");
  EXPECT_EQ(readFile(outside + "/keep"), "keep");
  EXPECT_EQ(readFile(base + "/moved"), "item");
  EXPECT_TRUE(entries(from).empty());
}

TEST(Copy, TheSweepOfAKilledCopyRemovesOnlyWhatIsOurs) {
  // A killed copy of ours whose folders others may write: another account put items in it, and
  // one of its folders is theirs. The sweep before the next copy takes only what is ours, and a
  // folder that keeps something stays with the mode it had.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another account's items";
  const std::string folder = freshFolder("sweep-theirs");
  const std::string stale = folder + "/.nivola-copy-0123456789ab";
  struct Item {
    std::string path;  // below the stale copy; a trailing "/" makes a folder
    bool theirs;
    mode_t mode;
    bool stays;
  };
  const std::vector<Item> items = {
      {"mine", false, 0600, false},
      {"theirs", true, 0600, true},
      {"our-folder/", false, 0777, false},
      {"our-folder/mine", false, 0644, false},
      {"mixed/", false, 0777, true},
      {"mixed/mine", false, 0644, false},
      {"mixed/theirs", true, 0644, true},
      {"their-folder/", true, 0755, true},
      {"their-folder/mine", false, 0644, true},
  };
  fs::create_directory(stale);
  for (const Item& item : items) {
    const std::string path = stale + "/" + item.path;
    if (item.path.ends_with('/')) {
      fs::create_directory(path);
    } else {
      writeFile(path, item.path, item.mode);
    }
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const std::string path = stale + "/" + it->path;
    ASSERT_EQ(::chmod(path.c_str(), it->mode), 0);
    if (it->theirs) {
      ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    }
  }
  ASSERT_EQ(::chmod(stale.c_str(), 0777), 0);
  writeFile(home() + "/source", "source", 0600);

  platform::testing::setWallClockMillis(platform::clock::wallClockMillis() + 120'000);
  copyItem(home() + "/source", folder + "/copy");
  platform::testing::resetClock();
  EXPECT_EQ(get(folder + "/copy"), "source");
  ASSERT_TRUE(fs::exists(stale));
  EXPECT_EQ(modeOf(stale), 0777u);
  for (const Item& item : items) {
    std::string path = stale + "/" + item.path;
    if (path.ends_with('/')) path.pop_back();
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), item.stays) << item.path;
    if (item.stays) {
      EXPECT_EQ(modeOf(path), item.mode) << item.path;
    }
  }
}

TEST(Copy, OurHiddenLeftoversInsideAFolderAreNeverCarried) {
  // A folder {a, sub/b} holds a hidden item of ours and is copied, moved across file systems or
  // trashed across file systems. What killed copies and moves left (unlocked, a minute old) and
  // what live ones are making never reach the result; a move takes the first kind away with its
  // folder, leaves the second where it is and says so.
  enum class How { copy, move, trash };
  struct Case {
    const char* name;
    How how;
    std::string leftover;  // below the folder
    bool folder;           // a hidden copy that is a folder, else a file
    bool stale;            // a minute old
    bool locked;           // held by a live copy
  };
  const Case cases[] = {
      {"move: a file a killed move took aside", How::move, "sub/.nivola-move-0123456789ab", false, true, false},
      {"trash: a file a killed move took aside", How::trash, "sub/.nivola-move-0123456789ab", false, true, false},
      {"move: a hidden copy a killed copy left", How::move, ".nivola-copy-0123456789ab", true, true, false},
      {"copy: a file a killed move took aside", How::copy, ".nivola-move-0123456789ab", false, true, false},
      {"move: a copy under way", How::move, "sub/.nivola-copy-0123456789ab", false, true, true},
      {"trash: a copy begun a moment ago", How::trash, ".nivola-copy-0123456789ab", true, false, false},
  };
  const Snapshot carried = {{"a", "a"}, {"sub", "/"}, {"sub/b", "b"}};
  const auto contents = [](const std::string& root) {
    return itemExists(root, false) ? snapshot(root) : Snapshot{{".", "missing"}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = freshFolder("leftovers");
    const std::string box = base + "/box";
    fs::create_directories(box + "/sub");
    fs::create_directories(base + "/out");
    writeFile(box + "/a", "a", 0600);
    writeFile(box + "/sub/b", "b", 0600);
    const std::string leftover = box + "/" + c.leftover;
    if (c.folder) {
      fs::create_directories(leftover + "/inner");
      writeFile(leftover + "/inner/partial", "partial", 0600);
    } else {
      writeFile(leftover, "partial", 0600);
    }
    const Snapshot before = snapshot(box);
    std::unique_ptr<HeldLock> lock;
    if (c.locked) {
      lock = std::make_unique<HeldLock>(leftover);
      ASSERT_GE(lock->fd, 0);
    }
    if (c.stale) platform::testing::setWallClockMillis(platform::clock::wallClockMillis() + 120'000);
    platform::testing::forceCrossDeviceMoves(c.how != How::copy);
    std::string result = base + "/out/box";
    std::vector<std::string> leftovers;
    try {
      if (c.how == How::copy) copyItem(box, result);
      if (c.how == How::move) moveItem(box, result);
      if (c.how == How::trash) result = trashItem(box);
    } catch (const MoveIncomplete& e) {
      result = e.destination();
      leftovers = e.leftovers();
    }
    platform::testing::forceCrossDeviceMoves(false);
    platform::testing::resetClock();
    lock.reset();
    EXPECT_EQ(contents(result), carried);
    if (c.how == How::copy) {
      EXPECT_EQ(contents(box), before);
    } else if (c.stale && !c.locked) {
      EXPECT_TRUE(leftovers.empty());
      EXPECT_FALSE(itemExists(box, false));
    } else {
      // What is being made stays as it was, and the folder that holds it.
      EXPECT_EQ(leftovers, std::vector<std::string>{leftover});
      Snapshot kept;
      for (const auto& [path, content] : before)
        if (path == c.leftover || c.leftover.rfind(path + "/", 0) == 0 || path.rfind(c.leftover + "/", 0) == 0)
          kept[path] = content;
      EXPECT_EQ(contents(box), kept);
    }
  }
}

namespace {
int gHeldPipe = -1;
// In the child: the copy is complete and still hidden; say so and wait to be killed.
void signalAndWait(const std::string&) {
  (void)!::write(gHeldPipe, "h", 1);
  for (;;) ::pause();
}
}  // namespace

TEST(Copy, AKilledCopyIsSweptOnceNoProcessHoldsIt) {
  struct Case {
    const char* name;
    bool folder, move;
  };
  const Case cases[] = {{"file copy", false, false}, {"folder copy", true, false}, {"folder move", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = home() + "/killed";
    fs::remove_all(base);
    fs::create_directories(base + "/out");
    const std::string src = base + "/src";
    if (c.folder) {
      fs::create_directories(src + "/sub");
      writeFile(src + "/sub/a", "a", 0600);
    } else {
      writeFile(src, std::string(1 << 16, 's'), 0600);
    }
    writeFile(base + "/other", "other", 0600);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      gHeldPipe = pipeFds[1];
      platform::testing::setBeforeRenameHook(signalAndWait);
      platform::testing::forceCrossDeviceMoves(c.move);
      try {
        if (c.move)
          moveItem(src, base + "/out/copy");
        else
          copyItem(src, base + "/out/copy");
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(pipeFds[1]);
    pollfd ready{pipeFds[0], POLLIN, 0};
    const bool held = ::poll(&ready, 1, 120'000) == 1;
    ::close(pipeFds[0]);
    if (held) {
      // A live copy's hidden item stays, however old it looks.
      platform::testing::setWallClockMillis(platform::clock::wallClockMillis() + 120'000);
      copyItem(base + "/other", base + "/out/while-held");
      EXPECT_TRUE(hiddenCopyLeft(base + "/out"));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(held) << "the child never reached its rename";
    EXPECT_TRUE(hiddenCopyLeft(base + "/out"));
    copyItem(base + "/other", base + "/out/after");
    platform::testing::resetClock();
    EXPECT_FALSE(hiddenCopyLeft(base + "/out"));
    EXPECT_EQ(entries(base + "/out"), (std::vector<std::string>{"after", "while-held"}));
    EXPECT_TRUE(fs::exists(src));
  }
}

TEST(Remove, AFolderSwappedForALinkMidwayNeverLeadsOutside) {
  // Another thread keeps exchanging a subfolder with a link to an outside folder while the tree
  // is removed: an item removed, and a hidden copy a killed copy left, which the sweep before the
  // next copy removes after opening up each of its folders. Whatever wins the race, nothing
  // behind the link may go or change its mode.
  struct Case {
    const char* name;
    bool sweep;
  };
  const Case cases[] = {{"an item removed", false}, {"a killed copy swept", true}};
  const std::string outside = home() + "/outside";
  const std::string folder = home() + "/folder";
  writeFile(home() + "/source", "source", 0600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(outside);
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/precious") << "keep";
    fs::create_directories(folder);
    const std::string tree = c.sweep ? folder + "/.nivola-copy-0123456789ab" : home() + "/tree";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load())
        ::renameat2(AT_FDCWD, (tree + "/sub").c_str(), AT_FDCWD, (tree + "/link").c_str(), RENAME_EXCHANGE);
    });
    const auto untouched = [&] { return fs::exists(outside + "/precious") && modeOf(outside) == 0755; };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until && untouched()) {
      std::error_code ec;
      fs::create_directories(tree + "/sub", ec);
      std::ofstream(tree + "/sub/a") << "a";
      fs::create_directory_symlink(outside, tree + "/link", ec);
      if (!c.sweep) {
        try {
          removeItem(tree);
        } catch (const FileError&) {
          // Losing a race may fail the removal; it must never reach outside.
        }
        continue;
      }
      platform::testing::setWallClockMillis(platform::clock::wallClockMillis() + 120'000);
      copyItem(home() + "/source", folder + "/copy");
      platform::testing::resetClock();
      fs::remove(folder + "/copy", ec);
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(fs::exists(outside + "/precious"));
    EXPECT_EQ(modeOf(outside), 0755u);
    fs::remove_all(tree);
    fs::remove_all(outside);
  }
}

TEST(Queries, AttributesContentsAndExecutables) {
  std::string root = home() + "/tree";
  makeTree(root);
  auto file = itemAttributes(root + "/file", false);
  EXPECT_EQ(file.type, ItemType::regular);
  EXPECT_EQ(file.size, 7u);
  EXPECT_EQ(file.modified, 1000000000.0);
  EXPECT_EQ(file.permissions, 0640u);
  EXPECT_EQ(file.owner, geteuid());
  EXPECT_EQ(itemAttributes(root + "/link", false).type, ItemType::symlink);
  EXPECT_EQ(itemAttributes(root + "/link", true).size, 7u);
  EXPECT_THROW(itemAttributes(root + "/dangling", true), FileError);
  EXPECT_EQ(itemType(root + "/dangling", false), ItemType::symlink);
  EXPECT_EQ(itemType(root + "/dangling", true), ItemType::none);
  EXPECT_EQ(directoryContents(root), (std::vector<std::string>{"dangling", "file", "link", "sub"}));
  EXPECT_THROW(directoryContents(root + "/file"), FileError);
  EXPECT_FALSE(isExecutableFile(root + "/file"));
  setPermissions(root + "/file", 0755);
  EXPECT_TRUE(isExecutableFile(root + "/file"));
  EXPECT_FALSE(isExecutableFile(root + "/sub"));
}

TEST(Paths, Standardize) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/../c/./d/", "/a/c/d"},
      {"/a//b", "/a/b"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/", "/"},
      {"a/./b/..", "a"},
      {"../a", "../a"},
      {"~", home()},
      {"~/Desktop/../x", home() + "/x"},
      {"/Users/u/Work/../Work", "/Users/u/Work"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(standardizePath(in), out) << in;
}

TEST(Paths, ResolveFollowsLinksAndKeepsAMissingTail) {
  std::string real = resolvePath(home());  // the test home itself may sit behind links
  fs::create_directories(real + "/real/inner");
  ::symlink("real", (real + "/alias").c_str());
  EXPECT_EQ(resolvePath(real + "/alias/inner"), real + "/real/inner");
  EXPECT_EQ(resolvePath(real + "/alias/missing/more"), real + "/real/missing/more");
  EXPECT_EQ(resolvePath(real + "/alias/inner/../x"), real + "/real/x");
  EXPECT_EQ(lastPathComponent("/a/b.txt/"), "b.txt");
  EXPECT_EQ(lastPathComponent("/"), "");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("/a/b/"), "/a");
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(pathExtension("/x/photos.2024"), "2024");
  EXPECT_EQ(pathExtension("/x/.hidden"), "");
}

TEST(Xattrs, RoundTripWithMacNames) {
  std::string path = home() + "/x";
  writeFile(path, "x", 0600);
  try {
    setXattr(path, "com.apple.FinderInfo", std::string("\0\x01\x02", 3));
  } catch (const FileError& e) {
    if (e.errorNumber() == ENOTSUP) GTEST_SKIP() << "no user attributes here";
    throw;
  }
  EXPECT_EQ(getXattr(path, "com.apple.FinderInfo").value_or(""), std::string("\0\x01\x02", 3));
  char raw[8];
  EXPECT_EQ(::getxattr(path.c_str(), "user.com.apple.FinderInfo", raw, sizeof raw), 3);
  EXPECT_EQ(listXattrs(path), std::vector<std::string>{"com.apple.FinderInfo"});
  removeXattr(path, "com.apple.FinderInfo");
  removeXattr(path, "com.apple.FinderInfo");
  EXPECT_FALSE(getXattr(path, "com.apple.FinderInfo").has_value());
  EXPECT_THROW(getXattr(home() + "/none", "a"), FileError);
}

TEST(UserFolders, LiveUnderHome) {
  EXPECT_EQ(homeDirectory(), home());
  EXPECT_EQ(userFolder(UserFolder::applicationSupport), home() + "/Library/Application Support");
  EXPECT_EQ(userFolder(UserFolder::desktop), home() + "/Desktop");
  EXPECT_EQ(userFolder(UserFolder::documents), home() + "/Documents");
  EXPECT_EQ(userFolder(UserFolder::downloads), home() + "/Downloads");
  EXPECT_EQ(temporaryDirectory(), home() + "/tmp");
}

TEST(UserFolders, RuntimeFolderOnlyWhenNoOneElseCanWriteIt) {
  const std::string mine = home() + "/run";
  fs::create_directories(mine);
  ::chmod(mine.c_str(), 0700);
  const std::string readable = home() + "/run-readable";
  fs::create_directories(readable);
  ::chmod(readable.c_str(), 0755);
  const std::string shared = home() + "/run-shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string group = home() + "/run-group";
  fs::create_directories(group);
  ::chmod(group.c_str(), 0770);
  writeFile(home() + "/run-file", "", 0600);
  struct Case {
    std::optional<std::string> value;  // nothing: unset
    std::optional<std::string> folder;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"run", std::nullopt},
      {mine + "/", mine},
      {readable, readable},
      {shared, std::nullopt},
      {group, std::nullopt},
      {home() + "/run-file", std::nullopt},
      {home() + "/missing", std::nullopt},
  };
  // Another user's private folder (only root can make one here).
  if (::geteuid() == 0) {
    const std::string theirs = home() + "/run-theirs";
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), ::getuid() + 4242, ::getgid()), 0);
    cases.push_back({theirs, std::nullopt});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    if (c.value) {
      setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(userRuntimeDirectory(), c.folder);
  }
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(Trash, FreedesktopLayoutWithFreeNames) {
  platform::testing::setWallClockMillis(1700000000000);
  std::string dir = home() + "/Documents";
  fs::create_directories(dir);
  writeFile(dir + "/report 1%.pdf", "one", 0600);
  std::string first = trashItem(dir + "/report 1%.pdf");
  writeFile(dir + "/report 1%.pdf", "two", 0600);
  std::string second = trashItem(dir + "/report 1%.pdf");
  platform::testing::resetClock();

  std::string trash = home() + "/.local/share/Trash";
  EXPECT_EQ(first, trash + "/files/report 1%.pdf");
  EXPECT_EQ(second, trash + "/files/report 1% 2.pdf");
  EXPECT_EQ(readFile(first), "one");
  EXPECT_EQ(readFile(second), "two");
  EXPECT_FALSE(itemExists(dir + "/report 1%.pdf", false));
  std::string info = readFile(trash + "/info/report 1% 2.pdf.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir + "/report%201%25.pdf\nDeletionDate=", 0), 0u) << info;
  time_t t = 1700000000;
  tm local{};
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  EXPECT_NE(info.find(std::string("DeletionDate=") + when + "\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((trash + "/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A dangling link is trashed as the link; XDG_DATA_HOME moves the trash.
  setenv("XDG_DATA_HOME", (home() + "/data").c_str(), 1);
  ::symlink("/nowhere", (dir + "/dead").c_str());
  EXPECT_EQ(trashItem(dir + "/dead"), home() + "/data/Trash/files/dead");
  EXPECT_EQ(readLink(home() + "/data/Trash/files/dead").value_or(""), "/nowhere");
  unsetenv("XDG_DATA_HOME");
  EXPECT_THROW(trashItem(dir + "/missing"), FileError);
}

TEST(Trash, LongNamesGetShorterEntriesThatRecordTheOriginalPath) {
  // "<entry>.trashinfo" must fit in a file name too.
  std::string dir = home() + "/Documents";
  fs::create_directories(dir);
  std::string kana;
  for (int i = 0; i < 85; ++i) kana += "\xe3\x81\x82";  // 85 three-byte characters: 255 bytes
  const std::string names[] = {
      std::string(251, 'x') + ".txt",
      std::string(251, 'x') + ".txt",   // the same name again: another entry
      std::string(250, 'x') + "y.txt",  // differs only past the shortened part
      kana,
  };
  std::vector<std::string> seen;
  for (const auto& name : names) {
    ASSERT_EQ(name.size(), 255u);
    writeFile(dir + "/" + name, name, 0600);
    std::string entry;
    ASSERT_NO_THROW(entry = trashItem(dir + "/" + name)) << name;
    EXPECT_FALSE(itemExists(dir + "/" + name, false));
    EXPECT_EQ(parentPath(entry), home() + "/.local/share/Trash/files");
    std::string short_ = lastPathComponent(entry);
    EXPECT_LE(short_.size() + std::strlen(".trashinfo"), 255u) << short_;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), entry), seen.end()) << "reused " << entry;
    seen.push_back(entry);
    EXPECT_EQ(readFile(entry), name);
    std::string info = readFile(home() + "/.local/share/Trash/info/" + short_ + ".trashinfo");
    EXPECT_NE(info.find("\nPath=" + dir + "/"), std::string::npos) << info;
    if (name == kana) {
      // Shortened on a character boundary; the record keeps every character, percent-encoded.
      EXPECT_EQ(short_.size() % 3, 0u);
      EXPECT_EQ(kana.rfind(short_, 0), 0u);
      std::string encoded;
      for (int i = 0; i < 85; ++i) encoded += "%E3%81%82";
      EXPECT_NE(info.find("/" + encoded + "\n"), std::string::npos) << info;
    } else {
      EXPECT_NE(info.find("/" + name + "\n"), std::string::npos) << info;
      EXPECT_EQ(pathExtension(entry), "txt");
    }
  }
}

TEST(Trash, AnEmptyFolderGoesOnlyWhileItIsEmpty) {
  const std::string dir = freshFolder("flat");
  const std::string box = dir + "/box";
  ASSERT_EQ(::mkdir(box.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(box.c_str(), 0750), 0);
  const std::string trash = home() + "/.local/share/Trash";
  // An item that arrives at the last moment stays, and nothing goes to the trash.
  try {
    trashEmptyFolder(box, [&] { writeFile(box + "/late", "late", 0600); });
    ADD_FAILURE() << "a folder that got an item was trashed";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorNumber(), ENOTEMPTY);
  }
  EXPECT_EQ(get(box + "/late"), "late");
  EXPECT_TRUE(entries(trash + "/files").empty());
  EXPECT_TRUE(entries(trash + "/info").empty());

  ASSERT_EQ(::unlink((box + "/late").c_str()), 0);
  const std::string entry = trashEmptyFolder(box);
  EXPECT_EQ(entry, trash + "/files/box");
  EXPECT_FALSE(itemExists(box, false));
  EXPECT_EQ(itemType(entry, false), ItemType::directory);
  EXPECT_EQ(itemAttributes(entry, false).permissions, 0750u);
  EXPECT_EQ(get(trash + "/info/box.trashinfo").rfind("[Trash Info]\nPath=" + box + "\n", 0), 0u);

  writeFile(dir + "/file", "f", 0600);
  EXPECT_THROW(trashEmptyFolder(dir + "/file"), FileError);
  EXPECT_EQ(get(dir + "/file"), "f");
}

TEST(Trash, SweepsWhatAKilledTrashLeft) {
  const std::string trash = home() + "/.local/share/Trash";
  fs::create_directories(trash + "/files");
  fs::create_directories(trash + "/info");
  const std::string from = freshFolder("source");
  struct Case {
    std::string path;
    bool swept;
  };
  const std::vector<Case> cases = {
      {trash + "/info/orphan.trashinfo", true},            // names no entry
      {trash + "/info/whole.trashinfo", false},            // its entry is there
      {trash + "/info/held.trashinfo", false},             // a live trash holds it
      {trash + "/files/.nivola-copy-0123456789ab", true},  // a partial copy
      {from + "/.nivola-move-0123456789ab", true},         // a file a move took aside
  };
  for (const auto& c : cases) writeFile(c.path, "left", 0600);
  writeFile(trash + "/files/whole", "whole", 0600);
  HeldLock held(trash + "/info/held.trashinfo");
  ASSERT_GE(held.fd, 0);

  // Fresh leftovers may belong to a trash still under way: they stay.
  writeFile(from + "/first", "1", 0600);
  trashItem(from + "/first");
  for (const auto& c : cases) EXPECT_TRUE(itemExists(c.path, false)) << c.path << " fresh";

  platform::testing::setWallClockMillis(platform::clock::wallClockMillis() + 120'000);
  writeFile(from + "/second", "2", 0600);
  const std::string second = trashItem(from + "/second");
  platform::testing::resetClock();
  for (const auto& c : cases) EXPECT_EQ(itemExists(c.path, false), !c.swept) << c.path << " later";
  EXPECT_EQ(get(trash + "/files/whole"), "whole");
  EXPECT_EQ(get(second), "2");
  EXPECT_TRUE(itemExists(trash + "/info/first.trashinfo", false));
  EXPECT_TRUE(itemExists(trash + "/info/second.trashinfo", false));
}

TEST(HeldItem, FoldersAreReachedOnlyThroughLinksOfRootOrTheCaller) {
  const std::string dir = freshFolder("held");
  fs::create_directories(dir + "/real");
  writeFile(dir + "/real/item", "i", 0600);
  ::symlink((dir + "/real").c_str(), (dir + "/own-link").c_str());
  fs::create_directories(dir + "/open");
  ASSERT_EQ(::chmod((dir + "/open").c_str(), 0777), 0);
  ::symlink((dir + "/real").c_str(), (dir + "/open/link").c_str());
  struct Row {
    std::string path;
    int error;           // 0: held
    std::string folder;  // where, when held
  };
  std::vector<Row> rows = {
      {dir + "/real/item", 0, dir + "/real"},
      {dir + "/own-link/item", 0, dir + "/real"},  // a link only we could put there
      {dir + "/open/link/item", ELOOP, ""},        // a link anybody could have put there
      {"/", EINVAL, ""},
      {dir + "/missing/item", ENOENT, ""},
  };
  if (geteuid() == 0) {
    fs::create_directories(dir + "/theirs");
    ::symlink((dir + "/real").c_str(), (dir + "/theirs/link").c_str());
    ASSERT_EQ(::chown((dir + "/theirs").c_str(), 65534, 65534), 0);
    rows.push_back({dir + "/theirs/link/item", ELOOP, ""});  // another user's folder
  }
  for (const auto& row : rows) {
    try {
      const HeldItem held = holdItem(row.path);
      EXPECT_EQ(row.error, 0) << row.path;
      EXPECT_EQ(held.folderPath(), fs::canonical(row.folder).string()) << row.path;
      EXPECT_EQ(held.name(), "item");
    } catch (const FileError& error) {
      EXPECT_EQ(error.errorNumber(), row.error) << row.path;
    }
  }
}

TEST(HeldItem, AFolderSwappedForALinkAfterwardsLeadsNowhereElse) {
  // Each action is taken on an item whose folder is then swapped for a link to another folder
  // holding an item of the same name: only the item in the folder that was held changes.
  const std::string dir = freshFolder("swap");
  const std::string elsewhere = dir + "/elsewhere";
  struct Action {
    std::string name;
    std::function<void(const HeldItem&)> act;
    std::function<bool(const std::string& item)> changed;
  };
  const std::vector<Action> actions = {
      {"remove", [](const HeldItem& held) { removeItem(held); },
       [](const std::string& item) { return !itemExists(item, false); }},
      {"permissions", [](const HeldItem& held) { addPermissions(held, S_IWUSR); },
       [](const std::string& item) { return itemAttributes(item, false).permissions == 0600; }},
      {"hide", [](const HeldItem& held) { setHidden(held, true); },
       [](const std::string& item) { return isHidden(item); }},
      {"rename", [](const HeldItem& held) { renameItem(held, "renamed"); },
       [](const std::string& item) { return !itemExists(item, false); }},
      {"trash", [](const HeldItem& held) { trashItem(held); },
       [](const std::string& item) { return !itemExists(item, false); }},
      {"move", [](const HeldItem& held) { moveItem(held, held.sibling("renamed")); },
       [](const std::string& item) {
         return !itemExists(item, false) && get(parentPath(item) + "/renamed") == "mine";
       }},
      {"move across file systems",
       [](const HeldItem& held) {
         platform::testing::forceCrossDeviceMoves(true);
         moveItem(held, held.sibling("renamed"));
         platform::testing::forceCrossDeviceMoves(false);
       },
       [](const std::string& item) {
         return !itemExists(item, false) && get(parentPath(item) + "/renamed") == "mine";
       }},
      {"copy", [](const HeldItem& held) { copyItem(held, held.sibling("renamed")); },
       [](const std::string& item) { return get(item) == "mine" && get(parentPath(item) + "/renamed") == "mine"; }},
  };
  for (const auto& action : actions) {
    SCOPED_TRACE(action.name);
    fs::remove_all(dir + "/work");
    fs::remove_all(elsewhere);
    fs::create_directories(dir + "/work/sub");
    fs::create_directories(elsewhere);
    writeFile(dir + "/work/sub/victim", "mine", 0400);
    writeFile(elsewhere + "/victim", "theirs", 0400);
    const HeldItem held = holdItem(dir + "/work/sub/victim");
    ASSERT_EQ(::rename((dir + "/work/sub").c_str(), (dir + "/work/moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + "/work/sub").c_str()), 0);
    action.act(held);
    EXPECT_TRUE(action.changed(dir + "/work/moved/victim"));
    EXPECT_EQ(get(elsewhere + "/victim"), "theirs");
    EXPECT_EQ(itemAttributes(elsewhere + "/victim", false).permissions, 0400u);
    EXPECT_FALSE(isHidden(elsewhere + "/victim"));
    EXPECT_FALSE(itemExists(elsewhere + "/renamed", false));
    EXPECT_FALSE(itemExists(elsewhere + "/.hidden", false));
  }
}

// A held move that fails names the folders by their own paths, never by the descriptors it went
// through, whether it fails on the item or on its folder.
TEST(HeldItem, AFailedMoveNamesTheFoldersByTheirPaths) {
  const std::string dir = freshFolder("named");
  const std::string complaint = asUnprivilegedUser(dir, [&]() -> std::string {
    const std::string from = dir + "/from";
    const std::string to = dir + "/to";
    fs::create_directories(from);
    fs::create_directories(to);
    writeFile(from + "/item", "x", 0600);
    ::chmod(from.c_str(), 0555);  // the copy is made; taking the item out of its folder fails
    platform::testing::forceCrossDeviceMoves(true);
    std::string text;
    try {
      moveItem(holdItem(from + "/item"), holdItem(to + "/item"));
      text = "moved";
    } catch (const FileError& error) {
      text = error.operation() + " " + error.path() + " " + error.what();
    }
    platform::testing::forceCrossDeviceMoves(false);
    ::chmod(from.c_str(), 0755);
    if (text.find("/proc/self/fd") != std::string::npos) return "named by descriptor: " + text;
    if (text.find(from) == std::string::npos) return "the folder is not named: " + text;
    return "";
  });
  EXPECT_EQ(complaint, "");
}

// ---- new files and private folders ----------------------------------------------------------

namespace {
// Runs `body` in a child process in which getrandom fails with ENOSYS. Returns the child's
// complaint; nothing at all when the system lets no process filter its calls.
std::optional<std::string> withoutRandomness(const std::function<std::string()>& body) {
  return complaintOfChild(
      [] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
      },
      body);
}
}  // namespace

// Our hidden names are unpredictable or not made at all: without the system's randomness every
// way that makes one fails, and leaves nothing behind.
TEST(HiddenNames, WithoutRandomnessNothingIsMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
  };
  const Case cases[] = {
      {"copy", [](const std::string& dir) { copyItem(dir + "/source", dir + "/copy"); }},
      {"move across file systems",
       [](const std::string& dir) {
         platform::testing::forceCrossDeviceMoves(true);
         moveItem(dir + "/source", dir + "/moved");
       }},
      {"new file the hidden way",
       [](const std::string& dir) {
         platform::testing::withoutUnnamedFiles(true);
         NewFile file(dir + "/new");
         file.write("new");
         file.publish();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = freshFolder("no-randomness");
    writeFile(dir + "/source", "source", 0600);
    const std::optional<std::string> complaint = withoutRandomness([&]() -> std::string {
      try {
        c.make(dir);
        return "made it";
      } catch (const FileError& error) {
        if (error.operation() != "random" || error.errorNumber() != ENOSYS) return error.what();
      }
      return "";
    });
    if (!complaint) GTEST_SKIP() << "no system call filters here";
    EXPECT_EQ(*complaint, "");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"source"});
    EXPECT_EQ(get(dir + "/source"), "source");
  }
}

namespace {
std::string gTakenBy;  // what another program saves at the path while a new file is written
void saveOverThePath(const std::string& path) { writeFileAtomic(path, gTakenBy, {.mode = 0644}); }
}  // namespace

// Until it is published nothing carries the name; publishing never replaces what another program
// put there meanwhile; a new file dropped unpublished leaves nothing. On the file system's
// unnamed files and on the hidden-name way of file systems without them.
TEST(NewFile, AppearsWholeOrNotAtAllAndNeverTakesAnotherItemsName) {
  for (const bool hiddenWay : {false, true}) {
    SCOPED_TRACE(hiddenWay ? "hidden way" : "unnamed file");
    platform::testing::withoutUnnamedFiles(hiddenWay);
    const std::string dir = freshFolder(hiddenWay ? "new-hidden" : "new-unnamed");
    const std::string path = dir + "/a.txt";
    {
      NewFile file(path);
      file.write("whole ");
      file.write("content");
      EXPECT_FALSE(fs::exists(path));
      file.publish();
    }
    EXPECT_EQ(get(path), "whole content");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"a.txt"});

    gTakenBy = "saved by an editor";
    platform::testing::setNewFileHook(saveOverThePath);
    {
      NewFile file(dir + "/b.txt");
      file.write("ours");
      platform::testing::setNewFileHook(nullptr);
      try {
        file.publish();
        ADD_FAILURE() << "published over another item";
      } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EEXIST);
      }
    }
    EXPECT_EQ(get(dir + "/b.txt"), "saved by an editor");
    {
      NewFile dropped(dir + "/c.txt");
      dropped.write("never seen");
    }
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"a.txt", "b.txt"}));
    platform::testing::withoutUnnamedFiles(false);
  }
}

// The hidden-name way's file is removed by identity: a file another program put under that name
// stays, and one a killed writer left is removed when the next new file is made there.
TEST(NewFile, TheHiddenWayRemovesOnlyItsOwnFile) {
  platform::testing::withoutUnnamedFiles(true);
  const std::string dir = freshFolder("new-identity");
  {
    NewFile file(dir + "/x.txt");
    std::vector<std::string> hidden = entries(dir);
    ASSERT_EQ(hidden.size(), 1u);
    // Replaced by someone else's file under the same name.
    ::unlink((dir + "/" + hidden[0]).c_str());
    writeFile(dir + "/" + hidden[0], "theirs");
  }
  std::vector<std::string> left = entries(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(get(dir + "/" + left[0]), "theirs");
  fs::remove(dir + "/" + left[0]);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NewFile file(dir + "/killed.txt");
    file.write("part");
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(entries(dir).size(), 1u);
  EXPECT_FALSE(fs::exists(dir + "/killed.txt"));
  {
    NewFile next(dir + "/next.txt");
    next.write("n");
    next.publish();
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"next.txt"});
  platform::testing::withoutUnnamedFiles(false);
}

// A private folder is the caller's alone while it lives and goes with everything in it; one whose
// process was killed is removed by the next, one still in use and anything else is left alone.
TEST(PrivateFolder, IsPrivateGoesWithItsContentAndSweepsOnlyWhatKilledProcessesLeft) {
  const std::string temporary = temporaryDirectory();
  fs::create_directories(temporary);
  std::string seen;
  {
    PrivateFolder folder;
    seen = folder.path();
    EXPECT_EQ(parentPath(folder.path()), temporary);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    fs::create_directories(folder.item("sub/deeper"));
    writeFile(folder.item("sub/deeper/f"), "x");
    fs::permissions(folder.item("sub"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(seen));

  // Left by a process killed while it held it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    PrivateFolder folder;
    writeFile(folder.item("archive.zip"), "partial");
    [[maybe_unused]] ssize_t n = ::write(fds[1], folder.path().data(), folder.path().size());
    ::close(fds[1]);
    ::raise(SIGKILL);
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string killed = platform::process::readAll(fds[0]);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(killed + "/archive.zip"));

  // Not ours to take: a look-alike open to others, a link, and a folder in use.
  const std::string open = temporary + "/.nivola-private-Open01";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0755);
  const std::string target = freshFolder("link-target");
  writeFile(target + "/keep", "k");
  fs::create_directory_symlink(target, temporary + "/.nivola-private-Link01");
  std::optional<PrivateFolder> inUse;
  inUse.emplace();
  writeFile(inUse->item("busy"), "b");

  {
    PrivateFolder next;
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::is_directory(open));
    EXPECT_TRUE(fs::exists(target + "/keep"));
    EXPECT_TRUE(fs::exists(inUse->item("busy")));
  }
  inUse.reset();
  fs::remove(temporary + "/.nivola-private-Link01");
  fs::remove(open);
}

// The watches of the folders on a path start at the first root it lies below, each guarding the
// name the path goes on with; the kernel's own answer for each folder must be the watch named.
TEST(FolderChain, WatchesFromTheFirstRootThePathLiesBelow) {
  const std::string base = fs::canonical(freshFolder("chain")).string();
  fs::create_directories(base + "/a/b");
  fs::create_directories(base + "/ab");
  const std::string path = base + "/a/b/file";
  // Every folder from "/" down, with the name that follows it.
  std::vector<std::pair<std::string, std::string>> fromTop;
  for (std::size_t slash = 0; slash != std::string::npos;) {
    const std::size_t next = path.find('/', slash + 1);
    fromTop.emplace_back(slash == 0 ? "/" : path.substr(0, slash),
                         path.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1));
    slash = next;
  }
  const char* const kUnset = "(unset)";
  struct Case {
    const char* what;
    std::vector<std::string> roots;  // kUnset stands for a variable that is not set
    std::string top;                 // the first folder watched
  } cases[] = {
      {"below the root", {base}, base},
      {"below a later root only", {kUnset, "", "chain", "/", base + "/ab", base + "/a"}, base + "/a"},
      {"the first root that holds it wins", {base, base + "/a"}, base},
      {"a root with trailing slashes", {base + "//"}, base},
      {"below no root", {"/nonexistent-root"}, "/"},
      {"a root that only starts a name on the path", {base + "/a/b/fi", base + "/a/b/file/"}, "/"},
      {"no roots", {}, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> roots;
    for (const std::string& root : c.roots) roots.push_back(root == kUnset ? nullptr : root.c_str());
    nivola::UniqueFd fd(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const FolderChain chain = watchFolderChain(fd.get(), path, roots, IN_CREATE | IN_ONLYDIR);
    EXPECT_TRUE(chain.complete);
    std::vector<std::pair<std::string, std::string>> watched;
    for (const ChainWatch& step : chain.watches) {
      watched.emplace_back(step.folder, step.name);
      EXPECT_EQ(::inotify_add_watch(fd.get(), step.folder.c_str(), IN_CREATE | IN_MASK_ADD), step.watch) << step.folder;
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& step : fromTop)
      if (!expected.empty() || step.first == c.top) expected.push_back(step);
    EXPECT_EQ(watched, expected);
    EXPECT_EQ(chainRoot(path, roots), c.top == "/" ? 0 : c.top.size());
  }
}

// A chain stops where the path leaves the folder written before a name, or a folder cannot be
// watched: the watches made until then are handed back for the caller to drop.
TEST(FolderChain, StopsAtAStepItCannotWatch) {
  const std::string base = fs::canonical(freshFolder("chain-stops")).string();
  fs::create_directories(base + "/a");
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> made;  // the folders watched before it stopped
  } cases[] = {
      {"a missing folder", base + "/a/missing/file", {base, base + "/a"}},
      {"a step back up", base + "/a/../a/file", {base}},
      {"a step that stays", base + "/./a/file", {}},
      {"a relative path", "a/file", {}},
      {"a file where a folder should be", base + "/a/file/x", {base, base + "/a"}},
  };
  writeFile(base + "/a/file", "f");
  const std::string root = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nivola::UniqueFd fd(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const FolderChain chain = watchFolderChain(fd.get(), c.path, {root.c_str()}, IN_CREATE | IN_ONLYDIR);
    EXPECT_FALSE(chain.complete);
    std::vector<std::string> made;
    for (const ChainWatch& step : chain.watches) made.push_back(step.folder);
    EXPECT_EQ(made, c.made);
  }
}

// Only a folder named as the system resolves it is reached directly: one reached through a link
// can be swapped for another while every watched folder stays quiet.
TEST(FolderChain, AFolderReachedThroughALinkIsRefused) {
  const std::string base = fs::canonical(freshFolder("chain-links")).string();
  fs::create_directories(base + "/real/inner");
  fs::create_directory_symlink(base + "/real", base + "/link");
  const struct {
    std::string folder;
    bool direct;
  } cases[] = {
      {base + "/real", true},          {base + "/real/inner", true}, {base + "/link", false},
      {base + "/link/inner", false},   {base + "/real/", false},     {base + "//real", false},
      {base + "/real/../real", false}, {base + "/missing", false},   {"real", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reachedDirectly(c.folder), c.direct) << c.folder;
}
