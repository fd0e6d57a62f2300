// OrvaneInput: the input method process; with one "--" option, the status-source probe or the
// input-source control command line.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  nivola::reserveStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  return orvane::shell::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
