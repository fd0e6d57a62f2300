#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/io.h"
#include "base/utf8.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/state.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::process {
namespace {

using nivola::UniqueFd;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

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

// Waits on real processes take real time, also while a test has pinned the uptime.
using clock::realUptimeSeconds;

// A close-on-exec pipe whose ends lie above the standard descriptors, so that setting up the
// child's 0, 1 and 2 never lands on one of them.
bool openPipe(UniqueFd (&ends)[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    end.reset(moved);
  }
  return true;
}

// The kernel's clone3 arguments (linux/sched.h clashes with glibc's sched.h).
struct CloneArgs {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t childTid = 0;
  std::uint64_t parentTid = 0;
  std::uint64_t exitSignal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stackSize = 0;
  std::uint64_t tls = 0;
};

// A copy of this process (as fork) whose pidfd comes with it: the child is held from its first
// instant, so a child the kernel reaps at once (SIGCHLD ignored) is never looked up by a pid
// that may already belong to someone else. Returns 0 in the child.
pid_t cloneWithPidfd(int* pidfd) {
  CloneArgs args;
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  args.exitSignal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0 && errno == ENOSYS) {
    // clone3 filtered (container seccomp profiles): clone takes the same request, the pidfd
    // arriving through the parent-tid argument.
    unsigned long flags = CLONE_PIDFD | SIGCHLD;
    pid = ::syscall(SYS_clone, flags, nullptr, pidfd, nullptr, nullptr);
  }
  return static_cast<pid_t>(pid);
}

// PIDFD_GET_INFO (linux/pidfd.h of Linux 6.13; Debian's headers predate it).
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupId = 0;
  std::uint32_t ids[11] = {};  // pid, tgid, ppid and the credentials
  std::int32_t exitCode = 0;   // a wait status
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;

// The status of a child someone else has reaped, which the kernel keeps for its pidfds since
// Linux 6.15. Nothing when the kernel does not keep it.
std::optional<ExitStatus> statusKeptForPidfd(int pidfd) {
  double giveUp = realUptimeSeconds() + 1.0;
  for (;;) {
    PidfdInfo info;
    info.mask = kPidfdInfoExit;
    if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) return std::nullopt;  // older kernel, or gone
    if (info.mask & kPidfdInfoExit) {
      ExitStatus status;
      if (WIFEXITED(info.exitCode)) {
        status.exited = true;
        status.code = WEXITSTATUS(info.exitCode);
      } else if (WIFSIGNALED(info.exitCode)) {
        status.signal = WTERMSIG(info.exitCode);
      }
      return status;
    }
    // Still there: the kernel is releasing it right now and records the status as it does.
    if (realUptimeSeconds() > giveUp) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Everything the child needs, prepared before the clone: between clone and exec the child
// makes system calls only (another thread of the parent may have held the allocator's lock).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int source[3] = {-1, -1, -1};  // becomes descriptor i
  bool devNull[3] = {false, false, false};
  const char* workingDirectory = nullptr;
  int reportFd = -1;
  bool newSession = false;
  int executableFd = -1;
  pid_t endsWith = 0;  // the caller's pid, when the child ends with it
};

