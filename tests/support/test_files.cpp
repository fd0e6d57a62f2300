#include "test_files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/io.h"

namespace nivola::testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

void setMode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) fail("chmod", path);
}

// Creates each missing folder of `path` with mode 0755, whatever the umask.
void makeParents(const fs::path& path) {
  fs::path current;
  for (const fs::path& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0755) == 0) {
      setMode(current, 0755);
    } else if (errno != EEXIST) {
      fail("mkdir", current);
    }
  }
}

}  // namespace

namespace {
fs::path gSwapped;
fs::path gSwapTo;
}  // namespace

void armFolderSwap(const fs::path& folder, const fs::path& target) {
  gSwapped = folder;
  gSwapTo = target;
}

bool folderSwapArmed() { return !gSwapped.empty(); }

void swapArmedFolder(const std::string&) {
  if (gSwapped.empty()) return;
  const fs::path folder = std::exchange(gSwapped, {});
  fs::rename(folder, folder.string() + "-moved");
  if (gSwapTo.empty()) {
    fs::create_directory(folder);
  } else {
    fs::create_directory_symlink(gSwapTo, folder);
  }
}

void writeFile(const fs::path& path, std::string_view content, mode_t mode) {
  if (path.has_parent_path()) makeParents(path.parent_path());
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::directory) fs::remove(path, ec);
  const nivola::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) fail("open", path);
  if (!nivola::io::writeAll(fd.get(), content)) fail("write", path);
  if (::fchmod(fd.get(), mode) != 0) fail("fchmod", path);
}

void makeFolder(const fs::path& path, mode_t mode) {
  if (path.has_parent_path()) makeParents(path.parent_path());
  if (::mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(path))) fail("mkdir", path);
  setMode(path, mode);
}

fs::path makeTemporaryFolder(mode_t mode) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = (fs::path(tmp && *tmp ? tmp : "/tmp") / "nivola-XXXXXX").string();
  if (!::mkdtemp(templ.data())) fail("mkdtemp", templ);
  setMode(templ, mode);
  return templ;
}

std::string readFile(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) fail("read", path, EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("open", path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) fail("read", path, EIO);
  return text.str();
}

mode_t fileMode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail("lstat", path);
  return st.st_mode & 07777;
}

FileOpenCounter::FileOpenCounter(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) fail("inotify_init1", path);
  // Closes too: inotify merges an event into an identical one queued just before it.
  if (::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    int error = errno;
    ::close(fd_);
    fail("inotify_add_watch", path, error);
  }
}

FileOpenCounter::~FileOpenCounter() { ::close(fd_); }

int FileOpenCounter::take() {
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = nivola::io::readSome(fd_, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_OPEN) ++opens;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return opens;
}

LongHome::LongHome(std::size_t length) {
  const char* home = std::getenv("HOME");
  before_ = home ? home : "";
  std::string path = makeTemporaryFolder(0700).string();
  if (path.size() + 2 > length) fail("long home", path, ENAMETOOLONG);
  // Folders of at most 100 characters each (a name holds 255), never leaving one character to go.
  while (path.size() < length) {
    const std::size_t left = length - path.size();
    std::size_t name = std::min<std::size_t>(100, left - 1);
    if (left - (name + 1) == 1) --name;
    path += "/" + std::string(name, 'h');
    if (::mkdir(path.c_str(), 0700) != 0) fail("mkdir", path);
  }
  path_ = path;
  ::setenv("HOME", path.c_str(), 1);
}

LongHome::~LongHome() {
  if (before_.empty()) {
    ::unsetenv("HOME");
  } else {
    ::setenv("HOME", before_.c_str(), 1);
  }
}

RamFolder::RamFolder() : path_(makeTemporaryFolder(0700)) {
  if (::geteuid() != 0) return;
  // Once per thread: a namespace of our own, whose mounts reach no other process.
  thread_local const bool ownNamespace =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  mounted_ = ownNamespace && ::mount("nivola-test", path_.c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0700") == 0;
}

RamFolder::~RamFolder() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove(path_, ec);
}

bool rewriteWithinOneTick(const fs::path& path, std::string_view before, std::string_view after,
                          const std::function<void()>& read) {
  const auto rewrite = [&path](std::string_view content) {
    const nivola::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("open", path);
    if (::pwrite(fd.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
      fail("pwrite", path);
  };
  const auto sameTimes = [](const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  };
  for (int attempt = 0; attempt < 50; ++attempt) {
    rewrite(before);
    read();
    struct stat seen {
    }, rewritten{};
    if (::stat(path.c_str(), &seen) != 0) fail("stat", path);
    rewrite(after);
    if (::stat(path.c_str(), &rewritten) != 0) fail("stat", path);
    if (sameTimes(seen, rewritten)) return true;
  }
  return false;
}

bool waitUntilClockPasses(const fs::path& path, int seconds) {
  const auto nanos = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  constexpr std::int64_t kSettled = 2'000'000'000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t left = std::max(nanos(st.st_mtim), nanos(st.st_ctim)) + kSettled - nanos(now);
    if (left < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(left + 1'000'000, 100'000'000)));
  }
}

}  // namespace nivola::testing
