#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/io.h"

namespace nivola::testing {
namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int pollMillis(double seconds) { return static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000.0)); }

// A program that stops reading its input must fail a write, not end the test process.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

platform::process::Process start(const std::vector<std::string>& argv, const std::filesystem::path& inputFile,
                                 const std::filesystem::path& workingDirectory,
                                 const std::optional<std::vector<std::string>>& environment,
                                 platform::process::Stdio error) {
  if (argv.empty()) throw std::invalid_argument("runProgram: no program");
  ignoreSigpipe();
  platform::process::SpawnOptions options;
  options.workingDirectory = workingDirectory.string();
  options.environment = environment;
  options.input = inputFile.empty() ? platform::process::Stdio::pipe : platform::process::Stdio::null;
  options.output = platform::process::Stdio::pipe;
  options.error = error;
  if (inputFile.empty()) {
    options.arguments.assign(argv.begin() + 1, argv.end());
    return platform::process::Process::spawn(argv[0], options);
  }
  // The shell opens the file as standard input, then becomes the program (same process).
  options.arguments = {"-c", "exec \"$@\" <\"$0\"", inputFile.string()};
  options.arguments.insert(options.arguments.end(), argv.begin(), argv.end());
  return platform::process::Process::spawn("/bin/sh", options);
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  platform::process::Process process =
      start(argv, options.inputFile, options.workingDirectory, options.environment, platform::process::Stdio::pipe);
  ProgramResult result;
  const double deadline = now() + options.timeout;
  int in = process.inputFd();
  if (in >= 0 && options.input.empty()) {
    process.closeInput();
    in = -1;
  }
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  int out = process.outputFd(), err = process.errorFd();
  std::size_t written = 0;
  while (out >= 0 || err >= 0) {
    const double left = deadline - now();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    if (::poll(fds, 3, pollMillis(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = nivola::io::readSome(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        (i == 0 ? out : err) = -1;  // the Process closes it
      }
    }
    if (in >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();  // the reader has gone
      if (written == options.input.size()) {
        process.closeInput();
        in = -1;
      }
    }
  }
  process.closeInput();
  std::optional<platform::process::ExitStatus> status;
  if (!result.timedOut) status = process.waitFor(std::max(0.0, deadline - now()));
  if (!status) {
    result.timedOut = true;
    process.terminate(SIGKILL);
    status = process.wait();
  }
  result.exitStatus = status->exited ? status->code : -1;
  result.signal = status->exited ? 0 : status->signal;
  return result;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const StartOptions& options)
    : process_(start(argv, {}, options.workingDirectory, options.environment, platform::process::Stdio::inherit)) {}

RunningProgram::~RunningProgram() {
  process_.closeInput();
  if (process_.running()) process_.terminate(SIGKILL);
  process_.wait();
}

void RunningProgram::write(std::string_view data) {
  const int fd = process_.inputFd();
  if (fd < 0) throw std::runtime_error("the program's input is closed");
  if (!nivola::io::writeAll(fd, data)) {
    throw std::runtime_error(std::string("the program no longer reads its input: ") + std::strerror(errno));
  }
}

void RunningProgram::closeInput() { process_.closeInput(); }

std::optional<std::string> RunningProgram::readLine(double seconds, double pollSeconds) {
  const double start = now();
  const double deadline = start + seconds;
  const double pollUntil = start + pollSeconds;
  for (;;) {
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (outputEnded_) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    const int fd = process_.outputFd();
    const double at = now();
    if (nivola::io::waitReadable(fd, deadline - at, pollUntil - at) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = nivola::io::readSome(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else {
      outputEnded_ = true;
    }
  }
}

int RunningProgram::finish(double seconds) {
  process_.closeInput();
  std::optional<platform::process::ExitStatus> status = process_.waitFor(seconds);
  if (!status) {
    process_.terminate(SIGKILL);
    process_.wait();
    return -1;
  }
  return status->exited ? status->code : -1;
}

ProgramResult runTestAsUser(uid_t uid, const std::string& work, const std::string& copy,
                            const std::string& childVariable, const std::string& testName) {
  std::filesystem::create_directories(work + "/tmp");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work))
    if (::lchown(entry.path().c_str(), uid, uid) != 0)
      throw std::system_error(errno, std::generic_category(), "lchown");
  if (::chown(work.c_str(), uid, uid) != 0) throw std::system_error(errno, std::generic_category(), "chown");
  RunOptions options;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + work, "TMPDIR=" + work + "/tmp",
                                                 childVariable + "=" + work};
  const std::string id = std::to_string(uid);
  auto result = runProgram({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", copy,
                            "--gtest_filter=" + testName},
                           options);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return result;
}

char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold anything; the state follows the last ')'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

}  // namespace nivola::testing