[[noreturn]] void childFailed(int reportFd, int err) {
  while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  // Default actions for every signal and then an empty mask, whatever the parent had.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaultAction, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (plan.source[i] >= 0) {
      if (::dup2(plan.source[i], i) < 0) childFailed(plan.reportFd, errno);
    } else if (plan.devNull[i]) {
      int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) childFailed(plan.reportFd, errno);
      if (fd != i) {
        if (::dup2(fd, i) < 0) childFailed(plan.reportFd, errno);
        ::close(fd);
      }
    }
  }
  if (plan.endsWith != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(plan.reportFd, errno);
    // The caller ended before the request took hold: no signal will come.
    if (::getppid() != plan.endsWith) ::_exit(127);
  }
  if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) childFailed(plan.reportFd, errno);
  if (plan.newSession && ::setsid() < 0) childFailed(plan.reportFd, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.executableFd >= 0)
    ::syscall(SYS_execveat, plan.executableFd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  else
    ::execve(plan.path, plan.argv, plan.envp);
  childFailed(plan.reportFd, errno);
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err;
  std::mutex mutex;
  std::optional<ExitStatus> status;
  bool handlerSet = false;

  ~Impl() {
    in.reset();
    out.reset();
    err.reset();
    if (pidfd && !status && !reap(false)) {
      // Still running and nobody will wait for it: reap it when it ends, so no zombie is left.
      try {
        std::thread([fd = pidfd.get()] {
          UniqueFd owned(fd);
          siginfo_t info{};
          while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) != 0 &&
                 errno == EINTR) {
          }
        }).detach();
        pidfd.release();
      } catch (const std::system_error&) {
        // No thread to spare: the child stays unreaped rather than ending this process.
      }
    }
  }

  // Reaps the child once it has ended; `block` waits for that.
  std::optional<ExitStatus> reap(bool block) {
    std::lock_guard lock(mutex);
    if (status) return status;
    siginfo_t info{};
    for (;;) {
      int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                        WEXITED | (block ? 0 : WNOHANG));
      if (rc == 0) break;
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        // Reaped by someone else (SIGCHLD ignored, a wait for any child): it has ended; its
        // status survives only where the kernel keeps it for the pidfd.
        status = statusKeptForPidfd(pidfd.get()).value_or(ExitStatus{});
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
  UniqueFd pipes[3][2];
  UniqueFd report[2];
  auto fail = [](int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); };

  ChildPlan plan;
  const Stdio modes[3] = {options.input, options.output, options.error};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      if (!openPipe(pipes[i])) fail(errno, "pipe");
      plan.source[i] = i == 0 ? pipes[i][0].get() : pipes[i][1].get();
    } else if (modes[i] == Stdio::null) {
      plan.devNull[i] = true;
    }
  }
  // The child writes its errno here when it cannot exec; a successful exec closes it.
  if (!openPipe(report)) fail(errno, "pipe");
  plan.reportFd = report[1].get();
  plan.path = executable.c_str();
  if (!options.workingDirectory.empty()) plan.workingDirectory = options.workingDirectory.c_str();
  plan.newSession = options.newSession;
  if (options.endsWithCaller) plan.endsWith = ::getpid();
  plan.executableFd = options.executableFd;
  // Setting up the child's 0, 1 and 2 must not close the program it is to start.
  UniqueFd movedExecutable;
  if (options.executableFd >= 0 && options.executableFd <= 2) {
    movedExecutable.reset(::fcntl(options.executableFd, F_DUPFD_CLOEXEC, 3));
    if (!movedExecutable) fail(errno, "spawn " + executable);
    plan.executableFd = movedExecutable.get();
  }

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
  plan.argv = argv.data();
  plan.envp = options.environment ? envp.data() : environ;

  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int rawPidfd = -1;
  pid_t pid = cloneWithPidfd(&rawPidfd);
  if (pid == 0) runChild(plan);
  int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) fail(cloneError, "spawn " + executable);
  UniqueFd pidfd(rawPidfd);

  report[1].reset();
  int childError = 0;
  ssize_t n = nivola::io::readSome(report[0].get(), &childError, sizeof childError);
  if (n > 0) {
    // The child never ran the program: collect it and report why.
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    fail(n == static_cast<ssize_t>(sizeof childError) && childError ? childError : EIO, "spawn " + executable);
  }
  impl->pid = pid;
  impl->pidfd = std::move(pidfd);
  // Keep the parent's ends; the child's close as this returns.
  impl->in = std::move(pipes[0][1]);
  impl->out = std::move(pipes[1][0]);
  impl->err = std::move(pipes[2][0]);
  return Process(impl);
}

pid_t Process::pid() const { return impl_->pid; }
int Process::inputFd() const { return impl_->in.get(); }
int Process::outputFd() const { return impl_->out.get(); }
int Process::errorFd() const { return impl_->err.get(); }
void Process::closeInput() { impl_->in.reset(); }

bool Process::running() const {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status) return false;
  }
  pollfd p{impl_->pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

ExitStatus Process::wait() {
  for (;;) {
    if (auto s = impl_->reap(false)) return *s;
    pollfd p{impl_->pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
    if (auto s = impl_->reap(true)) return *s;
    // Reaped elsewhere (termination handler): the status arrives with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<ExitStatus> Process::waitFor(double seconds) {
  double deadline = realUptimeSeconds() + seconds;
  for (;;) {
    if (auto s = impl_->reap(false)) return s;
    double left = deadline - realUptimeSeconds();
    if (left <= 0) return std::nullopt;
    pollfd p{impl_->pidfd.get(), POLLIN, 0};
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
  return pidfdSendSignal(impl_->pidfd.get(), signal) == 0;
}

void Process::endGroup(double grace) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status || impl_->handlerSet) return;
  }
  const pid_t group = impl_->pid;
  ::kill(-group, SIGTERM);
  const double deadline = realUptimeSeconds() + grace;
  while (running()) {
    const double left = deadline - realUptimeSeconds();
    if (left <= 0) break;
    pollfd p{impl_->pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::ceil(std::min(left, 0.05) * 1000.0)));
  }
  // Also what outlived it in the group, while the unreaped child still holds the group's id.
  ::kill(-group, SIGKILL);
  waitFor(grace);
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
      pollfd p{impl->pidfd.get(), POLLIN, 0};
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

bool ProcessHandle::signal(int sig) const { return fd_ && pidfdSendSignal(fd_.get(), sig) == 0; }

bool ProcessHandle::exited() const { return waitForExit(0); }

bool ProcessHandle::waitForExit(double seconds) const {
  if (!fd_) return true;
  double deadline = realUptimeSeconds() + seconds;
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    double left = deadline - realUptimeSeconds();
    int ms = left <= 0 ? 0 : static_cast<int>(std::ceil(std::min(left, 0.05) * 1000.0));
    if (::poll(&p, 1, ms) > 0) return true;
    if (realUptimeSeconds() >= deadline) return false;
  }
}

