// The desktop-only input stream: pointer events (and, with permission, Finder's keys) over the
// bare desktop, as JSON texts for a JavaScript callback.
#include "addon.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "platform/accessibility.h"
#include "platform/appkit.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/workspace.h"

namespace nivola::addon {

namespace {

// The bundle identifier of the frontmost application.
std::optional<std::string> frontmostBundleIdentifier() {
  auto app = platform::workspace::frontmostApplication();
  if (!app) return std::nullopt;
  return app->bundleIdentifier();
}

// The owners the stream tells apart; `unknown` is a pid without a running application.
enum class Owner { unknown, finder, dock, windowManager, controlCenter, systemUiServer, codex, other };

Owner ownerOfBundle(const std::optional<std::string>& bundle) {
  if (!bundle) return Owner::unknown;
  if (*bundle == kFinder) return Owner::finder;
  if (*bundle == "com.apple.dock") return Owner::dock;
  if (*bundle == "com.apple.WindowManager") return Owner::windowManager;
  if (*bundle == "com.apple.controlcenter") return Owner::controlCenter;
  if (*bundle == "com.apple.systemuiserver") return Owner::systemUiServer;
  if (*bundle == "com.openai.codex") return Owner::codex;
  return Owner::other;
}

// How long an owner found running is taken as still running before its process is asked again:
// a burst of events over one window then costs one check, and an owner that ends is seen within
// a few milliseconds (its windows leave the window server's list with it anyway).
constexpr double kOwnerRecheck = 0.005;

// The input stream asks for the owners of the windows under every event. A process keeps its
// bundle while it runs, so an application found once stands until its process (held by a pidfd,
// so a reused pid is never mistaken for it) has ended; a pid without one is looked up each time.
Owner ownerOf(pid_t pid) {
  struct Known {
    Owner owner;
    double checked;  // steady-clock seconds of the last check that the process still runs
  };
  static std::mutex mutex;
  static std::unordered_map<pid_t, platform::workspace::RunningApplication> running;
  static std::unordered_map<pid_t, Known> known;
  constexpr std::size_t kKnownCap = 256;
  // The machine's own clock: the check is about real processes, whatever time a test has pinned.
  // The coarse clock is enough for a recheck every few milliseconds, and costs a fraction of the
  // precise one on every event.
  timespec coarse{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
  const double now = static_cast<double>(coarse.tv_sec) + static_cast<double>(coarse.tv_nsec) * 1e-9;
  std::lock_guard lock(mutex);
  if (const auto it = known.find(pid); it != known.end()) {
    if (now - it->second.checked < kOwnerRecheck && now >= it->second.checked) return it->second.owner;
    if (const auto app = running.find(pid); app != running.end() && !app->second.isTerminated()) {
      it->second.checked = now;
      return it->second.owner;
    }
    known.erase(it);
    running.erase(pid);
  }
  auto app = platform::workspace::RunningApplication::withProcessIdentifier(pid);
  if (!app) return Owner::unknown;
  const Owner owner = ownerOfBundle(app->bundleIdentifier());
  if (running.size() >= kKnownCap) {
    std::erase_if(running, [](const auto& entry) {
      if (!entry.second.isTerminated()) return false;
      known.erase(entry.first);
      return true;
    });
  }
  if (running.size() < kKnownCap) {
    running.emplace(pid, std::move(*app));
    known[pid] = Known{owner, now};
  }
  return owner;
}

// Virtual key codes 0 to 50.
constexpr std::array<const char*, 51> kLetters = {
    "KeyA",   "KeyS",   "KeyD",   "KeyF",         "KeyH",   "KeyG",      "KeyZ",        "KeyX",   "KeyC",
    "KeyV",   "",       "KeyB",   "KeyQ",         "KeyW",   "KeyE",      "KeyR",        "KeyY",   "KeyT",
    "Digit1", "Digit2", "Digit3", "Digit4",       "Digit6", "Digit5",    "Equal",       "Digit9", "Digit7",
    "Minus",  "Digit8", "Digit0", "BracketRight", "KeyO",   "KeyU",      "BracketLeft", "KeyI",   "KeyP",
    "Enter",  "KeyL",   "KeyJ",   "Quote",        "KeyK",   "Semicolon", "Backslash",   "Comma",  "Slash",
    "KeyN",   "KeyM",   "Period", "Tab",          "Space",  "Backquote"};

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

// The screens and the on-screen window list as the handler last read them. They change far less
// often than events come, so each is read again only after its change count has moved.
struct DesktopLists {
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::uint64_t screenChanges = kNever;
  std::shared_ptr<const std::vector<appkit::Screen>> screens;
  std::uint64_t windowChanges = kNever;
  platform::events::WindowList windows;

  const std::vector<appkit::Screen>& currentScreens() {
    if (const auto changes = appkit::screenListChangeCount(); changes != screenChanges || !screens) {
      screenChanges = changes;
      screens = appkit::screenList();
    }
    return *screens;
  }
  // Null when the window server does not answer.
  const std::vector<platform::events::WindowInfo>* currentWindows() {
    if (const auto changes = platform::events::windowListChangeCount(); changes != windowChanges) {
      windowChanges = changes;
      windows = platform::events::copyOnScreenWindowList();
    }
    return windows.get();
  }
};

DesktopLists desktopLists;

constexpr std::uint64_t kPointerMask = 0x64000FE;
constexpr std::uint64_t kPointerAndKeyMask = 0x6400CFE;
constexpr double kMoveInterval = 1.0 / 30.0;

const char* blockerName(pid_t pid) {
  if (pid == getpid()) return "self";
  switch (ownerOf(pid)) {
    case Owner::finder: return "finder";
    case Owner::dock: return "dock";
    case Owner::windowManager: return "window-manager";
    case Owner::controlCenter: return "control-center";
    case Owner::systemUiServer: return "system-ui-server";
    case Owner::codex: return "codex";
    case Owner::unknown:
    case Owner::other: return "other";
  }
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
  const auto* windows = desktopLists.currentWindows();
  if (!windows) {
    ++inputStats.unavailable;
    return false;
  }
  if (event.windowNumber > 0) {
    for (const auto& entry : *windows) {
      if (entry.number != event.windowNumber) continue;
      ++inputStats.targetKnown;
      const bool desktop = entry.layer < 0 && ownerOf(entry.ownerPid) == Owner::finder;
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

constexpr std::size_t kQueueLimit = 64;

// Texts made but not yet handed to JavaScript, back to back. One call of the thread-safe function
// takes every text queued before it runs, so a burst costs one wake-up of the JavaScript thread;
// at most 64 texts wait, as in a queue of 64 calls.
struct PendingTexts {
  std::mutex mutex;
  std::string bytes;
  std::vector<std::uint32_t> ends;  // end of each text in `bytes`
  // Which start the texts belong to: a call queued by an ended stream finds another number.
  std::atomic<std::uintptr_t> stream = 1;
  bool callQueued = false;
};

PendingTexts& pendingTexts() {
  // Never destroyed: a call may still come while the process exits.
  static auto* pending = new PendingTexts;
  return *pending;
}

// Queues one text for the callback; false when the queue is full or the stream is closing.
bool queueText(std::string_view text) {
  auto& pending = pendingTexts();
  std::lock_guard lock(pending.mutex);
  if (pending.ends.size() >= kQueueLimit) return false;
  if (!pending.callQueued) {
    if (napi_call_threadsafe_function(inputCallback, reinterpret_cast<void*>(pending.stream.load()),
                                      napi_tsfn_nonblocking) != napi_ok)
      return false;
    pending.callQueued = true;
  }
  pending.bytes.append(text);
  pending.ends.push_back(static_cast<std::uint32_t>(pending.bytes.size()));
  return true;
}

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
  const auto& screens = desktopLists.currentScreens();
  const double top = primaryTop(screens);
  const appkit::Point point = pointer && event.quartzLocation
                                  ? appkit::Point{event.quartzLocation->x, top - event.quartzLocation->y}
                                  : appkit::mouseLocation();
  if (!desktopAtPoint(event, point, screens)) return;
  if (pointer) {
    ++inputStats.accepted;
    if (down) ++inputStats.acceptedDowns;
  }

  nivola::json::ObjectWriter payload;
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
  if (!queueText(*text)) return;
  if (pointer) ++inputStats.queued;
}

// JavaScript side of the stream: each waiting text in turn, one call of the callback each. Without
// an environment (the function is being torn down) the texts are already gone with their stream.
void deliver(napi_env env, napi_value callback, void*, void* data) {
  auto& pending = pendingTexts();
  const auto stream = reinterpret_cast<std::uintptr_t>(data);
  std::string bytes;
  std::vector<std::uint32_t> ends;
  {
    std::lock_guard lock(pending.mutex);
    if (stream != pending.stream) return;
    pending.callQueued = false;
    bytes.swap(pending.bytes);
    ends.swap(pending.ends);
  }
  if (!env || !callback) return;
  const napi_value self = undefined(env);
  std::size_t next = 0;
  std::uint32_t start = 0;
  while (next < ends.size()) {
    // A callback that ended the stream ends its texts too.
    if (pending.stream.load() != stream) return;
    const std::uint32_t end = ends[next++];
    napi_value argument = nullptr;
    if (napi_create_string_utf8(env, bytes.data() + start, end - start, &argument) == napi_ok)
      napi_call_function(env, self, callback, 1, &argument, nullptr);
    start = end;
    bool thrown = false;
    // A callback that threw leaves its exception to Node, as a call of its own would; the texts
    // after it go back to the front of the queue for a call of their own.
    if (napi_is_exception_pending(env, &thrown) == napi_ok && thrown) break;
  }
  std::lock_guard lock(pending.mutex);
  if (stream != pending.stream) return;
  if (next < ends.size()) {
    std::string rest(bytes, start);
    std::vector<std::uint32_t> restEnds;
    for (std::size_t i = next; i < ends.size(); ++i) restEnds.push_back(ends[i] - start);
    for (const std::uint32_t end : pending.ends) restEnds.push_back(end + static_cast<std::uint32_t>(rest.size()));
    rest += pending.bytes;
    pending.bytes = std::move(rest);
    pending.ends = std::move(restEnds);
    if (!pending.callQueued && inputCallback &&
        napi_call_threadsafe_function(inputCallback, data, napi_tsfn_nonblocking) == napi_ok)
      pending.callQueued = true;
    return;
  }
  // The buffers go back for the next texts, so a steady stream allocates nothing.
  if (pending.bytes.empty() && pending.ends.empty()) {
    bytes.clear();
    ends.clear();
    pending.bytes.swap(bytes);
    pending.ends.swap(ends);
  }
}

}  // namespace

// The environment whose callback the stream calls.
std::atomic<napi_env> inputEnvironment = nullptr;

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

void stopInput() {
  if (inputMonitor) {
    appkit::removeMonitor(inputMonitor);
    inputMonitor = 0;
  }
  if (inputCallback) {
    // Texts not yet delivered are dropped with their stream.
    auto& pending = pendingTexts();
    {
      std::lock_guard lock(pending.mutex);
      ++pending.stream;
      pending.callQueued = false;
      pending.bytes.clear();
      pending.ends.clear();
    }
    napi_release_threadsafe_function(inputCallback, napi_tsfn_abort);
    inputCallback = nullptr;
  }
  desktopLists = DesktopLists{};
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
  inputCallback = makeThreadsafeFunction(env, argv[0], "Nivola desktop-only input", kQueueLimit, deliver);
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

}  // namespace nivola::addon
