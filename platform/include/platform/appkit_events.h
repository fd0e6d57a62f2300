#pragma once
// AppKit stand-in, events: event records, monitors, the tracking queue, the mouse (appkit.h).
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/appkit_screens.h"

namespace platform::appkit {

// Bit i set while mouse button i is down (bit 0: the primary button).
std::uint64_t pressedMouseButtons();

// NSEventType values the system code names.
namespace event {
inline constexpr int leftMouseDown = 1;
inline constexpr int leftMouseUp = 2;
inline constexpr int rightMouseDown = 3;
inline constexpr int rightMouseUp = 4;
inline constexpr int mouseMoved = 5;
inline constexpr int leftMouseDragged = 6;
inline constexpr int rightMouseDragged = 7;
inline constexpr int mouseEntered = 8;
inline constexpr int mouseExited = 9;
inline constexpr int keyDown = 10;
inline constexpr int keyUp = 11;
inline constexpr int flagsChanged = 12;
inline constexpr int cursorUpdate = 17;
inline constexpr int scrollWheel = 22;
inline constexpr int otherMouseDown = 25;
inline constexpr int otherMouseUp = 26;
inline constexpr int otherMouseDragged = 27;
// NSEventMaskFromType.
constexpr std::uint64_t maskOf(int type) { return std::uint64_t{1} << type; }
}  // namespace event

// NSEventModifierFlags bits the system code names.
namespace modifier {
inline constexpr std::uint64_t shift = 1u << 17;
inline constexpr std::uint64_t control = 1u << 18;
inline constexpr std::uint64_t option = 1u << 19;
inline constexpr std::uint64_t command = 1u << 20;
}  // namespace modifier

// One NSEvent, as a monitor sees it.
struct Event {
  int type = 0;
  std::uint64_t modifierFlags = 0;
  // The window the event belongs to (0: none).
  std::int64_t windowNumber = 0;
  std::int64_t buttonNumber = 0;
  std::int64_t clickCount = 0;
  double scrollingDeltaX = 0;
  double scrollingDeltaY = 0;
  std::uint16_t keyCode = 0;
  bool isARepeat = false;
  // The location of the Quartz event behind it (global, origin top-left of the primary screen, y
  // down); nothing when the event has no Quartz event.
  std::optional<Point> quartzLocation{};
};

// The event's location on the screen in AppKit's global coordinates (origin bottom left of the
// primary screen, y up): its Quartz location turned over, or the mouse location without one.
Point eventScreenLocation(const Event& event);

// nextEventMatchingMask:untilDate:inMode:NSEventTrackingRunLoopMode dequeue:YES — the first
// queued event whose type is in the mask, taken off the queue; others stay queued. Simulated: the
// queue holds what tests feed it and, never blocking, answers nothing at once when it holds no
// matching event (a real wait "without limit" would end the same way once the events stop).
std::optional<Event> nextTrackingEvent(std::uint64_t mask);

// An installed monitor; 0 is no monitor.
using MonitorId = std::uint64_t;
// addGlobalMonitorForEventsMatchingMask: events of the mask sent to other applications, on the
// main thread. 0 when the monitor could not be installed.
MonitorId addGlobalMonitor(std::uint64_t mask, std::function<void(const Event&)> handler);
// addLocalMonitorForEventsMatchingMask: events of the mask sent to this application, before it
// handles them; the handler passes every event on unchanged. 0 when it could not be installed.
MonitorId addLocalMonitor(std::uint64_t mask, std::function<void(const Event&)> handler);
// removeMonitor: the handler is not called again, even by an event being dispatched right now.
void removeMonitor(MonitorId monitor);

// NSEvent mouseLocation: global coordinates, origin at the bottom-left of the primary screen.
Point mouseLocation();

}  // namespace platform::appkit
