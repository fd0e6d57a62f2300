#pragma once
// Test hooks of every platform area, in one place: tests include this header to put the simulated
// machine into the state they need. Production code never includes it, so no area header shows a
// hook. Each hook is implemented beside its area's code (src/<area>.cpp).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/ui.h"

namespace platform::testing {

// ---- accessibility.h ----------------------------------------------------------------------

void setProcessTrusted(bool trusted);

// ---- appkit.h -----------------------------------------------------------------------------

// Back to a fresh machine: one 1440x900 screen, no mouse button down.
// Windows and views that are still referenced stay alive but leave the window order.
void resetAppKit();
void setScreens(std::vector<appkit::Screen> screens);
void setPressedMouseButtons(std::uint64_t buttons);
// Window numbers of the visible windows, front to back.
std::vector<std::int64_t> windowOrder();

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

// ---- events.h -----------------------------------------------------------------------------

void setListenEventAccess(bool allowed);

// ---- files.h ------------------------------------------------------------------------------

// Called inside writeFileAtomic once the temporary file is written, before it is renamed.
void setAtomicWriteHook(void (*hook)(const std::string& tempPath));
// Called in moveItem/copyItem just before the final no-replace rename.
void setBeforeRenameHook(void (*hook)(const std::string& destination));
// Makes moveItem act as if source and destination were on different file systems.
void forceCrossDeviceMoves(bool on);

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
bool sendNotificationOn(int connectedFd, const std::string& name, const json::Value& object);

// ---- workspace.h --------------------------------------------------------------------------

// Records the frontmost application (nothing: none).
void setFrontmostApplication(std::optional<pid_t> pid);
// The answers of the next opens, one each, in order; later opens launch for real. Each is an
// object: {"answer": "launch" | "error" | "none" | "never" | "process", "delay": seconds,
// "domain": text, "code": number (error), "pid": number (process: answer with that process)}.
void scriptWorkspaceOpens(const std::vector<json::Value>& answers);
// Everything opened so far, oldest first: {"kind": "application" | "urls" | "url",
// "application", "urls", "arguments", "time"}.
json::Value workspaceOpenRecords();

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

}  // namespace platform::testing
