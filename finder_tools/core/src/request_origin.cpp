// The sender check of tool request URLs.
#include "finder_tools/request_origin.h"

#include <algorithm>

#include <platform/code_signing.h>

namespace finder_tools {

namespace {

namespace cs = platform::code_signing;

std::optional<AppleEventDescriptor>& currentEvent() {
  static std::optional<AppleEventDescriptor> event;
  return event;
}

// Ten upper-case letters or digits: nothing else may reach the requirement text.
bool plainTeamIdentifier(const std::string& team) {
  return team.size() == 10 &&
         std::all_of(team.begin(), team.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

const std::optional<AppleEventDescriptor>& currentAppleEvent() { return currentEvent(); }

HandlingAppleEvent::HandlingAppleEvent(std::optional<AppleEventDescriptor> event) : previous_(currentEvent()) {
  currentEvent() = std::move(event);
}

HandlingAppleEvent::~HandlingAppleEvent() { currentEvent() = std::move(previous_); }

std::string FinderRequestOrigin::requirement(const std::string& teamIdentifier) {
  return std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + teamIdentifier +
         "\" and identifier \"" + extensionIdentifier + "\"";
}

bool FinderRequestOrigin::isSignedFinderExtension(const std::optional<AppleEventDescriptor>& event) {
  if (!event || !event->senderAuditToken || event->senderAuditToken->size() != 32) return false;

  std::optional<cs::Code> self;
  std::optional<cs::Code> selfStatic;
  cs::SigningInformation information;
  if (cs::copySelf(self) != cs::errSecSuccess || !self) return false;
  if (cs::copyStaticCode(*self, selfStatic) != cs::errSecSuccess || !selfStatic) return false;
  if (cs::copySigningInformation(*selfStatic, cs::kSecCSSigningInformation, information) != cs::errSecSuccess) {
    return false;
  }
  if (!information.teamIdentifier || !plainTeamIdentifier(*information.teamIdentifier)) return false;

  std::optional<cs::Code> guest;
  if (cs::copyGuestWithAuditToken(*event->senderAuditToken, guest) != cs::errSecSuccess || !guest) return false;
  std::optional<cs::Requirement> required;
  if (cs::createRequirement(requirement(*information.teamIdentifier), required) != cs::errSecSuccess || !required) {
    return false;
  }
  return cs::checkValidity(*guest, cs::kSecCSDefaultFlags, &*required) == cs::errSecSuccess;
}

}  // namespace finder_tools
