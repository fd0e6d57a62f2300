// nivola-macos: the desktop application's native module. Loaded into its main process; every
// exported function is called from JavaScript on the main thread. State lives in file-static globals
// of each area; what belongs to one Node environment is marked with that environment's record.
// This unit registers the module and its clean-up hook; the areas live in the files beside it.
#include "addon.h"

#include <array>
#include <cmath>
#include <string>

#include "base/json.h"
#include "platform/clock.h"

namespace nivola::addon {

// An unreferenced thread-safe function on a JavaScript callback: it never keeps the event loop
// alive. Null on failure.
napi_threadsafe_function makeThreadsafeFunction(napi_env env, napi_value callback, const char* name, size_t maxQueue,
                                                napi_threadsafe_function_call_js call) {
  napi_value resourceName = nullptr;
  napi_threadsafe_function function = nullptr;
  if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resourceName) != napi_ok ||
      napi_create_threadsafe_function(env, callback, nullptr, resourceName, maxQueue, 1, nullptr, nullptr, nullptr,
                                      call, &function) != napi_ok) {
    return nullptr;
  }
  napi_unref_threadsafe_function(env, function);
  return function;
}

// Calls the callback with `this` undefined and the text as its one argument.
void callWithText(napi_env env, napi_value callback, const std::string& text) {
  napi_value argument = string(env, text);
  if (!argument) return;
  napi_call_function(env, undefined(env), callback, 1, &argument, nullptr);
}

// The modifier keys of an event's flags (the same bits in AppKit's and Quartz's flags).
void modifierKeys(nivola::json::ObjectWriter& payload, std::uint64_t flags) {
  payload.add("altKey", (flags & appkit::modifier::option) != 0)
      .add("ctrlKey", (flags & appkit::modifier::control) != 0)
      .add("metaKey", (flags & appkit::modifier::command) != 0)
      .add("shiftKey", (flags & appkit::modifier::shift) != 0);
}

// Milliseconds since 1970, to the 1/1024 ms: a binary fraction, which the object writer prints
// without the general shortest-digits search.
double eventTimestamp() { return std::round(platform::clock::wallClockMillisPrecise() * 1024) / 1024; }

}  // namespace nivola::addon

namespace {

using namespace nivola::addon;

// ---- environments ----

// One Node environment that loaded the module: the main thread's or a Worker's. Each stream,
// monitor and observer records the environment that started it, so that the clean-up of one
// environment stops only what that environment started, never what another one still uses.
struct Environment {
  napi_env env;
};

// What could still call into an environment that is going away stops here, in this order. Each
// stream, monitor and observer of the module adds its stop function to the list; the function
// does nothing unless the environment started it.
using TearDown = void (*)(Environment&);
constexpr std::array<TearDown, 5> kEnvironmentTearDowns{
    [](Environment& e) {
      if (appCursorEnvironment == e.env) clearDesiredAppCursor();
    },
    [](Environment& e) {
      if (inputEnvironment == e.env) stopInput();
    },
    [](Environment& e) {
      if (petKeyboardEnvironment == e.env) stopPetKeyboardInput();
    },
    [](Environment& e) {
      if (cursorClickEnvironment == e.env) stopCursorClickMonitoring();
    },
    [](Environment& e) {
      if (inputSourcesEnvironment == e.env) stopInputSourcesObserver();
    },
};

void cleanupEnvironment(void* data) {
  Environment& environment = *static_cast<Environment*>(data);
  for (TearDown stop : kEnvironmentTearDowns) stop(environment);
}

// Runs when the environment is deleted, after its clean-up hooks.
void deleteEnvironment(napi_env, void* data, void*) { delete static_cast<Environment*>(data); }

napi_property_descriptor method(const char* name, napi_callback callback) {
  return napi_property_descriptor{name, nullptr, callback, nullptr, nullptr, nullptr, napi_default, nullptr};
}

template <size_t N>
void define(napi_env env, napi_value exports, const napi_property_descriptor (&properties)[N]) {
  napi_define_properties(env, exports, N, properties);
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

// The order of the definitions is the order of the properties on the module object.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  define(env, exports, {method("appCursorDiagnostics", appCursorDiagnostics)});
  define(env, exports, {method("readDesktopIconLayout", readDesktopIconLayout)});
  define(env, exports, {method("leftMouseDown", leftMouseDown)});
  define(env, exports, {method("selectOrvaneInput", selectOrvaneInput)});
  define(env, exports, {method("observeInputSources", observeInputSources)});
  define(env, exports, {method("refreshSystemInputRegistration", refreshSystemInputRegistration)});
  define(env, exports, {method("startCursorClicks", startCursorClicks), method("stopCursorClicks", stopCursorClicks)});
  define(env, exports,
         {method("setAppCursor", setAppCursor), method("restoreAppCursor", restoreAppCursor),
          method("suspendAppCursor", suspendAppCursor)});
  define(env, exports,
         {method("startPetKeyboard", startPetKeyboard), method("stopPetKeyboard", stopPetKeyboard),
          method("isPetKeyboardRunning", isPetKeyboardRunning),
          method("isPetKeyboardSessionAvailable", isPetKeyboardSessionAvailable),
          method("readPetTypingCounter", readPetTypingCounter), method("hasPetKeyboardAccess", hasPetKeyboardAccess),
          method("requestPetKeyboardAccess", requestPetKeyboardAccess)});
  define(env, exports,
         {method("configureDesktopOverlay", configureDesktopOverlay),
          method("configureInputStatusPanel", configureInputStatusPanel)});
  define(env, exports,
         {method("permissions", permissions), method("attachWallpaper", attachWallpaper),
          method("windowInfo", windowInfo), method("startDesktopInput", startDesktopInput),
          method("stopDesktopInput", stopDesktopInput), method("inputDiagnostics", inputDiagnostics)});
  // One record and one hook per environment: Node aborts on a second hook with the same argument,
  // and replacing the instance data would delete the record an earlier hook holds.
  void* existing = nullptr;
  if (napi_get_instance_data(env, &existing) == napi_ok && existing == nullptr) {
    auto* environment = new Environment{env};
    if (napi_set_instance_data(env, environment, deleteEnvironment, nullptr) == napi_ok) {
      napi_add_env_cleanup_hook(env, cleanupEnvironment, environment);
    } else {
      delete environment;
    }
  }
  return exports;
}

}  // extern "C"
