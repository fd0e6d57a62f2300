// nivola-macos: the desktop application's native module. Loaded into its main process; every
// exported function is called from JavaScript on the main thread. State lives in file-static globals;
// what belongs to one Node environment is marked with that environment's record.
#define NAPI_VERSION 8
#include <node_api.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/accessibility.h"
#include "platform/appkit.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/json.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/workspace.h"

namespace {

namespace appkit = platform::appkit;
using WindowPtr = std::shared_ptr<appkit::Window>;

// ---- shared helpers ----

napi_value boolean(napi_env env, bool flag) {
  napi_value result = nullptr;
  napi_get_boolean(env, flag, &result);
  return result;
}

void field(napi_env env, napi_value object, const char* name, bool flag) {
  napi_set_named_property(env, object, name, boolean(env, flag));
}

napi_value undefined(napi_env env) {
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  return result;
}

napi_value int32Value(napi_env env, std::int32_t value) {
  napi_value result = nullptr;
  napi_create_int32(env, value, &result);
  return result;
}

napi_value uint32Value(napi_env env, std::uint32_t value) {
  napi_value result = nullptr;
  napi_create_uint32(env, value, &result);
  return result;
}

std::int32_t desktopWindowLevel() {
  return platform::events::windowLevelForKey(platform::events::WindowLevelKey::desktop);
}

// The window of a native window handle: an 8-byte Buffer holding the pointer of one of the
// application's views. Returns null after throwing. The pointer is only used once the platform
// knows it as a live view, so a stale or foreign handle cannot crash the process.
WindowPtr getWindow(napi_env env, napi_value value) {
  bool isBuffer = false;
  void* data = nullptr;
  size_t length = 0;
  if (napi_is_buffer(env, value, &isBuffer) != napi_ok || !isBuffer ||
      napi_get_buffer_info(env, value, &data, &length) != napi_ok || length != 8) {
    napi_throw_type_error(env, nullptr, "Expected an Electron native window handle");
    return nullptr;
  }
  const void* pointer = nullptr;
  static_assert(sizeof(pointer) == 8);
  std::memcpy(&pointer, data, sizeof(pointer));
  std::shared_ptr<appkit::View> view = appkit::View::fromHandle(pointer);
  WindowPtr window = view ? view->window() : nullptr;
  if (!window) {
    napi_throw_error(env, nullptr, "Native view has no window");
    return nullptr;
  }
  return window;
}

// ---- window and permission utilities ----

napi_value permissions(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  napi_create_object(env, &result);
  field(env, result, "accessibility", platform::accessibility::isProcessTrusted());
  field(env, result, "inputMonitoring", platform::events::preflightListenEventAccess());
  return result;
}

constexpr std::uint64_t kWallpaperCollectionBehavior =
    appkit::collection::canJoinAllSpaces | appkit::collection::stationary | appkit::collection::ignoresCycle |
    appkit::collection::fullScreenAuxiliary;

void throwInvalidBounds(napi_env env) { napi_throw_type_error(env, nullptr, "Invalid wallpaper bounds"); }

// Bounds come in screen points with a top-left origin on the primary screen. Returns false after
// throwing.
bool readWallpaperBounds(napi_env env, napi_value bounds, appkit::Rect& rect) {
  double values[4] = {};
  const char* const keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    napi_value property = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_named_property(env, bounds, keys[i], &property) != napi_ok ||
        napi_typeof(env, property, &type) != napi_ok || type != napi_number ||
        napi_get_value_double(env, property, &values[i]) != napi_ok || !std::isfinite(values[i])) {
      // A read that threw (null bounds, a throwing getter) still reports the bounds as invalid.
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
      throwInvalidBounds(env);
      return false;
    }
  }
  if (!(values[2] > 0) || !(values[3] > 0)) {
    napi_throw_type_error(env, nullptr, "Invalid wallpaper size");
    return false;
  }
  rect = {values[0], values[1], values[2], values[3]};
  return true;
}

napi_value attachWallpaper(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc == 0 || !platform::runloop::RunLoop::isMainThread()) {
    napi_throw_error(env, nullptr, "Wallpaper attachment requires the main thread and a window");
    return undefined(env);
  }
  WindowPtr window = getWindow(env, argv[0]);
  if (!window) return undefined(env);

  bool editing = false;
  if (argc >= 2) {
    bool flag = false;
    if (napi_get_value_bool(env, argv[1], &flag) == napi_ok) editing = flag;
  }
  const std::int32_t level = editing ? appkit::normalWindowLevel : desktopWindowLevel() + 1;
  window->setLevel(level);
  window->setCollectionBehavior(kWallpaperCollectionBehavior);
  window->setHidesOnDeactivate(false);
  window->setHasShadow(false);

  if (argc >= 3) {
    appkit::Rect bounds;
    if (!readWallpaperBounds(env, argv[2], bounds)) return undefined(env);
    const auto screens = appkit::screens();
    const appkit::Rect primary = screens.empty() ? appkit::Rect{} : screens.front().frame;
    const double top = primary.y + primary.height;
    const appkit::Rect frame{bounds.x, top - bounds.y - bounds.height, bounds.width, bounds.height};
    // Only the flipped origin is computed: finite bounds far enough out overflow it.
    if (!std::isfinite(frame.y)) {
      throwInvalidBounds(env);
      return undefined(env);
    }
    window->setFrame(frame, true);
  }
  if (!editing) window->orderBack();

  napi_value result = nullptr;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "level", int32Value(env, window->level()));
  field(env, result, "editing", editing);
  return result;
}

napi_value windowInfo(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc == 0 || !platform::runloop::RunLoop::isMainThread()) {
    napi_throw_error(env, nullptr, "Window inspection requires a main-thread handle");
    return undefined(env);
  }
  WindowPtr window = getWindow(env, argv[0]);
  if (!window) return undefined(env);

  napi_value result = nullptr;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "level", int32Value(env, window->level()));
  napi_set_named_property(env, result, "desktopLevel", int32Value(env, desktopWindowLevel() + 1));
  napi_set_named_property(env, result, "collectionBehavior",
                          uint32Value(env, static_cast<std::uint32_t>(window->collectionBehavior())));
  field(env, result, "visible", window->isVisible());
  field(env, result, "ignoresMouseEvents", window->ignoresMouseEvents());
  return result;
}

napi_value configureDesktopOverlay(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 1 || !platform::runloop::RunLoop::isMainThread()) {
    napi_throw_error(env, nullptr, "Desktop overlay setup requires a main-thread window handle");
    return undefined(env);
  }
  WindowPtr window = getWindow(env, argv[0]);
  if (!window) return undefined(env);

  const std::uint64_t current = window->collectionBehavior();
  const std::uint64_t wanted = (current & ~(appkit::collection::primary | appkit::collection::auxiliary)) |
                               appkit::collection::canJoinAllApplications;
  if (wanted != current) window->setCollectionBehavior(wanted);
  window->setHidesOnDeactivate(false);
  return undefined(env);
}

