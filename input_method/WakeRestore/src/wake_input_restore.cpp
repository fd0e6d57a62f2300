#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "input_control/install.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/input_sources.h"
#include "platform/log.h"
#include "platform/workspace.h"
#include "wake_restore/wake_restore.h"

namespace orvane {
namespace {

namespace tis = platform::input_sources;
namespace notifications = platform::notifications;
using Event = QKWakeRestorePolicy::Event;
using Source = QKWakeRestorePolicy::Source;

const platform::log::Logger& logger() {
  static const platform::log::Logger logger("com.orvane.nivola.inputmethod.Orvane", "wake");
  return logger;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

}  // namespace

std::optional<std::string> currentInputSourceIdentifier() {
  const auto current = tis::currentKeyboardInputSource();
  if (current->id.empty()) return std::nullopt;
  return current->id;
}

QKWakeInputRestore::QKWakeInputRestore(std::string ownBundlePath) : ownBundlePath_(std::move(ownBundlePath)) {}

QKWakeInputRestore::~QKWakeInputRestore() {
  for (auto id : workspaceObservers_) platform::workspace::removeWorkspaceObserver(id);
  for (auto id : lockObservers_) notifications::DistributedNotificationCenter::defaultCenter().removeObserver(id);
}

double QKWakeInputRestore::idleTime() { return platform::events::secondsSinceLastInput(); }

std::int32_t QKWakeInputRestore::desktopAppPID() {
  const auto front = platform::workspace::frontmostApplication();
  if (!front || front->bundleIdentifier() == std::optional<std::string>("com.apple.loginwindow")) return 0;
  return front->processIdentifier();
}

bool QKWakeInputRestore::desktopReady() {
  if (platform::events::isSecureEventInputEnabled()) return false;
  const auto session = platform::events::copyCurrentSessionDictionary();
  if (!session || !session->is_object()) return false;
  const auto uid = nivola::json::integerValue(session->value("kCGSSessionUserIDKey", nivola::json::Value()));
  return session->value("kCGSSessionOnConsoleKey", false) == true &&
         session->value("kCGSessionLoginDoneKey", false) == true && uid &&
         *uid == static_cast<std::int64_t>(::getuid()) && session->value("CGSSessionScreenIsLocked", false) != true;
}

void QKWakeInputRestore::observe() {
  if (observing()) return;
  namespace ws = platform::workspace;
  const std::pair<const char*, std::pair<bool, Event>> events[] = {
      {ws::NSWorkspaceWillSleepNotification, {true, Event::sleep}},
      {ws::NSWorkspaceDidWakeNotification, {false, Event::sleep}},
      {ws::NSWorkspaceScreensDidSleepNotification, {true, Event::display}},
      {ws::NSWorkspaceScreensDidWakeNotification, {false, Event::display}},
  };
  for (const auto& [name, action] : events) {
    const auto [begins, event] = action;
    workspaceObservers_.push_back(ws::addWorkspaceObserver(
        name, [this, begins, event](const notifications::Notification&) { begins ? suspend(event) : resume(event); }));
  }
  auto& center = notifications::DistributedNotificationCenter::defaultCenter();
  for (const char* name : {"com.apple.screenIsLocked", "com.apple.screenIsUnlocked"})
    lockObservers_.push_back(
        center.addObserver(name, [this](const notifications::Notification& note) { screenChanged(note); }));
}

void QKWakeInputRestore::screenChanged(const notifications::Notification& notification) {
  if (notification.name == "com.apple.screenIsLocked") {
    const auto session = platform::events::copyCurrentSessionDictionary();
    const bool locked = session && session->is_object() && session->value("CGSSessionScreenIsLocked", false) == true;
    if (locked || desktopAppPID() == 0) suspend(Event::lock);
  } else if (notification.name == "com.apple.screenIsUnlocked") {
    resume(Event::lock);
    tick(currentInputSourceIdentifier());
  }
}

void QKWakeInputRestore::suspend(Event event) {
  const auto identifier = currentInputSourceIdentifier();
  const Source source = QKWakeRestorePolicy::classify(identifier.value_or(""));
  const std::int32_t pid = desktopReady() ? desktopAppPID() : 0;
  const double idle = event == Event::display && source == Source::abc ? idleTime() : 0;
  policy_.suspend(event, source, pid, platform::clock::uptimeSeconds(), idle);
}

void QKWakeInputRestore::resume(Event event) {
  const bool armed = policy_.resume(event, platform::clock::uptimeSeconds());
  logger().notice(format("Orvane wake lifecycle: %s pending=%d", QKWakeRestorePolicy::eventName(event), armed ? 1 : 0));
}

bool QKWakeInputRestore::allowsRestore(const std::string& identifier) {
  return policy_.shouldRestore(platform::clock::uptimeSeconds(), desktopReady(), desktopAppPID(),
                               QKWakeRestorePolicy::classify(identifier), idleTime());
}

void QKWakeInputRestore::tick(const std::optional<std::string>& identifier) {
  const std::string id = identifier.value_or("");
  if (policy_.armed()) {
    if (!allowsRestore(id)) return;
    const auto registry = input_control::QKInputRegistryState();
    if (registry.value("enabled", false) == true) {
      // The own mode as the registry lists it now; nothing is cached between ticks.
      tis::Filter filter;
      filter.bundleId = input_control::QKInputBundleID;
      const auto sources = tis::list(filter, true);
      if (!sources) return;
      const auto own = std::find_if(sources->begin(), sources->end(),
                                    [](const tis::InputSource& s) { return s.id == input_control::QKInputModeID; });
      if (own == sources->end()) return;
      if (currentInputSourceIdentifier().value_or("") != id || !allowsRestore(id)) return;
      policy_.restored(platform::clock::uptimeSeconds());
      const tis::OSStatus status = tis::select(own->id);
      logger().notice(format("Orvane input source wake restore status: %d", static_cast<int>(status)));
    } else if (nivola::json::integerValue(registry.value("registeredSourceCount", nivola::json::Value(0))).value_or(0) >
               0) {
      // Registered but switched off by the user: not ours to undo.
      if (!policy_.repairTried) policy_.disarm();
    } else if (policy_.armed() && !policy_.repairTried) {
      policy_.repairTried = true;
      repairMissingRegistration(id);
    }
    return;
  }
  if (id.empty() || platform::events::isSecureEventInputEnabled()) return;
  const Source source = QKWakeRestorePolicy::classify(id);
  const std::int32_t pid = desktopAppPID();
  const double now = platform::clock::uptimeSeconds();
  const double idle = source == Source::abc ? idleTime() : 0;
  policy_.observe(source, pid, now, idle);
}

void QKWakeInputRestore::repairMissingRegistration(const std::string& identifier) {
  // Only an installation that passes validation is registered, and only when it is the running
  // bundle itself: a linked, duplicated, foreign or unsigned one is never handed to the registry.
  input_control::ValidatedTarget target;
  if (input_control::QKInputValidatedTarget(false, target)) return;
  if (ownBundlePath_.empty() || target.path != platform::files::standardizePath(ownBundlePath_)) return;
  if (currentInputSourceIdentifier().value_or("") != identifier || !allowsRestore(identifier)) return;
  if (!input_control::QKOwnInputSources().empty()) return;
  // Registered from the Info.plist as validated, never from a list renamed over it since.
  const auto result = input_control::QKRegisterValidatedInputSource(target);
  logger().notice(
      format("Orvane wake registry repair: launch=%d input=%d",
             static_cast<int>(
                 nivola::json::integerValue(result.value("launchServicesStatus", nivola::json::Value(0))).value_or(0)),
             static_cast<int>(
                 nivola::json::integerValue(result.value("textInputStatus", nivola::json::Value(0))).value_or(0))));
}

}  // namespace orvane
