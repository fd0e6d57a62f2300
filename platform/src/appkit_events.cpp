// Events: local and global monitors, the mouse, the tracking queue, the tear-down journal.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appkit_detail.h"
#include "journal_detail.h"
#include "platform/appkit.h"

namespace platform::detail {

Monitors& monitors() {
  static Monitors* m = new Monitors;
  return *m;
}

Journal& journalState() {
  static Journal* j = new Journal;
  return *j;
}

Tracking& tracking() {
  static Tracking* t = new Tracking;
  return *t;
}

void journal(const std::string& entry) {
  auto& j = journalState();
  std::lock_guard lock(j.mutex);
  if (j.on) j.entries.push_back(entry);
}

}  // namespace platform::detail

namespace platform::appkit {

std::uint64_t pressedMouseButtons() { return detail::appkitState().pressedButtons.load(); }

namespace {

using detail::monitors;

MonitorId addMonitor(bool global, std::uint64_t mask, std::function<void(const Event&)> handler) {
  auto& m = monitors();
  std::lock_guard lock(m.mutex);
  if (!handler || (global ? m.failGlobal : m.failLocal)) return 0;
  const MonitorId id = m.next++;
  m.list.push_back({id, global, mask, std::make_shared<std::function<void(const Event&)>>(std::move(handler))});
  return id;
}

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

MonitorId addGlobalMonitor(std::uint64_t mask, std::function<void(const Event&)> handler) {
  return addMonitor(true, mask, std::move(handler));
}

MonitorId addLocalMonitor(std::uint64_t mask, std::function<void(const Event&)> handler) {
  return addMonitor(false, mask, std::move(handler));
}

void removeMonitor(MonitorId monitor) {
  auto& m = monitors();
  std::string note;
  {
    std::lock_guard lock(m.mutex);
    for (auto it = m.list.begin(); it != m.list.end(); ++it) {
      if (it->id != monitor) continue;
      note = std::string("monitor-removed ") + (it->global ? "global " : "local ") + hex(it->mask);
      m.list.erase(it);
      m.removalCount = ++m.removals;
      break;
    }
  }
  if (!note.empty()) detail::journal(note);
}

Point mouseLocation() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  return s.mouse;
}

using detail::tracking;

Point eventScreenLocation(const Event& event) {
  if (!event.quartzLocation) return mouseLocation();
  const auto list = screenList();
  const double top = list->empty() ? 0 : list->front().frame.y + list->front().frame.height;
  return {event.quartzLocation->x, top - event.quartzLocation->y};
}

std::optional<Event> nextTrackingEvent(std::uint64_t mask) {
  auto& t = tracking();
  std::lock_guard lock(t.mutex);
  for (auto it = t.queue.begin(); it != t.queue.end(); ++it) {
    if (it->type < 0 || it->type >= 64 || !(mask & event::maskOf(it->type))) continue;
    Event taken = *it;
    t.queue.erase(it);
    return taken;
  }
  return std::nullopt;
}

}  // namespace platform::appkit