constexpr const char* kPreventsActivationSelector = "_setPreventsActivation:";

napi_value configureInputStatusPanel(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 1 || !platform::runloop::RunLoop::isMainThread()) {
    napi_throw_error(env, nullptr, "Input status panel setup requires a main-thread window handle");
    return undefined(env);
  }
  WindowPtr window = getWindow(env, argv[0]);
  if (!window) return undefined(env);

  if (platform::state::osMajorVersion() < 27 || window->isVisible() ||
      !(window->styleMask() & appkit::style::nonactivatingPanel) ||
      !window->respondsToSelector(kPreventsActivationSelector)) {
    return boolean(env, false);
  }
  window->performBoolSelector(kPreventsActivationSelector, true);
  return boolean(env, true);
}

napi_value leftMouseDown(napi_env env, napi_callback_info) {
  return boolean(env, (appkit::pressedMouseButtons() & 1u) != 0);
}

// The bundle identifier of the frontmost application.
std::optional<std::string> frontmostBundleIdentifier() {
  auto app = platform::workspace::frontmostApplication();
  if (!app) return std::nullopt;
  return app->bundleIdentifier();
}

// ---- values ----

napi_value null(napi_env env) {
  napi_value result = nullptr;
  napi_get_null(env, &result);
  return result;
}

napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  napi_create_double(env, value, &result);
  return result;
}

