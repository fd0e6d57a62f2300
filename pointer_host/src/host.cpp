#include "pointer_host/host.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "pointer_host/failure.h"
#include "pointer_host/store.h"

extern char** environ;

namespace nivola::pointer_host {
namespace {

namespace files = platform::files;
using nlohmann::json;

volatile sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

void printLine(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void sleepMillis(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A folder of the real user in which neither its group nor others may write.
bool onlyUserCanWrite(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

// The state of one run.
struct Run {
  std::string directory;
  pid_t watchdog = 0;
  // This run's recovery file is written and nothing is installed yet.
  bool recoveryUnused = false;
  bool armed = false;
};

// Holds the per-user lock for the rest of the process's life.
void takeLock() {
  const std::string path = lockPath();
  const char* message = "另一个 Nivola 指针助手仍在运行，请稍后重试";
  // No O_CLOEXEC, on purpose: the watchdog inherits the descriptor and so keeps the lock after
  // this process dies, until it has restored; no new run can start in between.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) fail(message);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    fail(message);
  }
}

// A JSON number read the way the desktop application's numbers are taken: truncated toward zero.
std::optional<double> wholeNumber(const json& config, const char* key) {
  const auto number = nivola::json::numberMember(config, key);
  if (!number) return std::nullopt;
  const double v = std::trunc(*number);
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

struct Config {
  unsigned size = 0;
  pid_t parentId = 0;
  // Its pidfd is readable once the parent has ended, whether or not it has been reaped.
  std::optional<platform::process::ProcessHandle> parent;
  json entries;
};

// The process through a pidfd, when it is this process's parent: checked after the pidfd is
// taken, so it can never be a later process given the same number.
std::optional<platform::process::ProcessHandle> parentHandle(pid_t pid) {
  auto handle = platform::process::ProcessHandle::open(pid);
  if (handle && ::getppid() != pid) handle.reset();
  return handle;
}

Config readConfig(const std::string& path) {
  auto read = files::readBounded(path, {kMaxConfigBytes, false, files::OwnerCheck::any});
  if (read.status == files::ReadStatus::tooLarge) fail("指针配置过大");
  if (!read) fail(files::FileError(read.error ? read.error : EINVAL, "read", path).what());
  auto config = nivola::json::parseObject(read.data);
  if (!config) fail("指针配置无效");
  const auto size = wholeNumber(*config, "size");
  const auto parent = wholeNumber(*config, "parentId");
  const auto entries = config->find("entries");
  if (!size || *size < 24 || *size > 96 || !parent || *parent <= 1 || *parent != double(::getppid()) ||
      entries == config->end() || !entries->is_array() || entries->empty() || entries->size() > 12)
    fail("指针配置无效");
  auto watched = parentHandle(static_cast<pid_t>(*parent));
  if (!watched) fail("指针配置无效");
  return {static_cast<unsigned>(*size), static_cast<pid_t>(*parent), std::move(watched), std::move(*entries)};
}

std::string executablePath() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || path.string().size() >= 4096) fail("无法定位恢复助手");
  return path.string();
}

pid_t startWatchdog(const std::string& directory) {
  const std::string program = executablePath();
  const std::string pid = std::to_string(::getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {program.c_str(), "--watch", directory.c_str(), pid.c_str(), nullptr};
  pid_t child = 0;
  // The running image itself: the path is only a name, and a file put at it since could be anything.
  const int result = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) fail("无法启动独立恢复助手");
  return child;
}

void endWatchdog(Run& run) {
  if (run.watchdog <= 0) return;
  ::kill(run.watchdog, SIGTERM);
  while (::waitpid(run.watchdog, nullptr, 0) < 0 && errno == EINTR) {
  }
  run.watchdog = 0;
}

// --watch <directory> <pid>: waits for the host (its parent) to end, then restores. A host that
// is gone already, even unreaped, or a pid that is not the parent's, restores at once.
int watch(const std::string& directory, const std::string& pidText) {
  ownedDirectory(directory);
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(pidText.c_str(), &end, 10);
  // 0 and 1 would never end the wait (0 is the own process group, 1 is init).
  if (pidText.empty() || *end != '\0' || errno != 0 || pid < 2 || pid > INT32_MAX) fail(kUsage);
  const auto host = parentHandle(static_cast<pid_t>(pid));
  try {
    files::writeFileAtomic(files::joinPath(directory, kWatchReadyName), "ready", {.mode = 0600});
  } catch (const std::exception&) {
  }
  if (host) {
    pollfd ended{host->fd(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  }
  restore(directory);
  return 0;
}

void preflight(const std::vector<CursorDescription>& snapshots, const std::vector<CursorDescription>& items) {
  try {
    for (const auto* list : {&snapshots, &items}) {
      for (const CursorDescription& description : *list) install(description, false, kPreflightName);
    }
  } catch (...) {
    api().removeCursor(api().connection(), kPreflightName, false);
    throw;
  }
  api().removeCursor(api().connection(), kPreflightName, false);
}

int apply(Run& run, const std::string& configPath) {
  const Config config = readConfig(configPath);
  // The run has taken over the folder: an old report must never be read as this run's. Until
  // here it may be the only word that a restore is still pending; the report of putting back
  // what an earlier run left stays until this run's own replaces it.
  if (!restore(run.directory)) ::unlink(files::joinPath(run.directory, kStatusFileName).c_str());

  std::vector<CursorDescription> snapshots;
  std::vector<CursorDescription> items;
  std::set<std::string> used;
  for (const json& entry : config.entries) {
    CursorDescription prepared = prepare(entry, config.size);
    const json* role = entry.is_object() && entry.contains("role") ? &entry["role"] : nullptr;
    if (!role || !role->is_string()) fail("未知的系统指针角色");
    const std::vector<std::string> names = namesForRole(role->get<std::string>());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (!used.insert(name).second) fail("重复的系统指针角色");
      std::optional<CursorDescription> snapshot = capture(name);
      if (!snapshot || snapshot->count > kMaxSnapshotFrames) continue;
      snapshots.push_back(std::move(*snapshot));
      // Megabytes of strips: the role's last name takes them, the others a copy.
      if (i + 1 == names.size())
        items.push_back(std::move(prepared));
      else
        items.push_back(prepared);
      items.back().name = name;
    }
  }
  // Restore refuses a recovery file of more than 64 cursors, so a skin that could never be put
  // back is never applied.
  if (items.empty() || snapshots.size() > kMaxSnapshots) fail("当前系统没有可安全替换的角色");

  preflight(snapshots, items);
  writePlist(snapshots, files::joinPath(run.directory, kRecoveryFileName));
  run.recoveryUnused = true;

  const std::string ready = files::joinPath(run.directory, kWatchReadyName);
  ::unlink(ready.c_str());
  run.watchdog = startWatchdog(run.directory);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = files::itemExists(ready, false);
    if (!seen) sleepMillis(10);
  }
  if (!seen) fail("独立恢复助手未就绪");

  struct sigaction action {};
  action.sa_handler = stop;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  run.armed = true;
  run.recoveryUnused = false;

  for (const CursorDescription& item : items) install(item, true);
  api().dockOverride(api().connection(), false);
  for (const CursorDescription& item : items) {
    const std::optional<CursorDescription> back = capture(item.name, false);
    if (!same(&item, back ? &*back : nullptr)) fail("系统指针图像读回不一致，已取消替换");
  }

  report(run.directory, {{"active", true},
                         {"registeredRoles", items.size()},
                         {"pixelVerification", true},
                         {"scope", "system"},
                         {"nativeAnimation", true}});
  printLine(stdout, "READY");

  for (;;) {
    if (stopping || ::getppid() != config.parentId) break;
    pollfd watched[] = {{STDIN_FILENO, POLLIN | POLLHUP, 0}, {config.parent->fd(), POLLIN, 0}};
    if (::poll(watched, 2, 200) > 0) break;
  }

  restore(run.directory);
  run.armed = false;
  endWatchdog(run);
  printLine(stdout, "RESTORED");
  return 0;
}

int helper(Run& run, int argc, const char* const* argv) {
  loadAPI();
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (argc == 2 && mode == "--probe") {
    printLine(stdout, "GLOBAL_SUPPORTED");
    return 0;
  }
  if (argc == 4 && mode == "--watch") return watch(argv[2], argv[3]);
  if (argc != 3) fail(kUsage);

  if (mode == "--apply") {
    // A bare file name leaves no folder, which no private working folder can be.
    run.directory = std::filesystem::path(argv[2]).parent_path().string();
  } else {
    run.directory = argv[2];
  }
  ownedDirectory(run.directory);
  takeLock();
  if (mode != "--apply") {
    if (mode != "--restore") fail("未知指针操作");
    restore(run.directory);
    printLine(stdout, "RESTORED");
    return 0;
  }
  return apply(run, argv[2]);
}

}  // namespace

void ownedDirectory(const std::string& directory) {
  struct stat st {};
  if (directory.empty() || ::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    fail("指针工作目录权限无效");
}

std::string lockPath() {
  // Where no one but the user can write, so no one else can take the lock's name first.
  std::string folder = files::temporaryDirectory();
  if (const auto runtime = files::userRuntimeDirectory()) {
    folder = *runtime;
  } else if (!onlyUserCanWrite(folder)) {
    folder = files::homeDirectory();
  }
  return files::joinPath(folder, "nivola-global-pointer-" + std::to_string(::getuid()) + ".lock");
}

void keepHeapMemory() {
  // Above the largest strip (1.5 MiB) and a whole skin's frames, far below any memory limit.
  constexpr int kKept = 64 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, kKept);
  ::mallopt(M_TOP_PAD, 16 * 1024 * 1024);
}

int run(int argc, const char* const* argv) {
  Run state;
  try {
    return helper(state, argc, argv);
  } catch (const std::exception& failure) {
    printLine(stderr, failure.what());
    if (state.armed) {
      try {
        restore(state.directory);
      } catch (const std::exception& again) {
        printLine(stderr, again.what());
      }
      state.armed = false;
    }
    if (state.watchdog > 0 && !state.armed) endWatchdog(state);
    // Failed before anything was installed: the recovery file holds the cursors as they still
    // are, and a later run would put that old state back over whatever changed since.
    if (state.recoveryUnused) {
      std::string ignored;
      removeRecoveryFile(files::joinPath(state.directory, kRecoveryFileName), &ignored);
    }
    return 1;
  }
}

}  // namespace nivola::pointer_host
