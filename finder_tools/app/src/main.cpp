// NivolaTools [--status | --stdin | URL...]
// The Finder tools application: --status and --stdin answer one JSON object on standard output;
// otherwise it stays resident and takes tool request URLs.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/fd.h"
#include "nivola_tools/shell.h"
#include "platform/code_signing.h"

int main(int argc, char** argv) {
  // Who launched us, before anything else: the launcher could exec another program meanwhile.
  const auto launcher = platform::code_signing::auditTokenForProcess(::getppid());
  nivola::reserveStandardDescriptors();
  // A WebP script or a reader that goes away must not end the application.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return nivola_tools::run(arguments, 0, 1, launcher);
}
