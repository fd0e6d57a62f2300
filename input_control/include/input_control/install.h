#pragma once
// The input method's installation library: where OrvaneInput is installed, whether it may be
// launched, enabled or registered, its input sources in the text-input-source registry, and
// launching or reconnecting it. Every outcome is a result dictionary (JSON object) with an
// upper-case reason code; nothing here throws or prints. Called on the main thread.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "platform/input_sources.h"
#include "platform/workspace.h"

namespace orvane::input_control {

using Value = nivola::json::Value;
using Reason = std::optional<std::string>;

// ---- identity and locations ---------------------------------------------------------------

inline constexpr const char* QKInputBundleID = "com.orvane.nivola.inputmethod.Orvane";
inline constexpr const char* QKInputModeID = "com.orvane.nivola.inputmethod.Orvane.Hans";
inline constexpr const char* QKLegacyInputBundleID = "com.orvane.nivola.inputmethod";

// "Library/Input Methods/OrvaneInput.app" below the home folder.
std::string userInstallPath();
// "/Library/Input Methods/OrvaneInput.app" (below the platform's system root).
std::string systemInstallPath();
// "Library/Application Support/OrvaneInput/scene-state.json" below the home folder.
std::string heartbeatPath();

// The running applications with the bundle identifier, without the calling process: the input
// method's executable run as a command line starts no application, so it is never a running copy
// of itself (nor asked to quit by its own request).
std::vector<platform::workspace::RunningApplication> runningInputApplications(const std::string& identifier);
// The same, only those whose bundle lies exactly at the path (as the workspace reports it, not
// standardized); no other bundle is read.
std::vector<platform::workspace::RunningApplication> runningInputApplications(const std::string& identifier,
                                                                              const std::string& bundlePath);

// ---- reason codes -------------------------------------------------------------------------

namespace reason {
inline constexpr const char* kUnsafeUserContext = "UNSAFE_USER_CONTEXT";
inline constexpr const char* kMainThreadRequired = "MAIN_THREAD_REQUIRED";
inline constexpr const char* kInstallationUnreadable = "INSTALLATION_UNREADABLE";
inline constexpr const char* kNotInstalled = "NOT_INSTALLED";
inline constexpr const char* kDuplicateInstallation = "DUPLICATE_INSTALLATION";
inline constexpr const char* kSymlinkInstallation = "SYMLINK_INSTALLATION";
inline constexpr const char* kInvalidApplicationBundle = "INVALID_APPLICATION_BUNDLE";
inline constexpr const char* kLegacyIdentity = "LEGACY_IDENTITY";
inline constexpr const char* kUnexpectedIdentity = "UNEXPECTED_IDENTITY";
inline constexpr const char* kInputSourceNotEnabled = "INPUT_SOURCE_NOT_ENABLED";
inline constexpr const char* kInvalidApplicationExecutable = "INVALID_APPLICATION_EXECUTABLE";
inline constexpr const char* kHelperSignatureInvalid = "HELPER_SIGNATURE_INVALID";
inline constexpr const char* kComponentSignatureInvalid = "COMPONENT_SIGNATURE_INVALID";
inline constexpr const char* kOtherInstallationRunning = "OTHER_INSTALLATION_RUNNING";
inline constexpr const char* kAlreadyRunning = "ALREADY_RUNNING";
inline constexpr const char* kApplicationStopTimeout = "APPLICATION_STOP_TIMEOUT";
inline constexpr const char* kApplicationOpenFailed = "APPLICATION_OPEN_FAILED";
inline constexpr const char* kUnexpectedLaunchResult = "UNEXPECTED_LAUNCH_RESULT";
inline constexpr const char* kApplicationNotRunning = "APPLICATION_NOT_RUNNING";
inline constexpr const char* kLaunchRequestAccepted = "LAUNCH_REQUEST_ACCEPTED";
inline constexpr const char* kApplicationOpenTimeout = "APPLICATION_OPEN_TIMEOUT";
inline constexpr const char* kEnableRequestAccepted = "ENABLE_REQUEST_ACCEPTED";
inline constexpr const char* kInputSourceNotRegistered = "INPUT_SOURCE_NOT_REGISTERED";
inline constexpr const char* kInputSourceEnableFailed = "INPUT_SOURCE_ENABLE_FAILED";
inline constexpr const char* kInputSourceSelected = "INPUT_SOURCE_SELECTED";
}  // namespace reason

// ---- bundle facts ------------------------------------------------------------------------

// What the library reads from a bundle's Info.plist. A value of another type than text counts
// as missing.
struct BundleFacts {
  std::string identifier;                 // CFBundleIdentifier ("" when missing)
  std::optional<std::string> version;     // CFBundleVersion
  std::optional<std::string> executable;  // CFBundleExecutable when it is a plain file name
  bool executableEntry = false;           // there is a CFBundleExecutable entry at all
};
// From Info.plist data (XML or binary); a list that cannot be read gives empty facts.
BundleFacts QKInputBundleFactsFromData(std::string_view infoPlist);
BundleFacts QKInputBundleFactsFromInfo(const Value& info);
// Of the bundle folder at the path; nothing when there is no folder there.
std::optional<BundleFacts> QKInputBundleFactsAtPath(const std::string& path);

// ---- installation facts, policies, validation ---------------------------------------------

struct InstallationFacts {
  unsigned uid = 0;
  unsigned euid = 0;
  bool mainThread = false;
  bool unreadable = false;
  unsigned installCount = 0;
  bool directory = false;
  bool symlink = false;
  std::string identifier;
  bool enabled = false;
  // The dictionary form: exactly the nine keys.
  Value dictionary() const;
};

// The per-user location when an own bundle is there, else the system location when one is
// there, else the per-user location.
std::string installedPath();
// The bundle at the path has QKInputBundleID or QKLegacyInputBundleID.
bool QKOwnBundleAtPath(const std::string& path);
bool QKInputPathHasSymlink(const std::string& path);
// The facts of this moment (both locations examined without following links).
InstallationFacts QKInputInstallationFacts();
Reason QKInputInstallationPolicy(const InstallationFacts& facts);
Reason QKInputLaunchPolicy(const InstallationFacts& facts);
// Own signature and team, then the bundle's signature against the team requirement.
Reason QKInputValidateLaunchSignature(const std::string& bundlePath, std::int32_t& status);
// A launch result on failure; nothing (with the validated bundle path in `path`) otherwise.
std::optional<Value> QKInputValidatedTarget(bool requireEnabled, std::string& path);
// What validation accepted. The executable is held open as it was checked against the
// signature, with its identity as read, and the Info.plist kept as it was checked, so that what
// is started or registered afterwards is what was validated, whatever is renamed over their
// paths or written into the file meanwhile.
struct ValidatedTarget {
  std::string path;                                      // the standardized bundle path
  nivola::UniqueFd executable;                           // read-only, opened without following a link
  platform::files::FileIdentity executableIdentity;      // unchanged from before to after the read
  std::shared_ptr<const std::string> executableContent;  // the bytes checked against the signature
  std::string infoPlist;                                 // Contents/Info.plist
};
std::optional<Value> QKInputValidatedTarget(bool requireEnabled, ValidatedTarget& target);
// {"ok", "reason", "engineReady": false} with the extras copied over them.
Value QKInputLaunchResult(bool ok, const std::string& reasonCode, const Value& extras = nullptr);

// ---- registry -----------------------------------------------------------------------------

struct RegistryRecord {
  std::string bundle;
  std::string id;
  bool selectable = false;
  bool enabled = false;
  bool selected = false;
};

// The registry's sources with bundle identifier QKInputBundleID, disabled ones included.
std::vector<platform::input_sources::InputSource> sources();
std::optional<std::vector<platform::input_sources::InputSource>> QKReadOwnInputSources();
std::vector<platform::input_sources::InputSource> QKOwnInputSources();
RegistryRecord QKInputRegistryRecord(const platform::input_sources::InputSource& source);
// What the registry holds of the input method's two sources: the six-key summary's facts.
struct RegistrySummary {
  bool registered = false;
  unsigned sourceCount = 0;
  bool parentEnabled = false;
  bool modeEnabled = false;
  bool selected = false;
  bool enabled() const { return modeEnabled && parentEnabled; }
  Value toValue() const;
};
// Read from the registry, without building the JSON summary: asked on every selection call.
RegistrySummary QKInputRegistrySummary();
// The six-key registry summary.
Value QKClassifyInputSources(const std::vector<RegistryRecord>& records);
Value QKInputRegistryState();
bool selected();
// {"ok", "launchServicesStatus", "textInputStatus"}.
Value QKRegisterInputSourceAtPath(const std::string& path);
// The same for a validated bundle, from its Info.plist as validated (the file is not read
// again).
Value QKRegisterValidatedInputSource(const ValidatedTarget& target);
Reason QKInputEnableInstalled();

// ---- launch and readiness -----------------------------------------------------------------

struct LaunchInfo {
  std::string path;        // standardized bundle path ("" when the system gives none)
  std::string identifier;  // "" when none
  pid_t pid = 0;
  bool terminated = false;
};

struct LaunchError {
  std::string domain;
  std::int64_t code = 0;
};

// Shared by the waiting caller and the workspace completion; touched on the main thread only.
struct LaunchState {
  bool accepting = true;
  bool done = false;
  std::optional<Value> result;
};

using LaunchCompletion = std::function<void(std::optional<LaunchInfo>, std::optional<LaunchError>)>;
// Opens the application at the bundle path and calls the completion (on any thread) once.
using Opener = std::function<void(const std::string& bundlePath, LaunchCompletion completion)>;

// The opener of the workspace with the fixed open configuration. Given the validated target,
// the workspace starts that very file as it was read or, when another has taken its place in
// the bundle or it was written to since, nothing.
Opener workspaceOpener();
Opener workspaceOpener(const ValidatedTarget& target);
// Hands the request to the opener; the completion runs on the main thread (at once when the
// opener answers there, else posted to the main queue).
void QKInputSubmitLaunch(const std::string& bundlePath, const Opener& opener, LaunchCompletion completion);
// Turns one workspace answer into the state's result (ignored once the caller gave up or a
// result is stored).
void QKInputLaunchResultStep(LaunchState& state, const std::string& expectedPath, const std::optional<LaunchInfo>& info,
                             const std::optional<LaunchError>& error);
// Opens through the workspace, starting the executable that validation checked.
Value QKInputLaunchInstalled(bool reconnect);
// The same, opening through the given opener (tests give one that answers as they need).
Value QKInputLaunchInstalled(bool reconnect, const Opener& opener);
bool QKInputInstalledEngineReady(int pid);

}  // namespace orvane::input_control
