#pragma once
// What the areas of nivola-macos share: the value helpers, the window handle, the key names, the
// session check, the exported functions the registration defines, and each area's stop function
// with the environment that started it (the clean-up hook stops only what its environment
// started). Internal to the module: nothing here leaves it.
#define NAPI_VERSION 8
#include <node_api.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/appkit.h"
#include "platform/runloop.h"

namespace nivola::addon {

namespace appkit = platform::appkit;
using WindowPtr = std::shared_ptr<appkit::Window>;

// ---- values ----

inline napi_value boolean(napi_env env, bool flag) {
  napi_value result = nullptr;
  napi_get_boolean(env, flag, &result);
  return result;
}

inline void field(napi_env env, napi_value object, const char* name, bool flag) {
  napi_set_named_property(env, object, name, boolean(env, flag));
}

inline napi_value undefined(napi_env env) {
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  return result;
}

inline napi_value null(napi_env env) {
  napi_value result = nullptr;
  napi_get_null(env, &result);
  return result;
}

inline napi_value int32Value(napi_env env, std::int32_t value) {
  napi_value result = nullptr;
  napi_create_int32(env, value, &result);
  return result;
}

inline napi_value uint32Value(napi_env env, std::uint32_t value) {
  napi_value result = nullptr;
  napi_create_uint32(env, value, &result);
  return result;
}

inline napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  napi_create_double(env, value, &result);
  return result;
}

inline napi_value string(napi_env env, const std::string& text) {
  napi_value result = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

inline bool isFunction(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  return value && napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

inline bool onMainThread() { return platform::runloop::RunLoop::isMainThread(); }

// An unreferenced thread-safe function on a JavaScript callback: it never keeps the event loop
// alive. Null on failure.
napi_threadsafe_function makeThreadsafeFunction(napi_env env, napi_value callback, const char* name, size_t maxQueue,
                                                napi_threadsafe_function_call_js call);
// Calls the callback with `this` undefined and the text as its one argument.
void callWithText(napi_env env, napi_value callback, const std::string& text);
// The modifier keys of an event's flags (the same bits in AppKit's and Quartz's flags).
void modifierKeys(nivola::json::ObjectWriter& payload, std::uint64_t flags);
// Milliseconds since 1970 for an event's "timestamp".
double eventTimestamp();

// ---- geometry ----

// The top edge of the primary screen in AppKit's coordinates: flips y between AppKit's bottom-left
// origin and the top-left origin of Quartz and of the payloads.
inline double primaryTop(const std::vector<appkit::Screen>& screens) {
  const appkit::Rect primary = screens.empty() ? appkit::Rect{} : screens.front().frame;
  return primary.y + primary.height;
}

inline bool pointInRect(double x, double y, const appkit::Rect& r) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

inline constexpr const char* kFinder = "com.apple.finder";

// ---- shared by the areas ----

// The window of a native window handle; null after throwing.
WindowPtr getWindow(napi_env env, napi_value value);
// The keyboard event code name of a virtual key code; empty for keys without one.
std::string_view keyCode(std::int64_t code);
// On the main thread, without secure input, in this user's unlocked console session.
bool isInteractiveInputSession();

// ---- the exported functions, by area ----

// Window utilities.
napi_value permissions(napi_env env, napi_callback_info info);
napi_value attachWallpaper(napi_env env, napi_callback_info info);
napi_value windowInfo(napi_env env, napi_callback_info info);
napi_value configureDesktopOverlay(napi_env env, napi_callback_info info);
napi_value configureInputStatusPanel(napi_env env, napi_callback_info info);
napi_value leftMouseDown(napi_env env, napi_callback_info info);
// Desktop-only input stream.
napi_value startDesktopInput(napi_env env, napi_callback_info info);
napi_value stopDesktopInput(napi_env env, napi_callback_info info);
napi_value inputDiagnostics(napi_env env, napi_callback_info info);
// App cursor and click notifications.
napi_value setAppCursor(napi_env env, napi_callback_info info);
napi_value restoreAppCursor(napi_env env, napi_callback_info info);
napi_value suspendAppCursor(napi_env env, napi_callback_info info);
napi_value appCursorDiagnostics(napi_env env, napi_callback_info info);
napi_value startCursorClicks(napi_env env, napi_callback_info info);
napi_value stopCursorClicks(napi_env env, napi_callback_info info);
// Pet keyboard.
napi_value startPetKeyboard(napi_env env, napi_callback_info info);
napi_value stopPetKeyboard(napi_env env, napi_callback_info info);
napi_value isPetKeyboardRunning(napi_env env, napi_callback_info info);
napi_value isPetKeyboardSessionAvailable(napi_env env, napi_callback_info info);
napi_value readPetTypingCounter(napi_env env, napi_callback_info info);
napi_value hasPetKeyboardAccess(napi_env env, napi_callback_info info);
napi_value requestPetKeyboardAccess(napi_env env, napi_callback_info info);
// Desktop icon geometry.
napi_value readDesktopIconLayout(napi_env env, napi_callback_info info);
// Input sources.
napi_value selectOrvaneInput(napi_env env, napi_callback_info info);
napi_value observeInputSources(napi_env env, napi_callback_info info);
napi_value refreshSystemInputRegistration(napi_env env, napi_callback_info info);

// ---- stops for the clean-up hook, each with the environment that started what it stops ----
// The environments are set on the main thread and compared by the clean-up hook of whichever
// thread's environment ends (a Worker's included), hence atomic.

void clearDesiredAppCursor();
extern std::atomic<napi_env> appCursorEnvironment;
void stopInput();
extern std::atomic<napi_env> inputEnvironment;
void stopPetKeyboardInput();
extern std::atomic<napi_env> petKeyboardEnvironment;
void stopCursorClickMonitoring();
extern std::atomic<napi_env> cursorClickEnvironment;
void stopInputSourcesObserver();
extern std::atomic<napi_env> inputSourcesEnvironment;

}  // namespace nivola::addon
