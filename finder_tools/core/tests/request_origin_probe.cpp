// request_origin_probe <pid> | none | short | long
// Answers the sender check for an open-URL event whose sender is the process <pid> (or for no
// event, or a token one byte short or long), as the program this file is copied to and signed as.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "finder_tools/request_origin.h"
#include "platform/code_signing.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string what = argv[1];
  std::optional<finder_tools::AppleEventDescriptor> event;
  if (what == "short" || what == "long") {
    event = finder_tools::AppleEventDescriptor{std::string(what == "short" ? 31 : 33, '\0')};
  } else if (what != "none") {
    const auto token = platform::code_signing::auditTokenForProcess(static_cast<pid_t>(std::stol(what)));
    if (!token) return 3;
    event = finder_tools::AppleEventDescriptor{std::string(token->begin(), token->end())};
  }
  finder_tools::HandlingAppleEvent handling(event);
  std::fputs(finder_tools::FinderRequestOrigin::isSignedFinderExtension() ? "true" : "false", stdout);
  return 0;
}
