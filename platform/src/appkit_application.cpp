// NSApplication: the application's shared state, appearance, activation, main queue, character
// palette and activation policy.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "appkit_detail.h"
#include "platform/appkit.h"

namespace platform::detail {

void AppKitState::resetLocked() {
  screens = std::make_shared<const std::vector<appkit::Screen>>(
      std::vector<appkit::Screen>{appkit::Screen{appkit::Rect{0, 0, 1440, 900}, appkit::Rect{0, 0, 1440, 875}}});
  screenChanges.fetch_add(1, std::memory_order_release);
  order.clear();
  pressedButtons = 0;
  mouse = {};
  active = true;
  keyWindow.reset();
  failDisplayCount = failDisplayList = false;
  appearance = appkit::Appearance::aqua;
  reduceMotion = false;
  completions.clear();
}

AppKitState& appkitState() {
  static AppKitState* s = new AppKitState;
  return *s;
}

MainQueue& mainQueue() {
  static MainQueue* q = new MainQueue;
  return *q;
}

}  // namespace platform::detail

namespace platform::appkit {

Appearance systemAppearance() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  return s.appearance;
}

bool reduceMotion() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  return s.reduceMotion;
}

bool applicationIsActive() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  return s.active;
}

void dispatchToMainQueue(std::function<void()> block) {
  auto& q = detail::mainQueue();
  std::lock_guard lock(q.mutex);
  q.blocks.push_back(std::move(block));
}

namespace {
std::atomic<std::uint64_t> paletteRequests{0};
}  // namespace

void orderFrontCharacterPalette() { ++paletteRequests; }

std::uint64_t characterPaletteRequests() { return paletteRequests.load(); }

namespace {
std::atomic<int> gActivationPolicy{static_cast<int>(ActivationPolicy::regular)};
}  // namespace

void setActivationPolicy(ActivationPolicy policy) { gActivationPolicy = static_cast<int>(policy); }
ActivationPolicy activationPolicy() { return static_cast<ActivationPolicy>(gActivationPolicy.load()); }

}  // namespace platform::appkit
