#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/bundle.h"
#include "platform/files.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

ExitStatus fromSiginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Waits on real processes take real time, also while a test has pinned the uptime (a pinned
// clock never reaches the deadline).
double monotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  std::mutex mutex;
  std::optional<ExitStatus> status;
  bool handlerSet = false;

  ~Impl() {
    closeFd(in);
    closeFd(out);
    closeFd(err);
    if (pidfd >= 0 && !status && !reap(false)) {
      // Still running and nobody will wait for it: reap it when it ends, so no zombie is left.
      try {
        std::thread([fd = pidfd] {
          siginfo_t info{};
          while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
          }
          ::close(fd);
        }).detach();
        pidfd = -1;
      } catch (const std::system_error&) {
        // No thread to spare: the child stays unreaped rather than ending this process.
      }
    }
    closeFd(pidfd);
  }

  // Reaps the child once it has ended; `block` waits for that.
  std::optional<ExitStatus> reap(bool block) {
    std::lock_guard lock(mutex);
    if (status) return status;
    siginfo_t info{};
    for (;;) {
      int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
      if (rc == 0) break;
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        // Reaped by someone else (SIGCHLD ignored, a wait for any child): it has ended, but
        // its status is gone.
        status = ExitStatus{};
        return status;
      }
      return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
    status = fromSiginfo(info);
    return status;
  }
};

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Process Process::spawn(const std::string& executable, const SpawnOptions& options) {
  auto impl = std::make_shared<Impl>();
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {options.input, options.output, options.error};
  auto cleanup = [&] {
    for (auto& p : pipes) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        posix_spawn_file_actions_destroy(&actions);
        throw std::system_error(e, std::generic_category(), "pipe");
      }
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[i][0] : pipes[i][1], i);
    } else if (modes[i] == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal actions and an empty mask whatever the caller did.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStore;
  argvStore.push_back(executable);
  argvStore.insert(argvStore.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (options.environment) {
    envStore = *options.environment;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawn reports exec failures of the child (glibc uses CLONE_VFORK and a pipe).
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(),
                         options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    throw std::system_error(rc, std::generic_category(), "spawn " + executable);
  }
  impl->pid = pid;
  impl->pidfd = pidfdOpen(pid);
  if (impl->pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    cleanup();
    throw std::system_error(e, std::generic_category(), "pidfd_open");
  }
  ::fcntl(impl->pidfd, F_SETFD, FD_CLOEXEC);
  // Keep the parent's ends, close the child's.
  closeFd(pipes[0][0]);
  closeFd(pipes[1][1]);
  closeFd(pipes[2][1]);
  impl->in = pipes[0][1];
  impl->out = pipes[1][0];
  impl->err = pipes[2][0];
  return Process(impl);
}

pid_t Process::pid() const { return impl_->pid; }
int Process::inputFd() const { return impl_->in; }
int Process::outputFd() const { return impl_->out; }
int Process::errorFd() const { return impl_->err; }
void Process::closeInput() { closeFd(impl_->in); }

bool Process::running() const {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status) return false;
  }
  pollfd p{impl_->pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

ExitStatus Process::wait() {
  for (;;) {
    if (auto s = impl_->reap(false)) return *s;
    pollfd p{impl_->pidfd, POLLIN, 0};
    ::poll(&p, 1, -1);
    if (auto s = impl_->reap(true)) return *s;
    // Reaped elsewhere (termination handler): the status arrives with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<ExitStatus> Process::waitFor(double seconds) {
  double deadline = monotonicSeconds() + seconds;
  for (;;) {
    if (auto s = impl_->reap(false)) return s;
    double left = deadline - monotonicSeconds();
    if (left <= 0) return std::nullopt;
    pollfd p{impl_->pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::ceil(std::min(left, 0.05) * 1000.0)));
  }
}

bool Process::terminate(int signal) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status) return false;
  }
  // An ended child that is not reaped yet still takes signals; it has ended all the same.
  if (!running()) return false;
  return pidfdSendSignal(impl_->pidfd, signal) == 0;
}

void Process::setTerminationHandler(std::function<void(ExitStatus)> handler) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->handlerSet) return;
    impl_->handlerSet = true;
  }
  std::shared_ptr<Impl> impl = impl_;
  std::thread([impl, handler = std::move(handler)] {
    ExitStatus status;
    for (;;) {
      pollfd p{impl->pidfd, POLLIN, 0};
      ::poll(&p, 1, -1);
      if (auto s = impl->reap(true)) {
        status = *s;
        break;
      }
    }
    handler(status);
  }).detach();
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int fd = pidfdOpen(pid);
  if (fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ProcessHandle(pid, fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { closeFd(fd_); }

bool ProcessHandle::signal(int sig) const { return fd_ >= 0 && pidfdSendSignal(fd_, sig) == 0; }

bool ProcessHandle::exited() const { return waitForExit(0); }

bool ProcessHandle::waitForExit(double seconds) const {
  if (fd_ < 0) return true;
  double deadline = monotonicSeconds() + seconds;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    double left = deadline - monotonicSeconds();
    int ms = left <= 0 ? 0 : static_cast<int>(std::ceil(std::min(left, 0.05) * 1000.0));
    if (::poll(&p, 1, ms) > 0) return true;
    if (monotonicSeconds() >= deadline) return false;
  }
}

std::string readAll(int fd, std::size_t cap) {
  std::string data;
  char buffer[1 << 16];
  while (data.size() < cap) {
    std::size_t want = std::min(sizeof buffer, cap - data.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      break;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::optional<RunningApplication> runningApplication(pid_t pid) {
  auto exe = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (!exe || exe->empty() || (*exe)[0] != '/') return std::nullopt;
  // A replaced or removed program shows as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (exe->size() > deleted.size() && exe->compare(exe->size() - deleted.size(), deleted.size(), deleted) == 0)
    return std::nullopt;
  auto bundlePath = bundlePathForExecutable(*exe);
  if (!bundlePath) return std::nullopt;
  RunningApplication app;
  app.pid = pid;
  app.executablePath = *exe;
  app.bundlePath = *bundlePath;
  // The bundle may be another user's: a defective Info.plist leaves the identifier unset.
  try {
    auto info = readPropertyList(joinPath(*bundlePath, "Contents/Info.plist"), 1 << 20);
    if (info && info->is_object()) {
      auto id = info->find("CFBundleIdentifier");
      if (id != info->end() && id->is_string()) app.bundleIdentifier = id->get<std::string>();
    }
  } catch (const std::exception&) {
    app.bundleIdentifier.reset();
  }
  return app;
}

std::vector<RunningApplication> runningApplications() {
  std::vector<pid_t> pids;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return {};
    while (dirent* entry = ::readdir(dir.get())) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
  }
  std::sort(pids.begin(), pids.end());
  std::vector<RunningApplication> apps;
  for (pid_t pid : pids) {
    // One process that cannot be looked at never hides the others.
    try {
      if (auto app = runningApplication(pid)) apps.push_back(std::move(*app));
    } catch (const std::exception&) {
    }
  }
  return apps;
}

}  // namespace platform
