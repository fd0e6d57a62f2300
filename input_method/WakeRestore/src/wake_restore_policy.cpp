#include "wake_restore/wake_restore.h"

#include "input_control/install.h"

namespace orvane {

QKWakeRestorePolicy::Source QKWakeRestorePolicy::classify(const std::string& identifier) {
  if (identifier.empty()) return Source::none;
  if (identifier == input_control::QKInputModeID) return Source::own;
  if (identifier == "com.apple.keylayout.ABC") return Source::abc;
  return Source::other;
}

const char* QKWakeRestorePolicy::eventName(Event event) {
  switch (event) {
    case Event::lock: return "unlock";
    case Event::sleep: return "sleep";
    case Event::display: return "display";
  }
  return "";
}

bool& QKWakeRestorePolicy::pending(Event event) {
  switch (event) {
    case Event::lock: return pendingLock;
    case Event::sleep: return pendingSleep;
    case Event::display: break;
  }
  return pendingDisplay;
}

void QKWakeRestorePolicy::disarm() {
  displayCycle = false;
  restoreWanted = false;
  desktopPid = 0;
  resumeTime = -1;
  firstCheck = -1;
  ownSince = -1;
  restoreCount = 0;
  lastRestore = -100;
  repairTried = false;
}

void QKWakeRestorePolicy::suspend(Event event, Source source, std::int32_t pid, double now, double idle) {
  if (pending(event)) return;
  if (anyPending()) {
    // A lock or sleep inside a display-sleep cycle makes it an ordinary cycle.
    if (event != Event::display) displayCycle = false;
    pending(event) = true;
    return;
  }
  disarm();
  const double sinceOwn = now - lastOwnTime;
  bool wanted = false;
  if (source == Source::own) {
    wanted = true;
  } else if (event == Event::display && source == Source::abc && pid > 0) {
    wanted = pid == lastOwnPid && sinceOwn < 2 && idle >= 2;
  } else if (event == Event::display && pid == 0) {
    wanted = sinceOwn < 0.9 && source == Source::abc && idle >= 2;
  } else if (event != Event::display && pid == 0) {
    wanted = sinceOwn < 0.9;
  }
  restoreWanted = wanted;
  displayCycle = event == Event::display;
  if (wanted) desktopPid = pid > 0 ? pid : sinceOwn < 0.9 ? lastOwnPid : 0;
  lastOwnPid = 0;
  lastOwnTime = -100;
  pending(event) = true;
}

bool QKWakeRestorePolicy::resume(Event event, double now) {
  bool& flag = pending(event);
  if (flag) {
    flag = false;
    if (!anyPending() && restoreWanted) resumeTime = now;
  }
  return armed();
}

bool QKWakeRestorePolicy::shouldRestore(double now, bool desktopReady, std::int32_t pid, Source source, double idle) {
  if (!armed()) return false;
  if (now - resumeTime >= 6) {
    disarm();
    return false;
  }
  if (!desktopReady || pid <= 0) return false;
  if (firstCheck < 0) firstCheck = now;
  const double elapsed = now - firstCheck;
  // Past the window, or the user acted since the first check.
  if (elapsed >= 1.5 || elapsed > idle + 0.02) {
    disarm();
    return false;
  }
  if (source == Source::own) {
    if (ownSince < 0) ownSince = now;
    if (now - ownSince >= 0.65) disarm();
    return false;
  }
  ownSince = -1;
  if (restoreCount >= 2 || now - lastRestore < 0.25) return false;
  switch (source) {
    case Source::abc: return elapsed >= 0.1 && (!displayCycle || pid == desktopPid);
    case Source::other: return elapsed >= 0.35 && !displayCycle && pid == desktopPid;
    default: return false;
  }
}

void QKWakeRestorePolicy::restored(double now) {
  ++restoreCount;
  lastRestore = now;
}

void QKWakeRestorePolicy::observe(Source source, std::int32_t pid, double now, double idle) {
  if (armed() || anyPending() || source == Source::none || pid <= 0) return;
  if (source == Source::own) {
    lastOwnTime = now;
    lastOwnPid = pid;
    return;
  }
  const double since = now - lastOwnTime;
  const bool recent = since < 0.5;
  // ABC right after the own mode in the same application, with no input: the system switched.
  const bool systemSwitch = source == Source::abc && pid == lastOwnPid && since < 2 && idle >= 2;
  if (!recent && !systemSwitch) {
    lastOwnPid = 0;
    lastOwnTime = -100;
  }
}

}  // namespace orvane
