// Orvane.InputHost --user-data <directory>
// Headless engine host: a ready line, then one JSON reply line per JSON request line.
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "base/fd.h"
#include "input_host/host.h"

int main(int argc, char** argv) {
  // Started with a standard stream closed, librime's first open would take its number and a
  // dictionary would be read as requests.
  nivola::reserveStandardDescriptors();
  // A peer that stops reading makes a write fail (fatal event, status 1) instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  // librime logs below the level it writes on every key, and each message reads the time zone;
  // without TZ the C library looks /etc/localtime up again for every one of them.
  ::setenv("TZ", ":/etc/localtime", 0);
  return orvane::input_host::run(argc, argv, *std::cin.rdbuf(), std::cout);
}