napi_value string(napi_env env, const std::string& text) {
  napi_value result = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

bool isFunction(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  return value && napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

bool onMainThread() { return platform::runloop::RunLoop::isMainThread(); }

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
void modifierKeys(platform::json::ObjectWriter& payload, std::uint64_t flags) {
  payload.add("altKey", (flags & appkit::modifier::option) != 0)
      .add("ctrlKey", (flags & appkit::modifier::control) != 0)
      .add("metaKey", (flags & appkit::modifier::command) != 0)
      .add("shiftKey", (flags & appkit::modifier::shift) != 0);
}

// Milliseconds since 1970, to the 1/1024 ms: a binary fraction, which the object writer prints
// without the general shortest-digits search.
double eventTimestamp() { return std::round(platform::clock::wallClockMillisPrecise() * 1024) / 1024; }

// The top edge of the primary screen in AppKit's coordinates: flips y between AppKit's bottom-left
// origin and the top-left origin of Quartz and of the payloads.
double primaryTop(const std::vector<appkit::Screen>& screens) {
  const appkit::Rect primary = screens.empty() ? appkit::Rect{} : screens.front().frame;
  return primary.y + primary.height;
}

bool pointInRect(double x, double y, const appkit::Rect& r) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// The input stream asks for the owners of the windows under every event. A process keeps its
// bundle while it runs, so an application found once stands until its process (held by a pidfd,
// so a reused pid is never mistaken for it) has ended; a pid without one is looked up each time.
std::optional<std::string> bundleIdentifierOf(pid_t pid) {
  static std::mutex mutex;
  static std::unordered_map<pid_t, platform::workspace::RunningApplication> known;
  constexpr std::size_t kKnownCap = 256;
  std::lock_guard lock(mutex);
  if (const auto it = known.find(pid); it != known.end()) {
    if (!it->second.isTerminated()) return it->second.bundleIdentifier();
    known.erase(it);
  }
  auto app = platform::workspace::RunningApplication::withProcessIdentifier(pid);
  if (!app) return std::nullopt;
  std::optional<std::string> bundle = app->bundleIdentifier();
  if (known.size() >= kKnownCap) std::erase_if(known, [](const auto& entry) { return entry.second.isTerminated(); });
  if (known.size() < kKnownCap) known.emplace(pid, std::move(*app));
  return bundle;
}

constexpr const char* kFinder = "com.apple.finder";

// ---- key names ----

// Virtual key codes 0 to 50.
constexpr std::array<const char*, 51> kLetters = {
    "KeyA",   "KeyS",   "KeyD",   "KeyF",         "KeyH",   "KeyG",      "KeyZ",        "KeyX",   "KeyC",
    "KeyV",   "",       "KeyB",   "KeyQ",         "KeyW",   "KeyE",      "KeyR",        "KeyY",   "KeyT",
    "Digit1", "Digit2", "Digit3", "Digit4",       "Digit6", "Digit5",    "Equal",       "Digit9", "Digit7",
    "Minus",  "Digit8", "Digit0", "BracketRight", "KeyO",   "KeyU",      "BracketLeft", "KeyI",   "KeyP",
    "Enter",  "KeyL",   "KeyJ",   "Quote",        "KeyK",   "Semicolon", "Backslash",   "Comma",  "Slash",
    "KeyN",   "KeyM",   "Period", "Tab",          "Space",  "Backquote"};

// The keyboard event code name of a virtual key code; empty for keys without one (modifiers among
// them).
std::string_view keyCode(std::int64_t code) {
  if (code >= 0 && code < static_cast<std::int64_t>(kLetters.size())) return kLetters[static_cast<size_t>(code)];
  switch (code) {
    case 51: return "Backspace";
    case 53: return "Escape";
    case 64: return "F17";
    case 65: return "NumpadDecimal";
    case 67: return "NumpadMultiply";
    case 69: return "NumpadAdd";
    case 71: return "NumLock";
    case 75: return "NumpadDivide";
    case 76: return "NumpadEnter";
    case 78: return "NumpadSubtract";
    case 79: return "F18";
    case 80: return "F19";
    case 81: return "NumpadEqual";
    case 82: return "Numpad0";
    case 83: return "Numpad1";
    case 84: return "Numpad2";
    case 85: return "Numpad3";
    case 86: return "Numpad4";
    case 87: return "Numpad5";
    case 88: return "Numpad6";
    case 89: return "Numpad7";
    case 90: return "F20";
    case 91: return "Numpad8";
    case 92: return "Numpad9";
    case 96: return "F5";
    case 97: return "F6";
    case 98: return "F7";
    case 99: return "F3";
    case 100: return "F8";
    case 101: return "F9";
    case 103: return "F11";
    case 105: return "F13";
    case 106: return "F16";
    case 107: return "F14";
    case 109: return "F10";
    case 111: return "F12";
    case 113: return "F15";
    case 114: return "Insert";
    case 115: return "Home";
    case 116: return "PageUp";
    case 117: return "Delete";
    case 118: return "F4";
    case 119: return "End";
    case 120: return "F2";
    case 121: return "PageDown";
    case 122: return "F1";
    case 123: return "ArrowLeft";
    case 124: return "ArrowRight";
    case 125: return "ArrowDown";
    case 126: return "ArrowUp";
    default: return "";
  }
}

// ---- desktop-only input stream ----

struct InputStats {
  std::uint64_t seen = 0;
  std::uint64_t downs = 0;
  std::uint64_t accepted = 0;
  std::uint64_t acceptedDowns = 0;
  std::uint64_t queued = 0;
  std::uint64_t outside = 0;
  std::uint64_t covered = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t targetKnown = 0;
  std::uint64_t targetDesktop = 0;
  std::uint64_t targetBlocked = 0;
  std::int32_t layer = 0;
  bool fullScreenBlocker = false;
  std::string blocker = "none";
};

InputStats inputStats;
appkit::MonitorId inputMonitor = 0;
napi_threadsafe_function inputCallback = nullptr;
// The environment whose callback the stream calls.
napi_env inputEnvironment = nullptr;

constexpr std::uint64_t kPointerMask = 0x64000FE;
constexpr std::uint64_t kPointerAndKeyMask = 0x6400CFE;
constexpr double kMoveInterval = 1.0 / 30.0;

const char* blockerName(pid_t owner) {
  if (owner == getpid()) return "self";
  const auto bundle = bundleIdentifierOf(owner);
  if (!bundle) return "other";
  if (*bundle == kFinder) return "finder";
  if (*bundle == "com.apple.dock") return "dock";
  if (*bundle == "com.apple.WindowManager") return "window-manager";
  if (*bundle == "com.apple.controlcenter") return "control-center";
  if (*bundle == "com.apple.systemuiserver") return "system-ui-server";
  if (*bundle == "com.openai.codex") return "codex";
  return "other";
}

// Whether a point (AppKit global coordinates) is on the bare desktop: on a screen, outside the menu
// bar and the Dock, and over Finder's desktop or no visible window at all.
bool desktopAtPoint(const appkit::Event& event, appkit::Point point, const std::vector<appkit::Screen>& screens) {
  bool onScreen = false;
  for (const auto& screen : screens) onScreen = onScreen || pointInRect(point.x, point.y, screen.visibleFrame);
  if (!onScreen) {
    ++inputStats.outside;
    return false;
  }
  const double top = primaryTop(screens);
  const double qx = point.x;
  const double qy = top - point.y;
  const auto windows = platform::events::copyOnScreenWindowList();
  if (!windows) {
    ++inputStats.unavailable;
    return false;
  }
  if (event.windowNumber > 0) {
    for (const auto& entry : *windows) {
      if (entry.number != event.windowNumber) continue;
      ++inputStats.targetKnown;
      const bool desktop = entry.layer < 0 && bundleIdentifierOf(entry.ownerPid) == kFinder;
      ++(desktop ? inputStats.targetDesktop : inputStats.targetBlocked);
      return desktop;
    }
  }
  for (const auto& entry : *windows) {
    if (entry.layer < 0 || !(entry.alpha > 0)) continue;
    if (!pointInRect(qx, qy, entry.bounds)) continue;
    const appkit::Rect primary = screens.empty() ? appkit::Rect{} : screens.front().frame;
    inputStats.fullScreenBlocker = entry.bounds.width >= primary.width && entry.bounds.height >= primary.height;
    ++inputStats.covered;
    inputStats.layer = entry.layer;
    inputStats.blocker = blockerName(entry.ownerPid);
    return false;
  }
  return true;
}

bool isPointerDown(int type) {
  return type == appkit::event::leftMouseDown || type == appkit::event::rightMouseDown ||
         type == appkit::event::otherMouseDown;
}

bool isPointerUp(int type) {
  return type == appkit::event::leftMouseUp || type == appkit::event::rightMouseUp ||
         type == appkit::event::otherMouseUp;
}

// A negated wheel delta; a zero delta stays 0 rather than becoming -0.
double negatedDelta(double delta) { return 0.0 - delta; }

// A text waiting in the stream's queue: its size and bytes in one heap block, one allocation per
// event.
struct QueuedText {
  std::size_t size;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  static QueuedText* copy(std::string_view text) {
    auto* queued = static_cast<QueuedText*>(::operator new(sizeof(QueuedText) + text.size()));
    queued->size = text.size();
    std::memcpy(queued->bytes(), text.data(), text.size());
    return queued;
  }
  static void free(QueuedText* queued) { ::operator delete(queued); }
};

// The monitor's handler. `lastMove` is the monotonic time of the last mouse move let through.
void desktopInputEvent(const appkit::Event& event, double& lastMove) {
  if (!inputCallback) return;
  const bool pointer = event.type != appkit::event::keyDown && event.type != appkit::event::keyUp;
  const bool down = isPointerDown(event.type);
  if (pointer) {
    ++inputStats.seen;
    if (down) ++inputStats.downs;
  }
  if (event.type == appkit::event::mouseMoved) {
    // Monotonic: a wall-clock step back must not hold every later move.
    const double now = platform::clock::uptimeSeconds();
    if (now - lastMove < kMoveInterval) return;
    lastMove = now;
  }
  const auto screenList = appkit::screenList();
  const auto& screens = *screenList;
  const double top = primaryTop(screens);
  const appkit::Point point = pointer && event.quartzLocation
                                  ? appkit::Point{event.quartzLocation->x, top - event.quartzLocation->y}
                                  : appkit::mouseLocation();
  if (!desktopAtPoint(event, point, screens)) return;
  if (pointer) {
    ++inputStats.accepted;
    if (down) ++inputStats.acceptedDowns;
  }

  platform::json::ObjectWriter payload;
  if (pointer) {
    const bool wheel = event.type == appkit::event::scrollWheel;
    const bool up = isPointerUp(event.type);
    const std::int64_t button = event.buttonNumber == 1 ? 2 : event.buttonNumber == 2 ? 1 : 0;
    payload.add("kind", "pointer")
        .add("type", down    ? "pointerdown"
                     : up    ? "pointerup"
                     : wheel ? "wheel"
                             : "pointermove")
        .add("x", point.x)
        .add("y", top - point.y)
        .add("button", button)
        .add("buttons", static_cast<std::int64_t>(appkit::pressedMouseButtons() & 7u))
        .add("clicks", (down || up) ? event.clickCount : std::int64_t{0})
        .add("deltaX", wheel ? negatedDelta(event.scrollingDeltaX) : 0.0)
        .add("deltaY", wheel ? negatedDelta(event.scrollingDeltaY) : 0.0);
  } else {
    if (!platform::accessibility::isProcessTrusted() || frontmostBundleIdentifier() != kFinder) return;
    const std::string_view code = keyCode(event.keyCode);
    if (code.empty()) return;
    payload.add("kind", "keyboard")
        .add("type", event.type == appkit::event::keyDown ? "keydown" : "keyup")
        .add("code", code)
        .add("repeat", event.isARepeat);
  }
  modifierKeys(payload, event.modifierFlags);
  payload.add("timestamp", eventTimestamp());
  const auto text = payload.close();
  if (!text) return;
  QueuedText* queued = QueuedText::copy(*text);
  if (napi_call_threadsafe_function(inputCallback, queued, napi_tsfn_nonblocking) != napi_ok) {
    QueuedText::free(queued);
    return;
  }
  if (pointer) ++inputStats.queued;
}

// JavaScript side of the stream. Without an environment (the function is being torn down with
// texts still queued) it only frees the text.
void deliver(napi_env env, napi_value callback, void*, void* data) {
  auto* text = static_cast<QueuedText*>(data);
  if (env && callback) {
    napi_value argument = nullptr;
    if (napi_create_string_utf8(env, text->bytes(), text->size, &argument) == napi_ok)
      napi_call_function(env, undefined(env), callback, 1, &argument, nullptr);
  }
  QueuedText::free(text);
}

void stopInput() {
  if (inputMonitor) {
    appkit::removeMonitor(inputMonitor);
    inputMonitor = 0;
  }
  if (inputCallback) {
    napi_release_threadsafe_function(inputCallback, napi_tsfn_abort);
    inputCallback = nullptr;
  }
  inputEnvironment = nullptr;
}

// The stream's globals are the main thread's: the monitor handler reads them there, unlocked.
napi_value startDesktopInput(napi_env env, napi_callback_info info) {
  if (!onMainThread()) return boolean(env, false);
  stopInput();
  inputStats = InputStats{};
  size_t argc = 2;
  napi_value argv[2] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc < 1 || !isFunction(env, argv[0])) {
    napi_throw_type_error(env, nullptr, "Expected input callback");
    return undefined(env);
  }
  bool includeKeys = false;
  if (argc >= 2) {
    bool flag = false;
    if (napi_get_value_bool(env, argv[1], &flag) == napi_ok) includeKeys = flag;
  }
  const bool keys = includeKeys && platform::accessibility::isProcessTrusted();
  inputCallback = makeThreadsafeFunction(env, argv[0], "Nivola desktop-only input", 64, deliver);
  if (!inputCallback) return boolean(env, false);
  inputEnvironment = env;
  inputMonitor =
      appkit::addGlobalMonitor(keys ? kPointerAndKeyMask : kPointerMask,
                               [lastMove = -std::numeric_limits<double>::infinity()](
                                   const appkit::Event& event) mutable { desktopInputEvent(event, lastMove); });
  if (!inputMonitor) {
    stopInput();
    return boolean(env, false);
  }
  return boolean(env, true);
}

napi_value stopDesktopInput(napi_env env, napi_callback_info) {
  if (!onMainThread()) return boolean(env, false);
  stopInput();
  return boolean(env, true);
}

napi_value inputDiagnostics(napi_env env, napi_callback_info) {
  // The counters and the blocker text belong to the main thread's event handler.
  if (!onMainThread()) return boolean(env, false);
  napi_value result = nullptr;
  napi_create_object(env, &result);
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"seen", inputStats.seen},
      {"downs", inputStats.downs},
      {"accepted", inputStats.accepted},
      {"acceptedDowns", inputStats.acceptedDowns},
      {"queued", inputStats.queued},
      {"outside", inputStats.outside},
      {"covered", inputStats.covered},
      {"unavailable", inputStats.unavailable},
      {"targetKnown", inputStats.targetKnown},
      {"targetDesktop", inputStats.targetDesktop},
      {"targetBlocked", inputStats.targetBlocked},
  };
  for (const auto& [name, value] : counters)
    napi_set_named_property(env, result, name, number(env, static_cast<double>(value)));
  field(env, result, "fullScreenBlocker", inputStats.fullScreenBlocker);
  napi_set_named_property(env, result, "blocker", string(env, inputStats.blocker));
  napi_set_named_property(env, result, "layer", int32Value(env, inputStats.layer));
  field(env, result, "monitorRegistered", inputMonitor != 0);
  return result;
}

