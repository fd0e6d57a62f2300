// request_origin_probe <pid> [wait] | none | short | long
// Answers the sender check for an open-URL event whose sender is the process <pid> (or for no
// event, or a token one byte short or long), as the program this file is copied to and signed as.
// With "wait" the event arrives first: the token is taken, "taken" is written as a line, and the
// check is made once a line comes on standard input.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "finder_tools/request_origin.h"
#include "platform/code_signing.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "wait")) return 2;
  const std::string what = argv[1];
  std::optional<finder_tools::AppleEventDescriptor> event;
  if (what == "short" || what == "long") {
    event = finder_tools::AppleEventDescriptor{std::string(what == "short" ? 31 : 33, '\0')};
  } else if (what != "none") {
    const auto token = platform::code_signing::auditTokenForProcess(static_cast<pid_t>(std::stol(what)));
    if (!token) return 3;
    event = finder_tools::AppleEventDescriptor{std::string(token->begin(), token->end())};
  }
  if (argc == 3) {
    std::fputs("taken\n", stdout);
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 4;
  }
  finder_tools::HandlingAppleEvent handling(event);
  std::fputs(finder_tools::FinderRequestOrigin::isSignedFinderExtension() ? "true" : "false", stdout);
  return 0;
}
