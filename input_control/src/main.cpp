// Orvane.InputControl <option>
// Registers, enables, launches, reconnects and reports the installed input method; one JSON line.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"
#include "input_control/control.h"

int main(int argc, char** argv) {
  nivola::reserveStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto outcome = orvane::input_control::runInputControl(arguments, orvane::input_control::VersionPolicy::shipped());
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return outcome.exitStatus;
}
