#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit_detail.h"
#include "platform/testing.h"

namespace platform::testing {

void resetAppKit() {
  {
    auto& s = detail::appkitState();
    std::lock_guard lock(s.mutex);
    s.resetLocked();
  }
  clearTrackingEvents();
  auto& p = detail::popUps();
  std::lock_guard lock(p.mutex);
  p.last.reset();
  p.count = 0;
  p.responder = nullptr;
}

void setScreens(std::vector<appkit::Screen> list) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.screens = std::make_shared<const std::vector<appkit::Screen>>(std::move(list));
  s.screenChanges.fetch_add(1, std::memory_order_release);
}

void setPressedMouseButtons(std::uint64_t buttons) { detail::appkitState().pressedButtons = buttons; }

void setSystemAppearance(appkit::Appearance appearance) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.appearance = appearance;
}

void setReduceMotion(bool reduce) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.reduceMotion = reduce;
}

std::size_t runAnimationCompletions() {
  std::size_t ran = 0;
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      auto& s = detail::appkitState();
      std::lock_guard lock(s.mutex);
      batch.swap(s.completions);
    }
    if (batch.empty()) return ran;
    for (auto& completion : batch) {
      completion();
      ++ran;
    }
  }
}

std::size_t completeAnimations() {
  std::vector<std::shared_ptr<appkit::View>> live;
  {
    auto& s = detail::appkitState();
    std::lock_guard lock(s.mutex);
    for (const auto& [address, weak] : s.views)
      if (auto view = weak.lock()) live.push_back(std::move(view));
  }
  for (const auto& view : live) appkit::finishAnimationsOf(*view);
  return runAnimationCompletions();
}

void postEvent(const appkit::Event& event, bool local, std::size_t count) {
  auto& m = detail::monitors();
  std::vector<detail::Monitor> matching;
  std::uint64_t removals = 0;
  {
    std::lock_guard lock(m.mutex);
    removals = m.removals;
    for (const auto& monitor : m.list)
      if (monitor.global != local && event.type >= 0 && event.type < 64 &&
          (monitor.mask & appkit::event::maskOf(event.type)))
        matching.push_back(monitor);
  }
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& monitor : matching) {
      // A handler may remove a monitor that is still to come in this dispatch.
      if (m.removalCount.load(std::memory_order_acquire) != removals) {
        std::lock_guard lock(m.mutex);
        const bool present =
            std::any_of(m.list.begin(), m.list.end(), [&](const detail::Monitor& e) { return e.id == monitor.id; });
        if (!present) continue;
      }
      (*monitor.handler)(event);
    }
  }
}

void failMonitorInstalls(bool global, bool local) {
  auto& m = detail::monitors();
  std::lock_guard lock(m.mutex);
  m.failGlobal = global;
  m.failLocal = local;
}

std::size_t installedMonitors() {
  auto& m = detail::monitors();
  std::lock_guard lock(m.mutex);
  return m.list.size();
}

void setMouseLocation(appkit::Point point) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.mouse = point;
}

void setApplicationActive(bool active) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.active = active;
}

void setKeyWindow(const std::shared_ptr<appkit::Window>& window) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.keyWindow = window;
}

std::uint64_t cursorSets() { return detail::appkitCursors().sets; }

void resetCurrentCursor() { detail::appkitCursors().current = appkit::Cursor::arrow(); }

std::size_t drainMainQueue() {
  auto& q = detail::mainQueue();
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> block;
    {
      std::lock_guard lock(q.mutex);
      if (q.blocks.empty()) return ran;
      block = std::move(q.blocks.front());
      q.blocks.pop_front();
    }
    block();
    ++ran;
  }
}

std::size_t mainQueueLength() {
  auto& q = detail::mainQueue();
  std::lock_guard lock(q.mutex);
  return q.blocks.size();
}

void failDisplayQueries(bool count, bool list) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.failDisplayCount = count;
  s.failDisplayList = list;
}

void recordJournal(bool on) {
  auto& j = detail::journalState();
  std::lock_guard lock(j.mutex);
  j.on = on;
  if (on) j.entries.clear();
}

std::vector<std::string> journal() {
  auto& j = detail::journalState();
  std::lock_guard lock(j.mutex);
  return j.entries;
}

std::vector<std::int64_t> windowOrder() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  std::vector<std::int64_t> numbers;
  for (const auto& e : s.order) numbers.push_back(e.number);
  return numbers;
}

// ---- event tracking queue, menus, mouse presses, window drags ----

void feedTrackingEvents(const std::vector<appkit::Event>& events) {
  auto& t = detail::tracking();
  std::lock_guard lock(t.mutex);
  t.queue.insert(t.queue.end(), events.begin(), events.end());
}

std::size_t trackingQueueLength() {
  auto& t = detail::tracking();
  std::lock_guard lock(t.mutex);
  return t.queue.size();
}

void clearTrackingEvents() {
  auto& t = detail::tracking();
  std::lock_guard lock(t.mutex);
  t.queue.clear();
}

appkit::Event mouseEventAt(int type, appkit::Point screenPoint) {
  appkit::Event event;
  event.type = type;
  const auto list = appkit::screenList();
  const double top = list->empty() ? 0 : list->front().frame.y + list->front().frame.height;
  event.quartzLocation = appkit::Point{screenPoint.x, top - screenPoint.y};
  return event;
}

void mouseDown(const std::shared_ptr<appkit::View>& view, appkit::Point screenPoint) {
  if (!view) return;
  setMouseLocation(screenPoint);
  auto event = mouseEventAt(appkit::event::leftMouseDown, screenPoint);
  if (auto window = view->window()) event.windowNumber = window->windowNumber();
  event.clickCount = 1;
  view->mouseDown(event);
}

bool dragWindow(const std::shared_ptr<appkit::Window>& window, appkit::Point grab, appkit::Point by, int steps) {
  if (!window || !window->isVisible() || !window->isMovableByWindowBackground() || steps < 1) return false;
  const auto frame = window->frame();
  if (auto content = window->contentView()) {
    // The view under the press decides; a control keeps the press for itself.
    const auto hit = content->hitTest(appkit::Point{grab.x - frame.x, grab.y - frame.y});
    if (hit && hit != content && !hit->mouseDownCanMoveWindow()) return false;
  }
  for (int i = 1; i <= steps; ++i) {
    const appkit::Point origin{frame.x + by.x * i / steps, frame.y + by.y * i / steps};
    setMouseLocation(appkit::Point{grab.x + origin.x - frame.x, grab.y + origin.y - frame.y});
    window->setFrameOrigin(origin);
  }
  return true;
}

std::optional<PopUpRecord> lastPopUpMenu() {
  auto& p = detail::popUps();
  std::lock_guard lock(p.mutex);
  return p.last;
}

std::size_t popUpMenuCount() {
  auto& p = detail::popUps();
  std::lock_guard lock(p.mutex);
  return p.count;
}

void setPopUpMenuResponder(std::function<std::shared_ptr<appkit::MenuItem>(const appkit::Menu&)> responder) {
  auto& p = detail::popUps();
  std::lock_guard lock(p.mutex);
  p.responder = std::move(responder);
}

void setModalWindowResponder(std::function<void(const std::shared_ptr<appkit::Window>&)> responder) {
  auto& m = detail::modalState();
  std::lock_guard lock(m.mutex);
  m.responder = std::move(responder);
}

}  // namespace platform::testing
