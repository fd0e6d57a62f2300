#pragma once
// Whether a tool request URL came from the signed Finder extension of this same developer team.
// The team is read at run time from the running program's own signature, never stored.

#include <optional>
#include <string>

namespace finder_tools {

// The Apple event that delivered URLs, as far as the sender check looks at it.
struct AppleEventDescriptor {
  // The sender's audit token attribute ('tokn'), when the event carries one.
  std::optional<std::string> senderAuditToken;
};

// The event being handled now (the shared Apple event manager's current event). Set for the
// length of one handler by HandlingAppleEvent.
const std::optional<AppleEventDescriptor>& currentAppleEvent();

class HandlingAppleEvent {
 public:
  explicit HandlingAppleEvent(std::optional<AppleEventDescriptor> event);
  ~HandlingAppleEvent();
  HandlingAppleEvent(const HandlingAppleEvent&) = delete;
  HandlingAppleEvent& operator=(const HandlingAppleEvent&) = delete;

 private:
  std::optional<AppleEventDescriptor> previous_;
};

struct FinderRequestOrigin {
  static constexpr const char* extensionIdentifier = "com.orvane.nivola.findertools.finder";

  // False at the first step that fails: no event, no 32-byte token, no own signature with a
  // plain team identifier, no guest for the token, or a guest that does not meet the requirement.
  static bool isSignedFinderExtension(const std::optional<AppleEventDescriptor>& event);
  // The same for the event being handled now.
  static bool isSignedFinderExtension() { return isSignedFinderExtension(currentAppleEvent()); }
  // The requirement text for a team identifier.
  static std::string requirement(const std::string& teamIdentifier);
};

}  // namespace finder_tools