// ---- app cursor override ----

// Cursors by key, bounded in count and in pixel cost; the least recently used go first.
class CursorCache {
 public:
  static constexpr size_t kCountLimit = 128;
  static constexpr std::uint64_t kCostLimit = 16u * 1024 * 1024;

  std::shared_ptr<appkit::Cursor> find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->cursor;
  }

  void store(const std::string& key, std::shared_ptr<appkit::Cursor> cursor, std::uint64_t cost) {
    if (auto it = index_.find(key); it != index_.end()) erase(it->second);
    order_.push_front({key, std::move(cursor), cost});
    index_[key] = order_.begin();
    cost_ += cost;
    while (order_.size() > kCountLimit || cost_ > kCostLimit) erase(std::prev(order_.end()));
  }

  void clear() {
    order_.clear();
    index_.clear();
    cost_ = 0;
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<appkit::Cursor> cursor;
    std::uint64_t cost;
  };
  void erase(std::list<Entry>::iterator it) {
    cost_ -= it->cost;
    index_.erase(it->key);
    order_.erase(it);
  }
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t cost_ = 0;
};

std::unique_ptr<CursorCache> appCursorCache;
std::shared_ptr<appkit::Cursor> appCursorDesired;
std::weak_ptr<appkit::Window> appCursorWindow;
appkit::MonitorId appCursorMonitor = 0;
std::array<double, 4> appCursorGeometry{};
bool appCursorRepairQueued = false;
std::uint64_t appCursorRepairTicket = 0;
std::uint64_t appCursorChecks = 0;
std::uint64_t appCursorSets = 0;
std::uint64_t appCursorReasserts = 0;
std::uint64_t appCursorRestores = 0;
// The environment that set the wanted cursor.
napi_env appCursorEnvironment = nullptr;

constexpr std::uint64_t kAppCursorMonitorMask = 0x80201E0;
constexpr size_t kCursorKeyBuffer = 160;
constexpr size_t kCursorKeyLimit = 158;

bool appCursorEligible(const WindowPtr& window) {
  if (!window || !appkit::applicationIsActive() || appkit::keyWindow() != window || !window->isVisible() ||
      !window->contentView()) {
    return false;
  }
  // Screen to window to content view; the content view fills the window.
  const appkit::Point mouse = appkit::mouseLocation();
  const appkit::Rect frame = window->frame();
  return pointInRect(mouse.x - frame.x, mouse.y - frame.y, appkit::Rect{0, 0, frame.width, frame.height});
}

void applyDesiredAppCursor(bool reassert) {
  if (!appCursorDesired || !appCursorEligible(appCursorWindow.lock())) return;
  ++appCursorChecks;
  if (appkit::Cursor::current() == appCursorDesired) return;
  appCursorDesired->set();
  ++appCursorSets;
  if (reassert) ++appCursorReasserts;
}

