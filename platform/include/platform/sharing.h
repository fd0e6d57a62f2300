#pragma once
// Sharing services (NSSharingService): the services the system offers by name, and performing one
// with items. The only one this system can offer is AirDrop, and only when the simulated machine
// says it has it (area "system", key "airDrop"). What a service was given is recorded in the state
// folder (area "sharing"; `platform-sim share log`); the transfer itself is left to the system.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace platform::sharing {

inline constexpr const char* NSSharingServiceNameSendViaAirDrop = "com.apple.share.AirDrop.send";

class SharingService {
 public:
  // sharingServiceNamed:; nothing when the system offers no service of that name.
  static std::optional<SharingService> named(const std::string& name);

  const std::string& name() const { return name_; }
  // performWithItems: with file URLs (given as their paths). Returns at once; the user finishes
  // the share in the system's own sheet. Recorded with the service, the items and the sender.
  void perform(const std::vector<std::string>& fileURLs) const;

 private:
  explicit SharingService(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The record of performed shares, oldest first: {"service", "items", "pid", "time"} objects.
nivola::json::Value performed();

}  // namespace platform::sharing
