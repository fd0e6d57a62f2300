#pragma once
// After a screen lock, a system sleep or a display sleep the system may leave the user on
// another keyboard layout. The wake input restore remembers whether the own input mode was in
// use and selects it again after the matching wake: within a few seconds, only while the user
// has not touched keyboard or mouse, only for the same desktop application, at most twice.
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"

namespace orvane {

// The decisions, free of any system call: every input comes in as an argument.
struct QKWakeRestorePolicy {
  enum class Event { lock = 0, sleep = 1, display = 2 };
  // Class of the current keyboard input source.
  enum class Source { none = 0, own = 1, abc = 2, other = 3 };

  static Source classify(const std::string& identifier);
  // "unlock", "sleep", "display".
  static const char* eventName(Event event);

  bool pendingLock = false;
  bool pendingSleep = false;
  bool pendingDisplay = false;
  bool displayCycle = false;
  bool restoreWanted = false;
  std::int32_t desktopPid = 0;
  std::int32_t lastOwnPid = 0;
  double lastOwnTime = -100;
  double resumeTime = -1;
  double firstCheck = -1;
  double ownSince = -1;
  std::int32_t restoreCount = 0;
  double lastRestore = -100;
  bool repairTried = false;

  bool armed() const { return resumeTime >= 0; }
  bool anyPending() const { return pendingLock || pendingSleep || pendingDisplay; }
  bool& pending(Event event);

  // Ends the restore attempt of the cycle; the pending flags and the own sighting stay.
  void disarm();
  // A lock, sleep or display sleep begins (idle: seconds since the last user input, or 0).
  void suspend(Event event, Source source, std::int32_t desktopPid, double now, double idle);
  // Its wake: clears the event's pending flag when set; once nothing is pending and a restore
  // is wanted, arms it. Returns whether it is armed.
  bool resume(Event event, double now);
  // Whether to select the own mode now.
  bool shouldRestore(double now, bool desktopReady, std::int32_t desktopPid, Source source, double idle);
  // Counts a restore performed now.
  void restored(double now);
  // What the tick learns while not armed about when the own mode was last in use.
  void observe(Source source, std::int32_t desktopPid, double now, double idle);
};

class QKWakeInputRestore {
 public:
  // ownBundlePath: the running bundle, the only one the registration repair registers.
  explicit QKWakeInputRestore(std::string ownBundlePath);
  ~QKWakeInputRestore();
  QKWakeInputRestore(const QKWakeInputRestore&) = delete;
  QKWakeInputRestore& operator=(const QKWakeInputRestore&) = delete;

  // Installs the sleep, wake and screen lock observers (macOS 27 and later).
  void observe();
  bool observing() const { return !workspaceObservers_.empty(); }

  void suspend(QKWakeRestorePolicy::Event event);
  void resume(QKWakeRestorePolicy::Event event);
  // Once per scene tick with the current input source's identifier (nothing: no source).
  void tick(const std::optional<std::string>& identifier);
  bool allowsRestore(const std::string& identifier);
  void repairMissingRegistration(const std::string& identifier);

  QKWakeRestorePolicy& policy() { return policy_; }

  // The system as the restore reads it.
  // Smallest seconds since a key-down, flags-changed, mouse-down or scroll-wheel event.
  static double idleTime();
  // The frontmost application's pid; 0 for none or the login window.
  static std::int32_t desktopAppPID();
  // Secure input off and the session on the console, logged in, ours and unlocked.
  static bool desktopReady();

 private:
  void screenChanged(const platform::notifications::Notification& notification);

  QKWakeRestorePolicy policy_;
  std::string ownBundlePath_;
  std::vector<platform::notifications::ObserverId> workspaceObservers_;
  std::vector<platform::notifications::ObserverId> lockObservers_;
};

// The current keyboard input source's identifier; nothing when there is none.
std::optional<std::string> currentInputSourceIdentifier();

}  // namespace orvane
