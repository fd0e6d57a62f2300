// The sender check of tool request URLs.
#include "finder_core/request_origin.h"

namespace finder_tools {

std::string FinderRequestOrigin::requirement(const std::string& teamIdentifier) {
  return std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + teamIdentifier +
         "\" and identifier \"" + extensionIdentifier + "\"";
}

bool FinderRequestOrigin::isSignedFinderExtension(const std::optional<AppleEventDescriptor>& event) {
  if (!event || !event->senderAuditToken || event->senderAuditToken->size() != 32) return false;
  // Code signing is not on this system yet: nothing is signed, so nobody is trusted.
  return false;
}

bool FinderRequestOrigin::isSignedFinderExtension() { return isSignedFinderExtension(std::nullopt); }

}  // namespace finder_tools