void ensureAppCursorMonitor() {
  if (appCursorMonitor) return;
  appCursorMonitor = appkit::addLocalMonitor(kAppCursorMonitorMask, [](const appkit::Event& event) {
    WindowPtr window = appCursorWindow.lock();
    if (!appCursorDesired || !window || event.windowNumber != window->windowNumber() || !appCursorEligible(window) ||
        appCursorRepairQueued) {
      return;
    }
    appCursorRepairQueued = true;
    const std::uint64_t ticket = ++appCursorRepairTicket;
    appkit::dispatchToMainQueue([ticket] {
      if (ticket != appCursorRepairTicket) return;
      appCursorRepairQueued = false;
      applyDesiredAppCursor(true);
    });
  });
}

void clearDesiredAppCursor() {
  ++appCursorRepairTicket;
  appCursorRepairQueued = false;
  if (appCursorMonitor) {
    appkit::removeMonitor(appCursorMonitor);
    appCursorMonitor = 0;
  }
  appCursorDesired.reset();
  appCursorWindow.reset();
  appCursorEnvironment = nullptr;
}

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

napi_value setAppCursor(napi_env env, napi_callback_info info) {
  size_t argc = 8;
  napi_value argv[8] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 7 || !onMainThread()) {
    napi_throw_type_error(env, nullptr, "Invalid app cursor arguments");
    return undefined(env);
  }
  WindowPtr window = getWindow(env, argv[0]);
  if (!window) return undefined(env);
  if (!appCursorEligible(window)) return boolean(env, false);

  bool isBuffer = false;
  void* data = nullptr;
  size_t length = 0;
  if (napi_is_buffer(env, argv[1], &isBuffer) != napi_ok || !isBuffer ||
      napi_get_buffer_info(env, argv[1], &data, &length) != napi_ok || length < 24 || length > 2097152) {
    napi_throw_type_error(env, nullptr, "Invalid cursor PNG");
    return undefined(env);
  }
  static constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint32_t pixelsWide = bigEndian32(bytes + 16);
  const std::uint32_t pixelsHigh = bigEndian32(bytes + 20);
  if (std::memcmp(bytes, kSignature, 8) != 0 || pixelsWide < 1 || pixelsWide > 512 || pixelsHigh < 1 ||
      pixelsHigh > 512) {
    napi_throw_type_error(env, nullptr, "Cursor pixels out of range");
    return undefined(env);
  }
  double geometry[4] = {};
  for (int i = 0; i < 4; ++i) {
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, argv[2 + i], &type) != napi_ok || type != napi_number ||
        napi_get_value_double(env, argv[2 + i], &geometry[i]) != napi_ok || !std::isfinite(geometry[i])) {
      napi_throw_type_error(env, nullptr, "Invalid cursor geometry");
      return undefined(env);
    }
  }
  const auto [width, height, hotspotX, hotspotY] = geometry;
  if (!(width >= 1 && width <= 96 && height >= 1 && height <= 96 && hotspotX >= 0 && hotspotX < width &&
        hotspotY >= 0 && hotspotY < height)) {
    napi_throw_type_error(env, nullptr, "Cursor geometry out of range");
    return undefined(env);
  }
  // Measured in full first: a key cut short to fit would name another key's cursor.
  size_t keyLength = 0;
  char key[kCursorKeyBuffer] = {};
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, argv[6], nullptr, 0, &keyLength) != napi_ok || keyLength < 1 ||
      keyLength > kCursorKeyLimit || napi_get_value_string_utf8(env, argv[6], key, sizeof key, &copied) != napi_ok ||
      copied != keyLength) {
    napi_throw_type_error(env, nullptr, "Invalid cursor cache key");
    return undefined(env);
  }
  const std::string cacheKey(key, copied);

  if (!appCursorCache) appCursorCache = std::make_unique<CursorCache>();
  std::shared_ptr<appkit::Cursor> cursor = appCursorCache->find(cacheKey);
  if (!cursor) {
    auto image = appkit::Image::fromPngData(std::vector<std::uint8_t>(bytes, bytes + length));
    if (!image) {
      napi_throw_error(env, nullptr, "Cursor image could not be decoded");
      return undefined(env);
    }
    image->setSize(width, height);
    cursor = appkit::Cursor::create(image, {hotspotX, hotspotY});
    appCursorCache->store(cacheKey, cursor, std::uint64_t{pixelsWide} * pixelsHigh * 4);
  }
  const bool reassert = cursor == appCursorDesired && appCursorWindow.lock() == window;
  appCursorDesired = cursor;
  appCursorWindow = window;
  appCursorEnvironment = env;
  ensureAppCursorMonitor();
  applyDesiredAppCursor(reassert);
  appCursorGeometry = {width, height, hotspotX, hotspotY};
  return boolean(env, true);
}

napi_value restoreAppCursor(napi_env env, napi_callback_info) {
  if (!onMainThread()) return boolean(env, false);
  clearDesiredAppCursor();
  if (appCursorCache) appCursorCache->clear();
  appkit::Cursor::arrow()->set();
  ++appCursorRestores;
  return boolean(env, true);
}

napi_value suspendAppCursor(napi_env env, napi_callback_info) {
  if (!onMainThread()) return boolean(env, false);
  clearDesiredAppCursor();
  return boolean(env, true);
}

napi_value appCursorDiagnostics(napi_env env, napi_callback_info) {
  if (!onMainThread()) return boolean(env, false);
  napi_value result = nullptr;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "sets", number(env, static_cast<double>(appCursorSets)));
  napi_set_named_property(env, result, "restores", number(env, static_cast<double>(appCursorRestores)));
  napi_set_named_property(env, result, "checks", number(env, static_cast<double>(appCursorChecks)));
  napi_set_named_property(env, result, "reasserts", number(env, static_cast<double>(appCursorReasserts)));
  field(env, result, "localMonitorRegistered", appCursorMonitor != 0);
  field(env, result, "repairQueued", appCursorRepairQueued);
  field(env, result, "desiredActive", appCursorDesired != nullptr);
  const char* const names[4] = {"width", "height", "hotspotX", "hotspotY"};
  for (int i = 0; i < 4; ++i) napi_set_named_property(env, result, names[i], number(env, appCursorGeometry[i]));
  return result;
}

// ---- click notifications ----

appkit::MonitorId cursorLocalClickMonitor = 0;
appkit::MonitorId cursorGlobalClickMonitor = 0;
napi_threadsafe_function cursorClickCallback = nullptr;
napi_env cursorClickEnvironment = nullptr;

constexpr std::uint64_t kLeftMouseDownMask = appkit::event::maskOf(appkit::event::leftMouseDown);

void cursorClick() {
  if (cursorClickCallback) napi_call_threadsafe_function(cursorClickCallback, nullptr, napi_tsfn_nonblocking);
}