runloop::RunLoop::Waited waitReading(Process& child, double timeout, std::string& error, std::size_t keep) {
  // Short slices: the loop is not woken by the child's end, only by its output.
  constexpr double kSlice = 0.01;
  runloop::RunLoop& loop = runloop::RunLoop::current();
  error.clear();
  const int fd = child.errorFd();
  if (fd < 0) return loop.wait([&] { return !child.running(); }, timeout, kSlice);
  // Reads on our end never block the loop.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool atEnd = false;
  const auto take = [&] {
    char buffer[16384];
    while (!atEnd) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        atEnd = true;
        return;
      }
      const std::size_t room = keep > error.size() ? keep - error.size() : 0;
      error.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  };
  runloop::SourceId source = 0;
  source = loop.addReadSource(fd, [&] {
    take();
    if (atEnd) loop.removeSource(source);
  });
  const runloop::RunLoop::Waited waited = loop.wait([&] { return !child.running(); }, timeout, kSlice);
  loop.removeSource(source);
  if (waited == runloop::RunLoop::Waited::done) take();
  ::fcntl(fd, F_SETFL, flags);
  return waited;
}

std::string readAll(int fd, std::size_t cap) {
  std::string data;
  char buffer[1 << 16];
  while (data.size() < cap) {
    std::size_t want = std::min(sizeof buffer, cap - data.size());
    ssize_t n = nivola::io::readSome(fd, buffer, want);
    if (n < 0) {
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

namespace {

// The process's program when it lies in a bundle, without anything read from the bundle.
std::optional<RunningApplication> bundledProgram(pid_t pid) {
  auto exe = files::readLink("/proc/" + std::to_string(pid) + "/exe");
  // A path that is not UTF-8 (another user may name a bundle so) has no text form to list.
  if (!exe || exe->empty() || (*exe)[0] != '/' || !nivola::utf8::isValid(*exe)) return std::nullopt;
  // A replaced or removed program shows as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (exe->size() > deleted.size() && exe->compare(exe->size() - deleted.size(), deleted.size(), deleted) == 0)
    return std::nullopt;
  auto bundlePath = bundle::bundlePathForExecutable(*exe);
  if (!bundlePath) return std::nullopt;
  RunningApplication app;
  app.pid = pid;
  app.executablePath = *exe;
  app.bundlePath = *bundlePath;
  return app;
}

std::optional<uid_t> realUserOf(pid_t pid) {
  auto r = files::readBounded("/proc/" + std::to_string(pid) + "/status", {65536, false, files::OwnerCheck::any});
  if (!r) return std::nullopt;
  auto at = r.data.find("\nUid:");
  unsigned long real = 0;
  if (at == std::string::npos || std::sscanf(r.data.c_str() + at + 5, "%lu", &real) != 1) return std::nullopt;
  return static_cast<uid_t>(real);
}

struct BundleInfo {
  std::optional<std::string> identifier;
  std::optional<std::string> name;
};

BundleInfo bundleInfo(const std::string& bundlePath) {
  BundleInfo result;
  // The bundle may be another user's: a defective Info.plist leaves both unset.
  try {
    auto info = bundle::readPropertyList(files::joinPath(bundlePath, "Contents/Info.plist"), 1 << 20);
    if (!info || !info->is_object()) return result;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = info->find(key);
      if (it == info->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    result.identifier = text("CFBundleIdentifier");
    result.name = text("CFBundleName");
  } catch (const std::exception&) {
    return BundleInfo{};
  }
  return result;
}

}  // namespace

std::optional<RunningApplication> runningApplication(pid_t pid) {
  auto app = bundledProgram(pid);
  if (!app) return std::nullopt;
  auto info = bundleInfo(app->bundlePath);
  app->bundleIdentifier = std::move(info.identifier);
  app->bundleName = std::move(info.name);
  return app;
}

std::vector<RunningApplication> runningApplications(const ApplicationFilter& filter) {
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
  std::map<std::string, BundleInfo> read;
  for (pid_t pid : pids) {
    // One process that cannot be looked at never hides the others.
    try {
      auto app = bundledProgram(pid);
      if (!app || (filter.bundlePath && app->bundlePath != *filter.bundlePath)) continue;
      if (filter.realUser && realUserOf(pid) != filter.realUser) continue;
      auto info = read.find(app->bundlePath);
      if (info == read.end()) info = read.emplace(app->bundlePath, bundleInfo(app->bundlePath)).first;
      app->bundleIdentifier = info->second.identifier;
      app->bundleName = info->second.name;
      apps.push_back(std::move(*app));
    } catch (const std::exception&) {
    }
  }
  return apps;
}

OperatingSystemVersion operatingSystemVersion() { return {state::osMajorVersion(), 0, 0}; }

}  // namespace platform::process
