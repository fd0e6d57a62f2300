// The key-bubble lease: taken from the status bar's presentation lease every scene tick.
#include <cmath>

#include "key_bubble/key_bubble.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/workspace.h"
#include "status_bar/status_bar.h"

namespace orvane {

namespace {

// The "visible" bit (8) of the scene metadata's "status": cleared when the own mode is not selected.
constexpr std::uint64_t kKeyBubbleStatusBit = 8;
// No artwork: the folder is looked at again after this many seconds.
constexpr double kArtworkRetrySeconds = 2;

bool statusAllowsKeyBubble(const nlohmann::json& metadata) {
  const auto status = metadata.find("status");
  if (status == metadata.end() || !QKKeyBubbleNumber(*status)) return false;
  if (status->is_number_unsigned()) return (status->get<std::uint64_t>() & kKeyBubbleStatusBit) != 0;
  if (status->is_number_integer())
    return (static_cast<std::uint64_t>(status->get<std::int64_t>()) & kKeyBubbleStatusBit) != 0;
  const double value = status->get<double>();
  if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) return false;
  return (static_cast<std::uint64_t>(value) & kKeyBubbleStatusBit) != 0;
}

}  // namespace

void QKNativeKeyBubble::update(const nlohmann::json& lease, const nlohmann::json& metadata) {
  const double now = platform::clock::wallClockMillisPrecise();
  std::optional<QKKeyBubbleAnchor> next;
  std::optional<std::string> owner = QKStatusOverlayOwner(lease.is_null() ? nullptr : &lease, metadata, now);
  double time = 0;
  if (owner && metadata.is_object() && metadata.value("visible", nlohmann::json()) == true &&
      statusAllowsKeyBubble(metadata)) {
    const auto leaseTime = lease.find("time");
    if (leaseTime != lease.end() && QKKeyBubbleNumber(*leaseTime)) time = leaseTime->get<double>();
    const auto keyBubble = lease.find("keyBubble");
    if (now - time < 1000 && keyBubble != lease.end()) next = QKKeyBubbleLeaseAnchor(*keyBubble);
    if (next) {
      const auto context = metadata.find("context");
      const bool sameContext = context != metadata.end() && QKKeyBubbleNumber(*context) &&
                               (context->is_number_unsigned() || context->is_number_integer()
                                    ? context->get<std::uint64_t>() == next->context
                                    : context->get<double>() == static_cast<double>(next->context));
      if (!sameContext || platform::events::isSecureEventInputEnabled()) next.reset();
    }
  }
  if (!next) {
    clear();
    anchor_.reset();
    owner_.clear();
    leaseTime_ = 0;
    return;
  }
  bool keep = anchor_ && owner_ == *owner && anchor_->context == next->context;
  if (keep && shownPID_ != 0) {
    const auto front = platform::workspace::frontmostApplication();
    keep = front && front->processIdentifier() == shownPID_;
  }
  if (!keep) clear();
  anchor_ = next;
  owner_ = *owner;
  leaseTime_ = time;

  if (anchor_->nubi && !nubiArtwork_ && !artworkDirectory_.empty() &&
      platform::clock::uptimeSeconds() >= nextArtworkRead_) {
    nextArtworkRead_ = platform::clock::uptimeSeconds() + kArtworkRetrySeconds;
    // Always the shipped pins: nothing in the process can swap them.
    nubiArtwork_ = QKNubiKeyBubbleArtwork::initWithDirectory(artworkDirectory_);
  }
}

}  // namespace orvane
