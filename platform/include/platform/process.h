#pragma once
// Child processes (NSTask / posix_spawn): argv, environment, working folder and pipes; waiting;
// termination through a pidfd; and the running applications found in /proc.
#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "platform/runloop.h"

namespace platform::process {

struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise `signal` ended it
  int code = 0;         // exit status when exited
  int signal = 0;       // terminating signal otherwise
  bool success() const { return exited && code == 0; }
};

enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
  // argv after argv[0] (argv[0] is the executable path as given).
  std::vector<std::string> arguments;
  // Whole environment as "NAME=value" entries; nothing: the caller's environment.
  std::optional<std::vector<std::string>> environment;
  // Working folder of the child; empty: the caller's.
  std::string workingDirectory;
  Stdio input = Stdio::inherit;
  Stdio output = Stdio::inherit;
  Stdio error = Stdio::inherit;
  // The child leads a new session (and process group): no controlling terminal, and signals sent
  // to the caller's group or a hangup of its terminal do not reach it.
  bool newSession = false;
  // The child is killed (SIGKILL) when the thread that started it ends, which the end of the
  // caller's process includes, however it ends (PR_SET_PDEATHSIG); one whose caller is already
  // gone when it is set up never runs the program. Set it only where the starting thread lives
  // at least as long as the child should.
  bool endsWithCaller = false;
  // At least 0: the program file open on this descriptor is what starts (execveat), whatever is
  // at the executable's path by then, which only becomes argv[0]. A close-on-exec descriptor
  // starts binaries, not scripts (their interpreter could not open it).
  int executableFd = -1;
};

class Process {
 public:
  // Starts the executable (an absolute or relative path, never searched in PATH), holding it
  // through a pidfd from the moment it exists. The child starts with default signal actions
  // and an empty signal mask. Throws std::system_error when it cannot be started (the child's
  // exec failure included).
  static Process spawn(const std::string& executable, const SpawnOptions& options = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // closes the pipes; a running child is left running and reaped when it ends

  pid_t pid() const;
  // Parent ends of the pipes (-1 when not piped); still owned by the Process.
  int inputFd() const;
  int outputFd() const;
  int errorFd() const;
  void closeInput();

  // True until the child has ended (does not reap it).
  bool running() const;
  // Blocks until the child ends and reaps it; later calls return the same status. A child
  // reaped elsewhere (SIGCHLD ignored, a wait for any child) reports the status the kernel
  // keeps for its pidfd (Linux 6.15 and later); on older kernels it ends with neither an exit
  // code nor a signal.
  ExitStatus wait();
  // Waits at most `seconds` of real time (also while a test pins the clock); nothing when it
  // still runs.
  std::optional<ExitStatus> waitFor(double seconds);
  // Sends the signal through the pidfd (never to a recycled pid). False once it has ended.
  bool terminate(int signal = SIGTERM);
  // Calls the handler once, on a background thread, when the child ends; the child is reaped
  // there. Set it at most once, before anyone waits.
  void setTerminationHandler(std::function<void(ExitStatus)> handler);
  // Ends a child that leads a group of its own (newSession) and what it started there: SIGTERM to
  // the group, up to `grace` seconds of real time for the child, then SIGKILL to the group; then
  // reaps it. The group is signalled only while the child is unreaped, so its id is still the
  // child's. Not for a child with a termination handler.
  void endGroup(double grace = 2);

  struct Impl;

 private:
  explicit Process(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A process that need not be our child (a running application), held through a pidfd so a
// signal never reaches a recycled pid.
class ProcessHandle {
 public:
  // Nothing when no such process exists (or it cannot be reached).
  static std::optional<ProcessHandle> open(pid_t pid);
  pid_t pid() const { return pid_; }
  // Readable once the process has ended: can be watched with runloop::RunLoop::addReadSource.
  int fd() const { return fd_.get(); }
  bool signal(int sig = SIGTERM) const;
  bool exited() const;
  // Waits at most `seconds` of real time for the end; true once it has ended.
  bool waitForExit(double seconds) const;

 private:
  ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = 0;
  nivola::UniqueFd fd_;
};

// Waits for the child through the calling thread's run loop (runloop::RunLoop::wait: a quit ends
// the wait and stays requested), reading its standard error pipe, if any, as it comes so that it
// never blocks on a full pipe; `error` gets the first `keep` bytes. Done once the child has ended
// (what it left in the pipe is read then); the child is not reaped, nor ended on a quit.
runloop::RunLoop::Waited waitReading(Process& child, double timeout, std::string& error, std::size_t keep);

// Reads a descriptor to its end (retrying interrupted reads); stops after `cap` bytes.
std::string readAll(int fd, std::size_t cap = static_cast<std::size_t>(-1));

struct RunningApplication {
  pid_t pid = 0;
  std::string executablePath;                   // as /proc reports it (links resolved)
  std::string bundlePath;                       // the folder above Contents/MacOS
  std::optional<std::string> bundleIdentifier;  // from the bundle's Info.plist
  std::optional<std::string> bundleName;        // its CFBundleName
};

// What a scan of the running applications keeps. Both are checked before the bundle's
// Info.plist is read, so a process left out costs only its /proc entries.
struct ApplicationFilter {
  std::optional<uid_t> realUser;          // only processes of this real user
  std::optional<std::string> bundlePath;  // only those of the bundle at exactly this path (as found)
};

// Processes visible in /proc (of any user unless filtered) whose executable lies in a bundle's
// Contents/MacOS and has a UTF-8 path, in ascending pid order. Each bundle's Info.plist is read
// once per scan, however many of its processes run.
std::vector<RunningApplication> runningApplications(const ApplicationFilter& filter = {});
std::optional<RunningApplication> runningApplication(pid_t pid);

// What a process of this account is doing now. Gone: no such process, another account's (its real
// or effective user is not ours, whatever root may signal), or one that has ended and waits to be
// reaped (a zombie). Stopped: halted by a signal or a tracer; it may go on later.
enum class ProcessState { gone, running, stopped };
ProcessState ownProcessState(pid_t pid);

// NSProcessInfo's operatingSystemVersion: the machine's macOS version. Only the major version is
// simulated (area "system" "osMajorVersion"); minor and patch read 0.
struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;
};
OperatingSystemVersion operatingSystemVersion();

}  // namespace platform::process