void deliverClick(napi_env env, napi_value callback, void*, void*) {
  if (env && callback) napi_call_function(env, undefined(env), callback, 0, nullptr, nullptr);
}

void stopCursorClickMonitoring() {
  if (cursorLocalClickMonitor) {
    appkit::removeMonitor(cursorLocalClickMonitor);
    cursorLocalClickMonitor = 0;
  }
  if (cursorGlobalClickMonitor) {
    appkit::removeMonitor(cursorGlobalClickMonitor);
    cursorGlobalClickMonitor = 0;
  }
  if (cursorClickCallback) {
    napi_release_threadsafe_function(cursorClickCallback, napi_tsfn_abort);
    cursorClickCallback = nullptr;
  }
  cursorClickEnvironment = nullptr;
}

napi_value startCursorClicks(napi_env env, napi_callback_info info) {
  if (!onMainThread()) return boolean(env, false);
  size_t argc = 2;
  napi_value argv[2] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 1 || !isFunction(env, argv[0])) {
    napi_throw_type_error(env, nullptr, "Expected cursor click callback");
    return undefined(env);
  }
  stopCursorClickMonitoring();
  cursorClickCallback = makeThreadsafeFunction(env, argv[0], "Nivola mouse clicks", 4, deliverClick);
  if (!cursorClickCallback) return boolean(env, false);
  cursorClickEnvironment = env;
  cursorLocalClickMonitor = appkit::addLocalMonitor(kLeftMouseDownMask, [](const appkit::Event&) { cursorClick(); });
  cursorGlobalClickMonitor = appkit::addGlobalMonitor(kLeftMouseDownMask, [](const appkit::Event&) { cursorClick(); });
  if (!cursorLocalClickMonitor || !cursorGlobalClickMonitor) {
    stopCursorClickMonitoring();
    return boolean(env, false);
  }
  return boolean(env, true);
}

napi_value stopCursorClicks(napi_env env, napi_callback_info) {
  if (!onMainThread()) return boolean(env, false);
  stopCursorClickMonitoring();
  return boolean(env, true);
}

// ---- pet keyboard stream ----

struct PetKeyboardEvent {
  std::uint64_t generation;
  std::string code;
  std::uint64_t flags;
  bool down;
  bool repeat;
};

struct PetModifier {
  std::int64_t keyCode;
  const char* name;
  std::uint64_t mask;
};

// Modifier keys by their device-dependent flag bits.
constexpr PetModifier kPetModifiers[] = {
    {56, "ShiftLeft", 0x2}, {60, "ShiftRight", 0x4}, {59, "ControlLeft", 0x1}, {62, "ControlRight", 0x2000},
    {58, "AltLeft", 0x20},  {61, "AltRight", 0x40},  {55, "MetaLeft", 0x8},    {54, "MetaRight", 0x10},
};

constexpr std::int64_t kCapsLock = 57;
constexpr std::uint64_t kPetKeyboardMask = 0x1C00;

std::shared_ptr<platform::events::EventTap> petKeyboardTap;
bool petKeyboardSource = false;
napi_threadsafe_function petKeyboardCallback = nullptr;
std::atomic<std::uint64_t> petKeyboardGeneration{0};
napi_env petKeyboardEnvironment = nullptr;

bool canListenForPetKeys() {
  return platform::events::preflightListenEventAccess() || platform::accessibility::isProcessTrusted();
}

bool isTrue(const platform::json::Value& dictionary, const char* key) {
  auto it = dictionary.find(key);
  return it != dictionary.end() && it->is_boolean() && it->get<bool>();
}

bool isInteractiveInputSession() {
  if (!onMainThread() || platform::state::secureInputEnabled()) return false;
  const auto session = platform::events::copyCurrentSessionDictionary();
  if (!session || !session->is_object()) return false;
  if (!isTrue(*session, "kCGSSessionOnConsoleKey") || !isTrue(*session, "kCGSessionLoginDoneKey")) return false;
  const auto user = session->find("kCGSSessionUserIDKey");
  if (user == session->end() || platform::json::integerValue(*user) != static_cast<std::int64_t>(getuid())) {
    return false;
  }
  return !isTrue(*session, "CGSSessionScreenIsLocked");
}

void stopPetKeyboardInput() {
  ++petKeyboardGeneration;
  if (petKeyboardTap) {
    petKeyboardTap->enable(false);
    petKeyboardTap->invalidate();
  }
  if (petKeyboardTap && petKeyboardSource) petKeyboardTap->removeSourceFromMainRunLoop();
  petKeyboardSource = false;
  petKeyboardTap.reset();
  if (petKeyboardCallback) {
    napi_release_threadsafe_function(petKeyboardCallback, napi_tsfn_abort);
    petKeyboardCallback = nullptr;
  }
  petKeyboardEnvironment = nullptr;
}

void petKeyboardEvent(std::uint32_t type, const platform::events::TapEvent* event) {
  namespace tap = platform::events::tapEvent;
  if (!petKeyboardTap || !petKeyboardCallback) return;
  if (type == tap::tapDisabledByTimeout) {
    if (canListenForPetKeys() && isInteractiveInputSession()) petKeyboardTap->enable(true);
    return;
  }
  if (type == tap::tapDisabledByUserInput || !event || platform::state::secureInputEnabled()) return;
  if (type != tap::keyDown && type != tap::keyUp && type != tap::flagsChanged) return;
  const std::int64_t code = event->keyCode;
  if (code < 0 || code > 65535) return;
  bool down = type == tap::keyDown;
  const std::uint64_t flags = event->flags;
  std::string name;
  if (type == tap::flagsChanged) {
    for (const auto& modifier : kPetModifiers) {
      if (modifier.keyCode != code) continue;
      name = modifier.name;
      down = (flags & modifier.mask) != 0;
    }
  } else {
    name = code == kCapsLock ? "CapsLock" : std::string(keyCode(code));
  }
  if (name.empty()) return;
  const bool repeat = type == tap::keyDown && event->autorepeat != 0;
  auto* queued = new PetKeyboardEvent{petKeyboardGeneration.load(), std::move(name), flags, down, repeat};
  if (napi_call_threadsafe_function(petKeyboardCallback, queued, napi_tsfn_nonblocking) != napi_ok) delete queued;
}

void deliverPetKeyboard(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<PetKeyboardEvent> event(static_cast<PetKeyboardEvent*>(data));
  if (!env || !callback || event->generation != petKeyboardGeneration.load() || !petKeyboardTap ||
      !petKeyboardTap->isEnabled() || platform::state::secureInputEnabled()) {
    return;
  }
  platform::json::ObjectWriter payload;
  payload.add("type", event->down ? "keydown" : "keyup").add("code", event->code).add("repeat", event->repeat);
  modifierKeys(payload, event->flags);
  payload.add("timestamp", eventTimestamp());
  if (auto text = payload.finish()) callWithText(env, callback, *text);
}

