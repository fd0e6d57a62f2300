#pragma once
// Whether a tool request URL came from the signed Finder extension of this same developer team.

#include <optional>
#include <string>

namespace finder_tools {

// The Apple event that delivered a URL, as far as the sender check looks at it.
struct AppleEventDescriptor {
  // The sender's audit token attribute ('tokn'), when the event carries one.
  std::optional<std::string> senderAuditToken;
};

struct FinderRequestOrigin {
  static constexpr const char* extensionIdentifier = "com.orvane.nivola.findertools.finder";

  // False at the first step that fails: no event, no 32-byte token, no own signature with a
  // plain team identifier, no guest for the token, or a guest that does not meet the requirement.
  static bool isSignedFinderExtension(const std::optional<AppleEventDescriptor>& event);
  // The same for the event being handled now.
  static bool isSignedFinderExtension();
  // The requirement text for a team identifier.
  static std::string requirement(const std::string& teamIdentifier);
};

}  // namespace finder_tools
