// The key-bubble lease: taken from the status bar's presentation lease every scene tick.
#include <cmath>

#include "key_bubble/key_bubble.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/workspace.h"
#include "scene_files/scene_metadata.h"
#include "status_bar/status_bar.h"

namespace orvane {

namespace {

// No artwork: the folder is looked at again after this many seconds.
constexpr double kArtworkRetrySeconds = 2;

}  // namespace

void QKNativeKeyBubble::update(const nlohmann::json& lease, const nlohmann::json& metadata) {
  const double now = platform::clock::wallClockMillisPrecise();
  std::optional<QKKeyBubbleAnchor> next;
  std::optional<std::string> owner = QKStatusOverlayOwner(lease.is_null() ? nullptr : &lease, metadata, now);
  double time = 0;
  // The status's visible bit is cleared when the own mode is not selected.
  const scene::SceneMetadata scene = scene::readSceneMetadata(metadata);
  if (owner && scene.visible && scene.has(scene::kStatusVisible)) {
    const auto leaseTime = lease.find("time");
    if (leaseTime != lease.end() && QKKeyBubbleNumber(*leaseTime)) time = leaseTime->get<double>();
    const auto keyBubble = lease.find("keyBubble");
    if (now - time < 1000 && keyBubble != lease.end()) next = QKKeyBubbleLeaseAnchor(*keyBubble);
    if (next && (scene.context != next->context || platform::events::isSecureEventInputEnabled())) next.reset();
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