napi_value startPetKeyboard(napi_env env, napi_callback_info info) {
  if (!onMainThread()) return boolean(env, false);
  size_t argc = 2;
  napi_value argv[2] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 1 || !isFunction(env, argv[0])) {
    napi_throw_type_error(env, nullptr, "Expected pet keyboard callback");
    return undefined(env);
  }
  stopPetKeyboardInput();
  if (!canListenForPetKeys() || !isInteractiveInputSession()) return boolean(env, false);
  petKeyboardCallback = makeThreadsafeFunction(env, argv[0], "Nivola pet keyboard events", 64, deliverPetKeyboard);
  if (!petKeyboardCallback) return boolean(env, false);
  petKeyboardEnvironment = env;
  namespace events = platform::events;
  petKeyboardTap = events::EventTap::create(events::TapLocation::session, events::TapPlacement::tailAppend,
                                            events::TapOptions::listenOnly, kPetKeyboardMask, petKeyboardEvent);
  if (petKeyboardTap) {
    petKeyboardSource = petKeyboardTap->createRunLoopSource();
    if (petKeyboardSource) petKeyboardTap->addSourceToMainRunLoop();
  }
  if (!petKeyboardTap || !petKeyboardSource || !petKeyboardTap->isEnabled()) {
    stopPetKeyboardInput();
    return boolean(env, false);
  }
  return boolean(env, true);
}

napi_value stopPetKeyboard(napi_env env, napi_callback_info) {
  if (!onMainThread()) return boolean(env, false);
  stopPetKeyboardInput();
  return boolean(env, true);
}

napi_value isPetKeyboardRunning(napi_env env, napi_callback_info) {
  return boolean(env, onMainThread() && petKeyboardTap && petKeyboardTap->isValid() && petKeyboardTap->isEnabled());
}

napi_value isPetKeyboardSessionAvailable(napi_env env, napi_callback_info) {
  return boolean(env, isInteractiveInputSession());
}

napi_value readPetTypingCounter(napi_env env, napi_callback_info) {
  if (!isInteractiveInputSession()) return null(env);
  return uint32Value(env, platform::events::hidKeyDownCounter());
}

napi_value hasPetKeyboardAccess(napi_env env, napi_callback_info) { return boolean(env, canListenForPetKeys()); }

napi_value requestPetKeyboardAccess(napi_env env, napi_callback_info) {
  return boolean(env, onMainThread() && platform::events::requestListenEventAccess());
}

// ---- desktop icon geometry ----

namespace NivolaDesktopIcons {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

enum Kind { other = 0, scrollArea = 1, group = 2, list = 3, layoutArea = 4, layoutItem = 5, image = 6 };

struct Node {
  int kind = other;
  bool hasSubrole = false;
  bool hasFrame = false;
  Rect frame;
};

struct Layout {
  bool available = false;
  std::vector<Rect> rects;
};

constexpr size_t kMaxWindows = 256;
constexpr size_t kMaxVisited = 4096;
constexpr size_t kMaxDepth = 6;
constexpr size_t kMaxRects = 512;
constexpr double kMaxIconSide = 1024;

bool validRect(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         std::fabs(r.x) <= 1'000'000 && std::fabs(r.y) <= 1'000'000 && r.width > 0 && r.width <= 100'000 &&
         r.height > 0 && r.height <= 100'000;
}

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool visibleOnScreen(const Rect& r, const std::vector<Rect>& displays) {
  return std::any_of(displays.begin(), displays.end(), [&](const Rect& d) { return intersects(r, d); });
}

bool sameRect(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) < 0.25 && std::fabs(a.y - b.y) < 0.25 && std::fabs(a.width - b.width) < 0.25 &&
         std::fabs(a.height - b.height) < 0.25;
}

// Finder's desktop icons, depth-first in the order of its Accessibility tree. Refuses the whole
// answer rather than give a partial or doubtful one.
template <typename Source>
Layout collect(Source& source, const std::vector<Rect>& displays) {
  using Element = typename Source::Element;
  struct Pending {
    Element element;
    size_t depth;
  };
  const Layout unavailable{};
  if (displays.empty()) return unavailable;
  std::vector<Element> windows;
  if (!source.windows(windows) || windows.size() > kMaxWindows) return unavailable;
  size_t visited = 0;
  bool desktopFound = false;
  std::vector<Rect> rects;
  // Entries deeper in the stack than the visits still allowed can never be reached: the walk ends
  // first, unavailable or with 512 icons. They are dropped, and remembered, so that the stack stays
  // within the visit limit instead of growing with every list read.
  bool beyondLimit = false;
  const auto trim = [&](std::vector<Pending>& stack) {
    const size_t left = kMaxVisited - std::min(visited, kMaxVisited);
    if (stack.size() <= left) return;
    stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(stack.size() - left));
    beyondLimit = true;
  };
  for (const auto& window : windows) {
    Node node;
    if (!source.current() || !source.read(window, node)) return unavailable;
    if (node.kind != scrollArea || node.hasSubrole || !node.hasFrame || !validRect(node.frame) ||
        !visibleOnScreen(node.frame, displays)) {
      continue;
    }
    desktopFound = true;
    const Rect desktop = node.frame;
    std::vector<Element> children;
    if (!source.children(window, children)) return unavailable;
    std::vector<Pending> stack;
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, 1});
    trim(stack);
    while (!stack.empty()) {
      if (!source.current()) return unavailable;
      if (++visited > kMaxVisited) return unavailable;
      Pending pending = std::move(stack.back());
      stack.pop_back();
      Node item;
      if (!source.read(pending.element, item)) return unavailable;
      if (item.kind == image) {
        if (!item.hasFrame || !validRect(item.frame)) return unavailable;
        if (item.frame.width > kMaxIconSide || item.frame.height > kMaxIconSide) continue;
        if (!intersects(item.frame, desktop) || !visibleOnScreen(item.frame, displays)) continue;
        if (std::any_of(rects.begin(), rects.end(), [&](const Rect& kept) { return sameRect(kept, item.frame); }))
          continue;
        rects.push_back(item.frame);
        if (rects.size() == kMaxRects) return Layout{true, std::move(rects)};
      } else if (item.kind != other) {
        if (pending.depth >= kMaxDepth) return unavailable;
        std::vector<Element> inner;
        if (!source.children(pending.element, inner)) return unavailable;
        for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.push_back({*it, pending.depth + 1});
        trim(stack);
      }
    }
    // What was dropped would have been visited next, past the limit.
    if (beyondLimit) return unavailable;
  }
  return Layout{desktopFound, std::move(rects)};
}

}  // namespace NivolaDesktopIcons

