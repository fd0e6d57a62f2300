#pragma once
// Quartz event services and window-server levels (simulated in memory).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/json.h"
#include "platform/appkit.h"

namespace platform::events {

// CGPreflightListenEventAccess: whether this process may listen to input events. Off by default.
bool preflightListenEventAccess();

// Keys of CGWindowLevelForKey that the system code asks for.
enum class WindowLevelKey : int {
  base = 0,
  minimum = 1,
  desktop = 2,
  normal = 4,
};

// The window-server level for a key.
std::int32_t windowLevelForKey(WindowLevelKey key);

// ---- window list -------------------------------------------------------------------------

// One entry of CGWindowListCopyWindowInfo.
struct WindowInfo {
  std::int64_t number = 0;  // kCGWindowNumber
  std::int32_t layer = 0;   // kCGWindowLayer
  pid_t ownerPid = 0;       // kCGWindowOwnerPID
  double alpha = 1;         // kCGWindowAlpha
  appkit::Rect bounds;      // kCGWindowBounds: global, origin top-left of the primary screen, y down
};

// The on-screen windows of every application, front to back, as one list that never changes and
// that its holders share (the window server hands out a retained array); null when the window
// server does not answer.
using WindowList = std::shared_ptr<const std::vector<WindowInfo>>;
WindowList copyOnScreenWindowList();
// How often the on-screen window list has changed so far. A caller that keeps a list asks for a
// new one only when this has moved; read it before the list, so a change in between is seen next
// time.
std::uint64_t windowListChangeCount();

// ---- event taps --------------------------------------------------------------------------

// CGEventType values a tap callback sees.
namespace tapEvent {
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;
constexpr std::uint64_t maskOf(std::uint32_t type) { return std::uint64_t{1} << type; }
}  // namespace tapEvent

// The fields of a CGEvent a keyboard tap reads.
struct TapEvent {
  std::uint32_t type = 0;
  std::int64_t keyCode = 0;     // kCGKeyboardEventKeycode
  std::uint64_t flags = 0;      // CGEventGetFlags (device-dependent bits included)
  std::int64_t autorepeat = 0;  // kCGKeyboardEventAutorepeat
};

enum class TapLocation { hid, session, annotatedSession };
enum class TapPlacement { headInsert, tailAppend };
enum class TapOptions { defaultTap, listenOnly };

// The callback gets the event type and the event (null for the disabled notifications).
using TapCallback = std::function<void(std::uint32_t type, const TapEvent* event)>;

// CGEventTapCreate with its run-loop source. Taps are made, enabled and scheduled on the main
// thread; the callback runs there while the tap is valid, enabled and its source is in the main
// run loop.
class EventTap {
 public:
  // Null when the tap could not be created.
  static std::shared_ptr<EventTap> create(TapLocation location, TapPlacement placement, TapOptions options,
                                          std::uint64_t mask, TapCallback callback);
  ~EventTap();
  EventTap(const EventTap&) = delete;
  EventTap& operator=(const EventTap&) = delete;

  // CGEventTapEnable / CGEventTapIsEnabled.
  void enable(bool on);
  bool isEnabled() const;
  // CFMachPortIsValid / CFMachPortInvalidate: an invalid tap never calls back again.
  bool isValid() const;
  void invalidate();
  // CFMachPortCreateRunLoopSource (false when none was made), then adding it to or removing it
  // from the main run loop's common modes.
  bool createRunLoopSource();
  void addSourceToMainRunLoop();
  void removeSourceFromMainRunLoop();

  struct State;

 private:
  explicit EventTap(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---- session and counters ----------------------------------------------------------------

// CGSessionCopyCurrentDictionary: the keys "kCGSSessionOnConsoleKey", "kCGSessionLoginDoneKey",
// "kCGSSessionUserIDKey" and "CGSSessionScreenIsLocked" (when locked); nothing outside a session.
std::optional<nivola::json::Value> copyCurrentSessionDictionary();

// CGEventSourceCounterForEventType(kCGEventSourceStateHIDSystemState, kCGEventKeyDown): key downs
// since login, system-wide.
std::uint32_t hidKeyDownCounter();

// IOHIDRequestAccess(kIOHIDRequestTypeListenEvent): may ask the user; whether access is granted.
bool requestListenEventAccess();

// ---- console session and idle time (shared through the state folder) ----
// The session dictionary above reads these unless a test of the process set one of its own
// (platform/testing.h): area "session" with "present", "onConsole", "loginDone", "userID" (-1:
// the process's real user) and "screenLocked", so a test or platform-sim can lock the screen of
// every process at once (platform-sim set session screenLocked true).
std::optional<nivola::json::Value> consoleSessionDictionary();

// IsSecureEventInputEnabled: whether secure event input is on anywhere in the session (a password
// field has focus); kept in area "system" ("platform-sim set system secureInput true").
bool isSecureEventInputEnabled();

// CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState, type): seconds of
// uptime since the last event of the type anywhere in the session; the uptime itself when none
// came since start-up. Events are recorded in area "events" (platform-sim events input <type>).
double secondsSinceLastEventType(std::uint32_t type);
// CGEventType values of user input.
namespace inputEvent {
inline constexpr std::uint32_t leftMouseDown = 1;
inline constexpr std::uint32_t rightMouseDown = 3;
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t flagsChanged = 12;
inline constexpr std::uint32_t scrollWheel = 22;
inline constexpr std::uint32_t otherMouseDown = 25;
}  // namespace inputEvent
inline constexpr std::uint32_t kUserInputEventTypes[] = {inputEvent::keyDown,        inputEvent::flagsChanged,
                                                         inputEvent::leftMouseDown,  inputEvent::rightMouseDown,
                                                         inputEvent::otherMouseDown, inputEvent::scrollWheel};
// The smallest of secondsSinceLastEventType over kUserInputEventTypes.
double secondsSinceLastInput();
// Records an event of the type at that uptime (what the HID system does when the user acts).
void recordInputEvent(std::uint32_t type, double uptimeSeconds);

}  // namespace platform::events
