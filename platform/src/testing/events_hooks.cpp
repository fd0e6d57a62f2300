#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "events_detail.h"
#include "platform/testing.h"

namespace platform::testing {
void setListenEventAccess(bool allowed) { detail::gListenAccess = allowed; }

void setWindowList(std::optional<std::vector<events::WindowInfo>> windows) {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  m.windows = windows ? std::make_shared<const std::vector<events::WindowInfo>>(std::move(*windows)) : nullptr;
  m.windowListChanges.fetch_add(1, std::memory_order_release);
}

void failNextEventTap(bool create, bool enable) {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  m.failCreate = create;
  m.failEnable = enable;
}

namespace {
// The taps that see this event type now, with their callbacks.
std::vector<std::shared_ptr<events::EventTap::State>> tapsFor(std::uint32_t type, bool disabling) {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  std::vector<std::shared_ptr<events::EventTap::State>> found;
  for (const auto& weak : m.taps) {
    auto tap = weak.lock();
    if (!tap || !tap->valid || !tap->enabled || !tap->scheduled) continue;
    if (!disabling && (type >= 64 || !(tap->mask & events::tapEvent::maskOf(type)))) continue;
    if (disabling) tap->enabled = false;
    found.push_back(std::move(tap));
  }
  return found;
}

bool stillListening(const events::EventTap::State& tap) {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  return tap.valid && tap.scheduled;
}
}  // namespace

void postTapEvent(const events::TapEvent& event) {
  if (event.type == events::tapEvent::keyDown) {
    auto& m = detail::eventMachine();
    std::lock_guard lock(m.mutex);
    ++m.keyDowns;
  }
  for (const auto& tap : tapsFor(event.type, false)) {
    // A callback may stop a tap that is still to come.
    if (!stillListening(*tap)) continue;
    tap->callback(event.type, &event);
  }
}

void disableEventTaps(std::uint32_t reason) {
  for (const auto& tap : tapsFor(reason, true)) {
    if (!stillListening(*tap)) continue;
    tap->callback(reason, nullptr);
  }
}

std::size_t liveEventTaps() {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  std::size_t count = 0;
  for (const auto& weak : m.taps)
    if (auto tap = weak.lock(); tap && tap->valid) ++count;
  return count;
}

void setSessionDictionary(std::optional<nivola::json::Value> dictionary) {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  m.session = std::move(dictionary);
}

void resetSessionDictionary() {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  m.session.reset();
}

void setHidKeyDownCounter(std::uint32_t count) {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  m.keyDowns = count;
}

void setListenEventAccessRequestAnswer(bool granted) {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  m.requestAnswer = granted;
}

std::uint64_t listenEventAccessRequests() {
  auto& m = detail::eventMachine();
  std::lock_guard lock(m.mutex);
  return m.requests;
}
}  // namespace platform::testing