// Reads Finder's tree through Accessibility within a budget that starts when it is made.
class FinderDesktopIconSource {
 public:
  using Element = platform::accessibility::ElementRef;
  static constexpr double kBudget = 0.4;
  static constexpr double kMessageLimit = 0.08;
  static constexpr size_t kMaxList = 4096;

  explicit FinderDesktopIconSource(pid_t pid) : pid_(pid), deadline_(platform::clock::uptimeSeconds() + kBudget) {}

  bool current() const { return platform::clock::uptimeSeconds() < deadline_; }

  bool timeout(const Element& element) const {
    const double remaining = deadline_ - platform::clock::uptimeSeconds();
    if (!(remaining > 0)) return false;
    return platform::accessibility::setMessagingTimeout(element, std::min(remaining, kMessageLimit)) ==
           platform::accessibility::error::success;
  }

  bool elements(const Element& element, const char* attribute, std::vector<Element>& out) const {
    namespace ax = platform::accessibility;
    if (!timeout(element)) return false;
    ax::Value value;
    if (ax::copyAttributeValue(element, attribute, value) != ax::error::success) return false;
    const auto* list = std::get_if<ax::ElementList>(&value);
    if (!list || list->size() > kMaxList) return false;
    if (std::any_of(list->begin(), list->end(), [](const Element& e) { return !e; })) return false;
    out.insert(out.end(), list->begin(), list->end());
    return true;
  }

  bool windows(std::vector<Element>& out) {
    application_ = platform::accessibility::createApplication(pid_);
    return elements(application_, "AXWindows", out);
  }

  bool children(const Element& element, std::vector<Element>& out) const {
    return elements(element, "AXChildren", out);
  }

  bool read(const Element& element, NivolaDesktopIcons::Node& node) const {
    namespace ax = platform::accessibility;
    if (!timeout(element)) return false;
    std::vector<ax::Value> values;
    if (ax::copyMultipleAttributeValues(element, {"AXRole", "AXSubrole", "AXPosition", "AXSize"}, false, values) !=
            ax::error::success ||
        values.size() != 4) {
      return false;
    }
    const auto* role = std::get_if<std::string>(&values[0]);
    if (!role) return false;
    using namespace NivolaDesktopIcons;
    static const std::pair<const char*, int> kKinds[] = {
        {"AXScrollArea", scrollArea}, {"AXGroup", group},           {"AXList", list},
        {"AXLayoutArea", layoutArea}, {"AXLayoutItem", layoutItem}, {"AXImage", image}};
    node = Node{};
    for (const auto& [name, kind] : kKinds)
      if (*role == name) node.kind = kind;
    const auto* subrole = std::get_if<std::string>(&values[1]);
    node.hasSubrole = subrole && !subrole->empty();
    const auto* position = std::get_if<ax::PointValue>(&values[2]);
    const auto* size = std::get_if<ax::SizeValue>(&values[3]);
    if (position && size) {
      node.hasFrame = true;
      node.frame = {position->x, position->y, size->width, size->height};
    }
    return true;
  }

 private:
  pid_t pid_;
  double deadline_;
  Element application_;
};

struct DesktopIconRead {
  napi_async_work work = nullptr;
  napi_deferred deferred = nullptr;
  pid_t pid = 0;
  std::vector<NivolaDesktopIcons::Rect> displays;
  NivolaDesktopIcons::Layout layout;
};

napi_value desktopIconResult(napi_env env, const NivolaDesktopIcons::Layout& layout) {
  napi_value result = nullptr;
  napi_value rects = nullptr;
  napi_create_object(env, &result);
  field(env, result, "available", layout.available);
  napi_create_array_with_length(env, layout.rects.size(), &rects);
  for (size_t i = 0; i < layout.rects.size(); ++i) {
    const auto& r = layout.rects[i];
    napi_value item = nullptr;
    napi_create_object(env, &item);
    napi_set_named_property(env, item, "x", number(env, r.x));
    napi_set_named_property(env, item, "y", number(env, r.y));
    napi_set_named_property(env, item, "width", number(env, r.width));
    napi_set_named_property(env, item, "height", number(env, r.height));
    napi_set_element(env, rects, static_cast<uint32_t>(i), item);
  }
  napi_set_named_property(env, result, "rects", rects);
  return result;
}

void resolveUnavailable(napi_env env, napi_deferred deferred) {
  napi_resolve_deferred(env, deferred, desktopIconResult(env, NivolaDesktopIcons::Layout{}));
}

void executeDesktopIconRead(napi_env, void* data) {
  auto* read = static_cast<DesktopIconRead*>(data);
  if (!platform::accessibility::isProcessTrusted()) return;
  FinderDesktopIconSource source(read->pid);
  read->layout = NivolaDesktopIcons::collect(source, read->displays);
}

// Also runs while the environment is being torn down, with any status: the read and its work are
// freed in every case and the promise gets what can still be given to it.
void completeDesktopIconRead(napi_env env, napi_status status, void* data) {
  std::unique_ptr<DesktopIconRead> read(static_cast<DesktopIconRead*>(data));
  if (status != napi_ok || !platform::accessibility::isProcessTrusted()) read->layout = {};
  napi_resolve_deferred(env, read->deferred, desktopIconResult(env, read->layout));
  napi_delete_async_work(env, read->work);
}

napi_value readDesktopIconLayout(napi_env env, napi_callback_info) {
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return undefined(env);
  if (!onMainThread() || !platform::accessibility::isProcessTrusted()) {
    resolveUnavailable(env, deferred);
    return promise;
  }
  const auto finders = platform::workspace::runningApplicationsWithBundleIdentifier(kFinder);
  if (finders.empty() || finders.front().isTerminated()) {
    resolveUnavailable(env, deferred);
    return promise;
  }
  auto read = std::make_unique<DesktopIconRead>();
  read->deferred = deferred;
  read->pid = finders.front().processIdentifier();
  const auto count = appkit::activeDisplayCount();
  const auto bounds = count && *count >= 1 && *count <= 32 ? appkit::activeDisplayBounds(*count) : std::nullopt;
  if (!bounds) {
    resolveUnavailable(env, deferred);
    return promise;
  }
  for (const auto& b : *bounds) read->displays.push_back({b.x, b.y, b.width, b.height});
  napi_value name = string(env, "Nivola desktop icon geometry");
  if (napi_create_async_work(env, nullptr, name, executeDesktopIconRead, completeDesktopIconRead, read.get(),
                             &read->work) != napi_ok) {
    resolveUnavailable(env, deferred);
    return promise;
  }
  if (napi_queue_async_work(env, read->work) != napi_ok) {
    napi_delete_async_work(env, read->work);
    resolveUnavailable(env, deferred);
    return promise;
  }
  read.release();  // the work owns it until its completion
  return promise;
}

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
constexpr std::array<TearDown, 4> kEnvironmentTearDowns{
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
