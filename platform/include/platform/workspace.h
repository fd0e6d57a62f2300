#pragma once
// The workspace (NSWorkspace / NSRunningApplication / Launch Services): running applications
// (real processes found in /proc), opening an application or files with one (the bundle's
// executable is started detached, the answer comes on another thread), opening URLs, the
// frontmost application, and Launch Services registration.
//
// Simulated and kept in the state folder (area "workspace"), so every process agrees: the
// frontmost application, the record of everything opened, the Launch Services registrations and
// the scripted answers of the next opens (platform-sim workspace ..., platform/testing.h).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/files.h"
#include "platform/notifications.h"

namespace platform::process {
class ProcessHandle;
}
namespace platform::bundle {
class Bundle;
}
namespace platform::graphics {
struct Picture;
}

namespace platform::workspace {

// A running process as the workspace shows it. It is held through a pidfd taken when it was
// found, so terminate() never reaches a process that reused its pid.
class RunningApplication {
 public:
  // Nothing when no such process is there (or it cannot be reached).
  static std::optional<RunningApplication> withProcessIdentifier(pid_t pid);

  pid_t processIdentifier() const { return pid_; }
  // From the bundle's Info.plist; nothing when it has none or the process is not in a bundle.
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  // The folder above Contents/MacOS of its executable, as found (not standardized); nothing for
  // a process outside a bundle.
  const std::optional<std::string>& bundlePath() const { return bundlePath_; }
  // Its executable as /proc reports it (links resolved).
  const std::string& executablePath() const { return executablePath_; }
  // The bundle's CFBundleName, else the executable's file name.
  const std::string& localizedName() const { return localizedName_; }

  // True once the process has ended.
  bool isTerminated() const;
  // A normal termination request (SIGTERM); false when it has already ended.
  bool terminate() const;
  // SIGKILL; false when it has already ended.
  bool forceTerminate() const;
  // Makes it the frontmost application (recorded in the state folder).
  bool activate() const;

 private:
  RunningApplication() = default;
  friend struct RunningApplicationAccess;
  pid_t pid_ = 0;
  std::optional<std::string> bundleIdentifier_;
  std::optional<std::string> bundlePath_;
  std::string executablePath_;
  std::string localizedName_;
  std::shared_ptr<const process::ProcessHandle> handle_;
};

// The applications (processes whose executable lies in a bundle's Contents/MacOS) of the
// caller's real user, as a login session sees them, in ascending pid order.
std::vector<RunningApplication> runningApplications();
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& identifier);
// The same, only those whose bundle lies exactly at the path (as found, not standardized).
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& identifier,
                                                                        const std::string& bundlePath);
// Whether the process lives on this simulated machine: its state folder (from its HOME and
// XDG_STATE_HOME, as state::directory() finds ours) is ours. Another machine's application cannot
// hear this machine's events, so it never answers an open here.
bool onThisMachine(pid_t pid);
// The simulated frontmost application: the process recorded last (activate() or a test); nothing
// when none is recorded or that process has ended.
std::optional<RunningApplication> frontmostApplication();

// ---- opening ------------------------------------------------------------------------------

struct OpenConfiguration {
  bool activates = true;
  bool addsToRecentItems = true;
  // An instance of the same bundle that already runs on this simulated machine (its state folder
  // is ours) answers instead of a new one.
  bool allowsRunningApplicationSubstitution = true;
  bool createsNewApplicationInstance = false;
  bool promptsUserIfNeeded = true;
  std::vector<std::string> arguments;
  // Added to (or replacing entries of) the caller's environment.
  std::map<std::string, std::string> environment;
  // The executable the caller checked: the bundle's executable must be this very file (not a
  // link to it), and it is that file, as checked, that starts, whatever is renamed over its path
  // meanwhile. Another file there answers kLSNoExecutableErr. Nothing: whatever the bundle names.
  std::optional<files::FileIdentity> executable;
  // With `executable`, the bytes the caller checked: the file must hold exactly these before and
  // after it starts (a write through a mapping made earlier moves none of its times).
  std::shared_ptr<const std::string> executableContent;
};

struct Error {
  std::string domain;  // "NSPOSIXErrorDomain", "NSOSStatusErrorDomain", ... (may be empty)
  std::int64_t code = 0;
};

// Error codes of the answers.
constexpr std::int64_t kLSNoExecutableErr = -10827;
constexpr std::int64_t kLSApplicationNotFoundErr = -10814;
constexpr std::int64_t kLSNotAnApplicationErr = -10811;

// Called once, on another thread, with the application or an error; never called when the
// workspace does not answer (a scripted answer).
using OpenCompletion = std::function<void(std::optional<RunningApplication>, std::optional<Error>)>;

