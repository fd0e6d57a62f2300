// Input-source switching and observation: selecting the OrvaneInput input mode without fighting the
// user, hearing when the enabled input sources change, and registering the system-wide
// installation again. The input method is reached only through the text-input-source registry and
// the installation library.
#include "addon.h"

#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>

#include "input_control/install.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/input_sources.h"
#include "platform/notifications.h"
#include "platform/read_scope.h"
#include "platform/runloop.h"
#include "platform/workspace.h"

namespace nivola::addon {

namespace {

namespace input_control = orvane::input_control;
namespace tis = platform::input_sources;

// The system's Simplified Chinese pinyin mode: the source the bounce goes through.
constexpr const char* kBounceSourceID = "com.apple.inputmethod.SCIM.ITABC";
// How long a selection is given to take before it is read back.
constexpr double kSelectionWait = 0.16;

// Set while one selectOrvaneInput call runs; a JavaScript callback run inside its wait that calls
// again is refused.
bool switching = false;

struct ResetSwitching {
  ResetSwitching() { switching = true; }
  ~ResetSwitching() { switching = false; }
  ResetSwitching(const ResetSwitching&) = delete;
  ResetSwitching& operator=(const ResetSwitching&) = delete;
};

bool canSelectInputSource() { return isInteractiveInputSession(); }

std::optional<std::string> QKCurrentInputSourceID() {
  const auto current = tis::currentKeyboardInputSource();
  if (current->id.empty()) return std::nullopt;
  return current->id;
}

bool selectEnabledInputSource(const std::string& identifier) {
  const auto sources = tis::list({.id = identifier, .bundleId = std::nullopt, .selectCapable = true}, false);
  if (!sources || sources->size() != 1 || !canSelectInputSource()) return false;
  if (tis::select(identifier) != tis::noErr) return false;
  platform::runloop::RunLoop::current().runFor(kSelectionWait);
  return QKCurrentInputSourceID() == identifier;
}

// The frontmost application and the uptime when a selection attempt began.
struct Attempt {
  pid_t frontmost = 0;
  double start = 0;
};

pid_t frontmostProcessIdentifier() {
  const auto app = platform::workspace::frontmostApplication();
  return app ? app->processIdentifier() : 0;
}

// The user has not typed or clicked since the attempt began, and the same application is in front.
bool userStayedIdle(const Attempt& attempt) {
  namespace events = platform::events;
  if (attempt.frontmost < 1 || frontmostProcessIdentifier() != attempt.frontmost) return false;
  const double elapsed = platform::clock::uptimeSeconds() - attempt.start;
  return events::secondsSinceLastEventType(events::inputEvent::keyDown) >= elapsed &&
         events::secondsSinceLastEventType(events::inputEvent::leftMouseDown) >= elapsed;
}

bool registryEnabled() { return input_control::QKInputRegistrySummary().enabled(); }

bool switchToInputMode() {
  // The checks up to "is the mode current" read the system as it was when the call began; the
  // scope closes before the first selection, which waits for the system to act.
  std::optional<platform::SystemReadScope> asOfStart(std::in_place);
  if (!canSelectInputSource() || switching || !registryEnabled()) return false;
  const ResetSwitching reset;
  const auto current = QKCurrentInputSourceID();
  if (!current) return false;
  const double start = platform::clock::uptimeSeconds();
  if (*current == input_control::QKInputModeID) return true;
  asOfStart.reset();
  // Nothing has run since the start: the application in front then is the one in front now.
  const Attempt attempt{frontmostProcessIdentifier(), start};
  if (selectEnabledInputSource(input_control::QKInputModeID)) return true;

  // The mode did not take: go through another source, but only while the user leaves the machine
  // alone, and put the user's source back when even that does not help.
  if (!userStayedIdle(attempt) || QKCurrentInputSourceID() != current) return false;
  const bool startedOnBounce = *current == kBounceSourceID;
  if (!startedOnBounce && !selectEnabledInputSource(kBounceSourceID)) return false;
  if (!userStayedIdle(attempt)) return false;
  if (selectEnabledInputSource(input_control::QKInputModeID)) return true;
  if (userStayedIdle(attempt) && !startedOnBounce && QKCurrentInputSourceID() == kBounceSourceID)
    selectEnabledInputSource(*current);
  return false;
}

// ---- observer ----

napi_threadsafe_function inputSourcesChangedCallback = nullptr;
// The distributed centre's id of the observer; 0 while none is added.
platform::notifications::ObserverId inputSourcesObserver = 0;

void inputSourcesChanged(const platform::notifications::Notification&) {
  // A call still pending takes this change with it: the queue holds one.
  if (inputSourcesChangedCallback)
    napi_call_threadsafe_function(inputSourcesChangedCallback, nullptr, napi_tsfn_nonblocking);
}

void deliverInputSourcesChanged(napi_env env, napi_value callback, void*, void*) {
  if (env && callback) napi_call_function(env, undefined(env), callback, 0, nullptr, nullptr);
}

}  // namespace

std::atomic<napi_env> inputSourcesEnvironment = nullptr;

void stopInputSourcesObserver() {
  if (inputSourcesChangedCallback) {
    if (inputSourcesObserver)
      platform::notifications::DistributedNotificationCenter::defaultCenter().removeObserver(inputSourcesObserver);
    inputSourcesObserver = 0;
    napi_release_threadsafe_function(inputSourcesChangedCallback, napi_tsfn_abort);
    inputSourcesChangedCallback = nullptr;
  }
  inputSourcesEnvironment = nullptr;
}

napi_value selectOrvaneInput(napi_env env, napi_callback_info) {
  bool selected = false;
  try {
    selected = switchToInputMode();
  } catch (const std::exception&) {
    // A registry or state read that failed is a selection that did not happen.
  }
  return boolean(env, selected);
}

napi_value observeInputSources(napi_env env, napi_callback_info info) {
  if (!onMainThread()) return boolean(env, false);
  size_t argc = 2;
  napi_value argv[2] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 1 || !isFunction(env, argv[0])) {
    napi_throw_type_error(env, nullptr, "Expected input source change callback");
    return undefined(env);
  }
  stopInputSourcesObserver();
  inputSourcesChangedCallback =
      makeThreadsafeFunction(env, argv[0], "Nivola enabled input sources", 1, deliverInputSourcesChanged);
  if (!inputSourcesChangedCallback) return boolean(env, false);
  inputSourcesEnvironment = env;
  try {
    inputSourcesObserver = platform::notifications::DistributedNotificationCenter::defaultCenter().addObserver(
        tis::kTISNotifyEnabledKeyboardInputSourcesChanged, inputSourcesChanged);
  } catch (const std::exception&) {
    stopInputSourcesObserver();
    return boolean(env, false);
  }
  return boolean(env, true);
}

napi_value refreshSystemInputRegistration(napi_env env, napi_callback_info) {
  bool ok = false;
  try {
    if (isInteractiveInputSession()) {
      // Only the system-wide installation, and exactly what validation accepted: a per-user one is
      // never registered here, and a bundle renamed over the path since is never read.
      input_control::ValidatedTarget target;
      if (!input_control::QKInputValidatedTarget(false, target) && target.path == input_control::systemInstallPath()) {
        const input_control::Value result = input_control::QKRegisterValidatedInputSource(target);
        const auto found = result.find("ok");
        ok = found != result.end() && found->is_boolean() && found->get<bool>();
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  return boolean(env, ok);
}

}  // namespace nivola::addon
