#pragma once
// Running a built program on platform::process::Process: either to its end with the input given
// at once (runProgram), or interactively, a line at a time (RunningProgram).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace nivola::testing {

struct RunOptions {
  // Written to standard input, which is then closed.
  std::string input{};
  // Set: standard input is this file (or folder) opened for reading, and `input` is not used.
  // The program is then started through /bin/sh, which opens the file.
  std::filesystem::path inputFile{};
  // Empty: the caller's.
  std::filesystem::path workingDirectory{};
  // The whole environment as "NAME=value"; nothing: the caller's.
  std::optional<std::vector<std::string>> environment{};
  // Seconds until the program is killed (SIGKILL).
  double timeout = 60;
};

struct ProgramResult {
  int exitStatus = -1;  // the exit code; -1 when a signal ended it
  int signal = 0;       // the signal that ended it, if one did
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, never searched in PATH) with argv[1...], feeding its standard input and
// collecting standard output and error without deadlocking on full pipes. Throws
// std::system_error when the program cannot be started.
ProgramResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs one test of a copy of a test program as another user (setpriv), with `work` (a folder
// holding the copy, handed over to that user whole, and removed afterwards) as HOME, `work`/tmp
// as TMPDIR, and `childVariable`=`work` telling the copy that it is the child.
ProgramResult runTestAsUser(uid_t uid, const std::string& work, const std::string& copy,
                            const std::string& childVariable, const std::string& testName);

// The state letter /proc gives a process of ours ('R', 'S', 'T' stopped, 'Z' killed but not
// reaped, ...); '?' when there is none.
char processState(pid_t pid);

struct StartOptions {
  std::filesystem::path workingDirectory{};               // empty: the caller's
  std::optional<std::vector<std::string>> environment{};  // nothing: the caller's
};

// A program driven through its pipes: write a request, read the reply line, as a client does.
// Standard error goes where the caller's goes. A program still running when this is destroyed
// is killed (SIGKILL) and reaped.
class RunningProgram {
 public:
  // Throws std::system_error when the program cannot be started.
  explicit RunningProgram(const std::vector<std::string>& argv, const StartOptions& options = {});
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram();

  pid_t pid() const { return process_.pid(); }

  // Writes all of `data` to standard input. Throws std::runtime_error once the program no
  // longer reads it (closed input or ended program).
  void write(std::string_view data);
  // `line` and a newline.
  void writeLine(std::string_view line) { write(std::string(line) + "\n"); }
  void closeInput();

  // The next line of standard output without its newline, waiting at most `seconds`; a last
  // piece without a newline counts as a line at the end of output. Nothing on a timeout or at
  // the end of output.
  // For the first `pollSeconds` it polls for output instead of sleeping on it, so a caller timing
  // round trips does not time its own wake-up.
  std::optional<std::string> readLine(double seconds = 10, double pollSeconds = 0);

  // Closes standard input and waits at most `seconds` for the end. The exit code; -1 when a
  // signal ended it or when it did not end in time (it is then killed).
  int finish(double seconds = 10);

 private:
  platform::process::Process process_;
  std::string buffer_;
  bool outputEnded_ = false;
};

}  // namespace nivola::testing