// Starts the executable of the bundle at the path (CFBundleExecutable in Contents/MacOS),
// detached: a session of its own, standard streams on /dev/null, working folder "/", arguments
// and environment from the configuration. Returns at once. Every call is recorded (kind "application").
void openApplication(const std::string& bundlePath, const OpenConfiguration& configuration, OpenCompletion completion);
// Opens files (or URLs) with the application at the path: recorded (kind "urls"), then the
// application is opened as openApplication does, with the URLs after the configuration's
// arguments; an instance that already runs and answers instead gets them as an open-URL event
// (addOpenURLsHandler).
void openURLs(const std::vector<std::string>& urls, const std::string& applicationPath,
              const OpenConfiguration& configuration, OpenCompletion completion);
// The open-URL events of this process (kAEGetURL): URLs opened with its application while it
// runs, with the audit token of the process that opened them, taken as the event arrived
// (nothing when that process had ended); called on the main thread while its run loop runs.
notifications::ObserverId addOpenURLsHandler(
    std::function<void(const std::vector<std::string>& urls, const std::optional<code_signing::AuditToken>& sender)>
        handler);

// Opens a URL with its default application: recorded (kind "url"); true when recorded. A
// scripted failure (platform/testing.h, or the key urlFailures) answers false and records nothing.
bool openURL(const std::string& url);

// setDesktopImageURL:forScreen:options: with no options — the desktop picture of the screen at
// that index of appkit::screens(): recorded (kind "desktopImage", "urls", "screen"). Nothing,
// or the error when the system refuses it (an index with no screen, or no record made).
std::optional<Error> setDesktopImageURL(const std::string& url, std::size_t screen);

// ---- Launch Services ----------------------------------------------------------------------

// LSRegisterURL: registers the application bundle at the path (an Info.plist with a
// CFBundleIdentifier). 0, or kLSNotAnApplicationErr for anything else. Recorded in the state
// folder; `update` refreshes an earlier registration of the same path.
int registerURL(const std::string& path, bool update);
// The same for a bundle whose Info.plist was read before (bundle::Bundle::withInfo): that is
// what is registered, the file is not read again.
int registerURL(const bundle::Bundle& bundle, bool update);
// Registered bundles as {"path", "identifier"} objects.
nivola::json::Value registrations();

// URLForApplicationWithBundleIdentifier: the registered bundle with that identifier that is still
// a folder, the first registered; nothing when there is none.
std::optional<std::string> urlForApplication(const std::string& bundleIdentifier);

// ---- icons --------------------------------------------------------------------------------

// setIcon:forFile:options: the picture becomes the custom icon of the item at the path; nothing
// puts the system icon back. False when the item is not there, the caller may not write it, or
// the system refuses. The stand-in keeps the icon as a PNG in the state folder (the picture
// drawn with its longer side at 512 pixels); platform/testing.h reads it.
bool setIcon(const std::optional<graphics::Picture>& picture, const std::string& path, unsigned options = 0);
// The same for an item held through its folder: checked there, and kept under the path that
// folder has when the icon is set.
bool setIcon(const std::optional<graphics::Picture>& picture, const files::HeldItem& item, unsigned options = 0);

// ---- the workspace's notification center -------------------------------------------------

// The system's sleep, wake and screen events. They reach every process of the user as
// distributed notifications of these names (posted by the simulated system, e.g.
// `platform-sim post NSWorkspaceDidWakeNotification`).
inline constexpr const char* NSWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr const char* NSWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";
inline constexpr const char* NSWorkspaceScreensDidSleepNotification = "NSWorkspaceScreensDidSleepNotification";
inline constexpr const char* NSWorkspaceScreensDidWakeNotification = "NSWorkspaceScreensDidWakeNotification";
inline constexpr const char* NSWorkspaceSessionDidResignActiveNotification =
    "NSWorkspaceSessionDidResignActiveNotification";
inline constexpr const char* NSWorkspaceSessionDidBecomeActiveNotification =
    "NSWorkspaceSessionDidBecomeActiveNotification";
// An application hid itself (ui::hideApplication); userInfo {"pid": its process id}.
inline constexpr const char* NSWorkspaceDidHideApplicationNotification = "NSWorkspaceDidHideApplicationNotification";

// NSWorkspace.notificationCenter: observers of one of the names above, called on the main thread
// while its run loop runs. std::invalid_argument for any other name.
notifications::ObserverId addWorkspaceObserver(const std::string& name, notifications::NotificationHandler handler);
void removeWorkspaceObserver(notifications::ObserverId id);

}  // namespace platform::workspace
