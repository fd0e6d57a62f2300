#pragma once
// Test hooks of every platform area, in one place: tests include this header to put the simulated
// machine into the state they need. Production code never includes it, so no area header shows a
// hook. Each hook is implemented beside its area's code (src/<area>.cpp).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/appkit.h"
#include "platform/events.h"
#include "platform/graphics.h"
#include "platform/log.h"
#include "platform/ui.h"

namespace platform::testing {

// ---- accessibility.h ----------------------------------------------------------------------

void setProcessTrusted(bool trusted);
// The element tree of the application with this pid: a JSON object of attributes ("AXWindows",
// "AXChildren", "AXRole", ...). Arrays of objects are element lists (other entries in them are
// not elements), "AXPosition" [x, y] is a point, "AXSize" [w, h] a size, {"error": code} makes
// the attribute fail with that code. Null removes the application. Any other object is one
// element (the value of "AXFocusedUIElement", for example); in an element, "_pid" makes it an
// element of another process and "_settable" lists the attributes that can be set. JSON booleans
// are the numbers 0 and 1.
void setAccessibilityTree(pid_t pid, const nivola::json::Value& application);
// Every message waits this long before it is answered (or until its timeout, then fails).
void setAccessibilityMessageDelay(double seconds);
// Messages sent so far.
std::uint64_t accessibilityMessages();

// ---- appkit.h -----------------------------------------------------------------------------

// Back to a fresh machine: one 1440x900 screen, no mouse button down.
// Windows and views that are still referenced stay alive but leave the window order.
void resetAppKit();
void setScreens(std::vector<appkit::Screen> screens);
void setPressedMouseButtons(std::uint64_t buttons);
// The system's appearance and its reduce-motion setting (reset: light, off).
void setSystemAppearance(appkit::Appearance appearance);
void setReduceMotion(bool reduce);
// Runs the completions of animations already finished or removed (replaced ones included); how
// many ran.
std::size_t runAnimationCompletions();
// Every running animation of every live view finishes now; then runs all waiting completions.
std::size_t completeAnimations();
// Window numbers of the visible windows, front to back.
std::vector<std::int64_t> windowOrder();
// Dispatches an event on the calling thread to the local monitors (an event of this application)
// or to the global ones (an event sent to another application) whose mask has its type; `count`
// times in a row.
void postEvent(const appkit::Event& event, bool local, std::size_t count = 1);
// The next installs of that kind fail while set.
void failMonitorInstalls(bool global, bool local);
std::size_t installedMonitors();
void setMouseLocation(appkit::Point point);
void setApplicationActive(bool active);
void setKeyWindow(const std::shared_ptr<appkit::Window>& window);
// Acts as the user of every window run modally from now on (appkit::runModalForWindow), called
// once the window shows; nullptr: the headless responder, which closes the window.
void setModalWindowResponder(std::function<void(const std::shared_ptr<appkit::Window>&)> responder);
// Cursor::set calls so far; AppKit putting its own cursor (the arrow) back.
std::uint64_t cursorSets();
void resetCurrentCursor();
// Runs the blocks queued on the main queue, including those they queue; how many ran.
std::size_t drainMainQueue();
std::size_t mainQueueLength();
void failDisplayQueries(bool count, bool list);
// While on, the platform notes each monitor removal and tap invalidation, in order:
// "monitor-removed <global|local> <mask in hex>", "tap-invalidated <mask in hex>", and of each
// distributed observer removed, "observer-removed <name>".
// Starting empties the journal.
void recordJournal(bool on);
std::vector<std::string> journal();

// ---- appkit.h: pressing buttons, dragging panels ----
// Clicks (performClick) the first shown, enabled button with this identifier in the visible
// windows, front window first, depth first in each view tree. False when there is none.
bool pressButton(const std::string& identifier);
// Events for nextTrackingEvent, after those already queued; the queue's length; emptying it.
void feedTrackingEvents(const std::vector<appkit::Event>& events);
std::size_t trackingQueueLength();
void clearTrackingEvents();
// A mouse event of that type at a point of AppKit's screen coordinates (its Quartz location set).
appkit::Event mouseEventAt(int type, appkit::Point screenPoint);
// The mouse goes to the point and the view gets mouseDown with a left-mouse-down event there.
// What follows the press comes from the tracking queue.
void mouseDown(const std::shared_ptr<appkit::View>& view, appkit::Point screenPoint);
// The user drags a window movable by its background: pressed at `grab` (screen point) and moved
// by `by` in `steps` equal steps, the mouse following; the delegate hears windowDidMove after
// each. False (nothing moves) when the window is not visible or not movable by its background,
// or the view under the press is one that keeps it (a button).
bool dragWindow(const std::shared_ptr<appkit::Window>& window, appkit::Point grab, appkit::Point by, int steps = 1);
// The last popUpMenuPositioningItem:atLocation:inView: of the process, and how many so far.
using PopUpRecord = appkit::PopUpRecord;
std::optional<PopUpRecord> lastPopUpMenu();
std::size_t popUpMenuCount();
// Chooses an item of every menu popped up from now on (null: the menu is dismissed); nullptr
// function: no choice, the default.
void setPopUpMenuResponder(std::function<std::shared_ptr<appkit::MenuItem>(const appkit::Menu&)> responder);

// ---- bundle.h -----------------------------------------------------------------------------

// Makes Bundle::main() answer with the bundle at this path (nothing: back to /proc/self/exe).
void setMainBundlePath(std::optional<std::string> path);

// ---- clock.h ------------------------------------------------------------------------------

// Pins the uptime / wall clock at a value; they then move only through advanceClock.
void setUptime(double seconds);
void setWallClockMillis(std::int64_t millis);
// Moves every pinned clock forward (uptime by seconds, wall clock by seconds * 1000).
void advanceClock(double seconds);
// Back to the real clocks.
void resetClock();
// True while the uptime is pinned.
bool uptimePinned();

// ---- code_signing.h -----------------------------------------------------------------------

// Forgets every certificate kept as an anchor of "anchor apple generic".
void forgetSigningAnchors();

// ---- events.h -----------------------------------------------------------------------------

void setListenEventAccess(bool allowed);
// Nothing: the window server does not answer.
void setWindowList(std::optional<std::vector<events::WindowInfo>> windows);
// The next EventTap::create fails / the next created tap cannot be enabled.
void failNextEventTap(bool create, bool enable);
// Delivers a keyboard event to every tap that would see it (a key down also counts in the HID
// counter, tap or not). Runs the callbacks on the calling thread.
void postTapEvent(const events::TapEvent& event);
// The system disables every enabled tap for this reason (tapEvent::tapDisabledBy...) and tells it.
void disableEventTaps(std::uint32_t reason);
// Taps not yet invalidated or destroyed.
std::size_t liveEventTaps();
// Nothing: no session. Back to the default (this user on the console, logged in, unlocked) with
// resetSessionDictionary.
void setSessionDictionary(std::optional<nivola::json::Value> dictionary);
void resetSessionDictionary();
void setHidKeyDownCounter(std::uint32_t count);
// The answer of requestListenEventAccess (granted also turns listen access on) and the number of
// requests made.
void setListenEventAccessRequestAnswer(bool granted);
std::uint64_t listenEventAccessRequests();

// ---- files.h ------------------------------------------------------------------------------

// Called inside writeFileAtomic once the temporary file is written, before it is renamed.
void setAtomicWriteHook(void (*hook)(const std::string& tempPath));
// Called in moveItem/copyItem just before the final no-replace rename (once the copy is whole;
// a move across file systems removes its source after it), with the destination's path (also when
// the move reaches it through a held folder). Also called as a NewFile is made, before its folder
// is opened, and before a folder is made, an attribute written or an icon set through a held
// folder, with the item's path.
void setBeforeRenameHook(void (*hook)(const std::string& destination));
// Called in moveItem/copyItem once the copy's content is in, before its folders get their owners
// and modes, with the path of the copy (still under its hidden name).
void setBeforeCopyModesHook(void (*hook)(const std::string& hiddenCopy));
// Called by a move across file systems right after it took an entry of the source aside to
// remove it (with the entry's path); nothing to stop.
void setAsideHook(void (*hook)(const std::string& path));
// Makes moveItem act as if source and destination were on different file systems.
void forceCrossDeviceMoves(bool on);
// Called in NewFile::write before the data goes in, with the path the file is for.
void setNewFileHook(void (*hook)(const std::string& path));
// Makes NewFile act as on a file system that has no unnamed files (its hidden-name way).
void withoutUnnamedFiles(bool on);

// ---- input_sources.h ----------------------------------------------------------------------

// Replaces the registry's sources (objects as input_sources.h describes) and the current
// source (nothing: the ABC layout).
void seedInputSources(const nivola::json::Value& sources, const std::optional<std::string>& current = std::nullopt);
// The next call of the operation ("list", "enable", "disable", "select", "register") fails with
// the status; with an id only the call for that source (register: the bundle identifier).
void failNextInputSourceCall(const std::string& operation, const std::optional<std::string>& id, int status);
// The registry's state-folder object as stored.
nivola::json::Value inputSourceRegistry();
// The system switches to the source by itself, as a selection that takes late does (no selection
// call is recorded); the change is posted when it is one.
void setCurrentInputSource(const std::string& id);
// The identifiers of the selection calls since the last seed, oldest first (the last 64).
std::vector<std::string> inputSourceSelectCalls();

// ---- log.h --------------------------------------------------------------------------------

// While capturing, messages are kept in memory (in order, from every thread) and not sent to
// syslog. Starting a capture empties the record list.
void captureLog(bool on);
std::vector<log::Record> capturedLog();

// ---- notifications.h ----------------------------------------------------------------------

// The receiving sockets currently present in the state folder.
std::vector<std::string> notificationSocketPaths();
// Sends one notification, encoded as post() does, on an already connected datagram socket
// (lets a test send after dropping to another user). Returns false when the send failed.
bool sendNotificationOn(int connectedFd, const std::string& name, const nivola::json::Value& object);

// ---- state.h ------------------------------------------------------------------------------

// How many times this process opened a file of the state folder (an area's file to read it, a
// lock or a new copy to change one) since it started.
std::uint64_t stateFileOpens();
// How many times this process polled the state folder's change watch since it started.
std::uint64_t stateWatchPolls();
// Runs `work` inside one read scope of the state folder, as an area call that reads several
// areas does: the watch is polled once, at the first read.
void withStateReadScope(const std::function<void()>& work);

// ---- workspace.h --------------------------------------------------------------------------

// Records the frontmost application (nothing: none).
void setFrontmostApplication(std::optional<pid_t> pid);
// The answers of the next opens, one each, in order; later opens launch for real. Each is an
// object: {"answer": "launch" | "error" | "none" | "never" | "process", "delay": seconds,
// "domain": text, "code": number (error), "pid": number (process: answer with that process)}.
void scriptWorkspaceOpens(const std::vector<nivola::json::Value>& answers);
// Everything opened so far, oldest first: {"kind": "application" | "urls" | "url" |
// "desktopImage", "application", "urls", "arguments", "screen", "time"}.
nivola::json::Value workspaceOpenRecords();

// The next `count` openURL calls fail as a refusing system would: nothing is recorded.
void failNextURLOpens(int count);
// The next `count` setIcon calls fail as a refusing system would.
void failNextSetIcons(int count);
// The PNG file of the custom icon set on the item at the path (standardized), or nothing.
std::optional<std::string> customIconFile(const std::string& path);

// ---- ui.h (dialogs) -----------------------------------------------------------------------

// Answers every dialog of the process from now on; nullptr: the headless responder (cancels).
// A responder may itself run the loop or call into the application (a URL arriving while a
// dialog is up).
void setDialogResponder(std::function<ui::DialogResponse(const ui::DialogRequest&)> responder);
// Every dialog shown since the last clear, in order.
std::vector<ui::DialogRequest> dialogTranscript();
void clearDialogTranscript();
// Times the application was activated for a dialog / hidden, since the last clear.
int applicationActivations();
int applicationHides();

// ---- graphics.h (text) --------------------------------------------------------------------

// How many characters of the text have no glyph in any installed font (drawn as boxes) when it
// is laid out for the style in a box of that width, as measuring and drawing lay it out. Only
// for programs that link the drawing backend.
int unknownGlyphCount(std::string_view text, const graphics::TextStyle& style, double width);

}  // namespace platform::testing
