// Test-only Node module: drives the simulated AppKit that nivola-macos.node runs against.
// It carries no platform code of its own: it links the same shared platform object as the module,
// so every call below lands in the platform state the module sees. Never shipped.
#define NAPI_VERSION 8
#include <node_api.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/appkit.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/input_sources.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"

namespace {

namespace appkit = platform::appkit;

// What the tests hold on to, by the view pointer their handles carry.
std::map<const void*, std::shared_ptr<appkit::Window>> gWindows;
std::map<const void*, std::shared_ptr<appkit::View>> gViews;

napi_value undefinedValue(napi_env env) {
  napi_value v;
  napi_get_undefined(env, &v);
  return v;
}

napi_value number(napi_env env, double value) {
  napi_value v;
  napi_create_double(env, value, &v);
  return v;
}

napi_value boolean(napi_env env, bool value) {
  napi_value v;
  napi_get_boolean(env, value, &v);
  return v;
}

std::vector<napi_value> args(napi_env env, napi_callback_info info, size_t max) {
  std::vector<napi_value> argv(max);
  size_t argc = max;
  napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr);
  argv.resize(argc < max ? argc : max);
  return argv;
}

bool has(napi_env env, napi_value object, const char* key) {
  bool result = false;
  napi_has_named_property(env, object, key, &result);
  return result;
}

// A missing key reads as undefined, which is no number or boolean: the fallback, with one lookup
// (the input benchmark decodes an event per batch, and that decoding is no part of either side).
double getNumber(napi_env env, napi_value object, const char* key, double fallback) {
  napi_value v;
  double d = fallback;
  if (napi_get_named_property(env, object, key, &v) != napi_ok || napi_get_value_double(env, v, &d) != napi_ok)
    return fallback;
  return d;
}

bool getBool(napi_env env, napi_value object, const char* key, bool fallback) {
  napi_value v;
  bool b = fallback;
  if (napi_get_named_property(env, object, key, &v) != napi_ok || napi_get_value_bool(env, v, &b) != napi_ok)
    return fallback;
  return b;
}

appkit::Rect getRect(napi_env env, napi_value object) {
  return {getNumber(env, object, "x", 0), getNumber(env, object, "y", 0), getNumber(env, object, "width", 0),
          getNumber(env, object, "height", 0)};
}

napi_value rectValue(napi_env env, const appkit::Rect& r) {
  napi_value o;
  napi_create_object(env, &o);
  napi_set_named_property(env, o, "x", number(env, r.x));
  napi_set_named_property(env, o, "y", number(env, r.y));
  napi_set_named_property(env, o, "width", number(env, r.width));
  napi_set_named_property(env, o, "height", number(env, r.height));
  return o;
}

napi_value handleFor(napi_env env, const void* pointer) {
  napi_value buffer;
  void* data = nullptr;
  napi_create_buffer(env, 8, &data, &buffer);
  std::memcpy(data, &pointer, 8);
  return buffer;
}

const void* pointerOf(napi_env env, napi_value handle) {
  void* data = nullptr;
  size_t length = 0;
  const void* pointer = nullptr;
  if (napi_get_buffer_info(env, handle, &data, &length) == napi_ok && length == 8) std::memcpy(&pointer, data, 8);
  return pointer;
}

void cancelScheduled();
void stopCountingNotifications();

napi_value reset(napi_env env, napi_callback_info) {
  cancelScheduled();
  stopCountingNotifications();
  platform::testing::seedInputSources(nivola::json::Value::array());
  platform::state::unsetValue("events", "lastInput");
  gWindows.clear();
  gViews.clear();
  platform::testing::drainMainQueue();
  platform::testing::resetAppKit();
  platform::testing::failMonitorInstalls(false, false);
  platform::testing::failDisplayQueries(false, false);
  platform::testing::resetCurrentCursor();
  platform::testing::setWindowList(std::vector<platform::events::WindowInfo>{});
  platform::testing::failNextEventTap(false, false);
  platform::testing::resetSessionDictionary();
  platform::testing::setHidKeyDownCounter(0);
  platform::testing::setListenEventAccessRequestAnswer(false);
  platform::testing::setAccessibilityMessageDelay(0);
  platform::testing::resetClock();
  platform::state::unsetValue("system", "secureInput");
  platform::testing::setFrontmostApplication(std::nullopt);
  platform::testing::setProcessTrusted(false);
  platform::testing::setListenEventAccess(false);
  platform::state::unsetValue("system", "osMajorVersion");
  return undefinedValue(env);
}

napi_value setScreens(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  std::vector<appkit::Screen> screens;
  uint32_t length = 0;
  napi_get_array_length(env, argv.at(0), &length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value item;
    napi_get_element(env, argv[0], i, &item);
    const appkit::Rect frame = getRect(env, item);
    appkit::Rect visible = frame;
    if (has(env, item, "visibleFrame")) {
      napi_value v;
      napi_get_named_property(env, item, "visibleFrame", &v);
      visible = getRect(env, v);
    }
    screens.push_back({frame, visible});
  }
  platform::testing::setScreens(std::move(screens));
  return undefinedValue(env);
}

// createWindow({frame, level, collectionBehavior, styleMask, visible, ignoresMouseEvents, selectors})
// -> {handle, number}; the handle names the window's content view.
napi_value createWindow(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  appkit::Window::Options options;
  if (!argv.empty()) {
    napi_value o = argv[0];
    if (has(env, o, "frame")) {
      napi_value frame;
      napi_get_named_property(env, o, "frame", &frame);
      options.frame = getRect(env, frame);
    }
    options.level = static_cast<int32_t>(getNumber(env, o, "level", options.level));
    options.collectionBehavior =
        static_cast<uint64_t>(getNumber(env, o, "collectionBehavior", static_cast<double>(options.collectionBehavior)));
    options.styleMask = static_cast<uint64_t>(getNumber(env, o, "styleMask", static_cast<double>(options.styleMask)));
    options.visible = getBool(env, o, "visible", options.visible);
    options.ignoresMouseEvents = getBool(env, o, "ignoresMouseEvents", options.ignoresMouseEvents);
    if (has(env, o, "selectors")) {
      napi_value list;
      uint32_t length = 0;
      napi_get_named_property(env, o, "selectors", &list);
      napi_get_array_length(env, list, &length);
      for (uint32_t i = 0; i < length; ++i) {
        napi_value item;
        char text[128] = {};
        size_t size = 0;
        napi_get_element(env, list, i, &item);
        napi_get_value_string_utf8(env, item, text, sizeof text, &size);
        options.privateSelectors.insert(std::string(text, size));
      }
    }
  }
  auto window = appkit::Window::create(options);
  const void* pointer = window->contentView().get();
  gWindows[pointer] = window;
  napi_value result;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "handle", handleFor(env, pointer));
  napi_set_named_property(env, result, "number", number(env, static_cast<double>(window->windowNumber())));
  return result;
}

// A view in no window.
napi_value createView(napi_env env, napi_callback_info) {
  auto view = appkit::View::create();
  gViews[view.get()] = view;
  return handleFor(env, view.get());
}

// Lets go of a window (and with it its content view) or a lone view.
napi_value release(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  const void* pointer = pointerOf(env, argv.at(0));
  gWindows.erase(pointer);
  gViews.erase(pointer);
  return undefinedValue(env);
}

napi_value windowState(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  auto it = gWindows.find(pointerOf(env, argv.at(0)));
  if (it == gWindows.end()) return undefinedValue(env);
  const appkit::Window& w = *it->second;
  napi_value o;
  napi_create_object(env, &o);
  napi_set_named_property(env, o, "number", number(env, static_cast<double>(w.windowNumber())));
  napi_set_named_property(env, o, "level", number(env, w.level()));
  napi_set_named_property(env, o, "collectionBehavior", number(env, static_cast<double>(w.collectionBehavior())));
  napi_set_named_property(env, o, "collectionBehaviorWrites", number(env, w.record().collectionBehaviorWrites));
  napi_set_named_property(env, o, "hidesOnDeactivate", boolean(env, w.hidesOnDeactivate()));
  napi_set_named_property(env, o, "hasShadow", boolean(env, w.hasShadow()));
  napi_set_named_property(env, o, "visible", boolean(env, w.isVisible()));
  napi_set_named_property(env, o, "frame", rectValue(env, w.frame()));
  napi_set_named_property(env, o, "frameDisplays", number(env, w.record().frameDisplays));
  napi_value calls;
  napi_create_object(env, &calls);
  for (const auto& [selector, value] : w.record().boolSelectorCalls)
    napi_set_named_property(env, calls, selector.c_str(), boolean(env, value));
  napi_set_named_property(env, o, "boolSelectorCalls", calls);
  return o;
}

napi_value windowOrder(napi_env env, napi_callback_info) {
  const auto order = platform::testing::windowOrder();
  napi_value list;
  napi_create_array_with_length(env, order.size(), &list);
  for (size_t i = 0; i < order.size(); ++i)
    napi_set_element(env, list, static_cast<uint32_t>(i), number(env, static_cast<double>(order[i])));
  return list;
}

bool boolArg(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  bool flag = false;
  if (!argv.empty()) napi_get_value_bool(env, argv[0], &flag);
  return flag;
}

napi_value setProcessTrusted(napi_env env, napi_callback_info info) {
  platform::testing::setProcessTrusted(boolArg(env, info));
  return undefinedValue(env);
}

napi_value setListenEventAccess(napi_env env, napi_callback_info info) {
  platform::testing::setListenEventAccess(boolArg(env, info));
  return undefinedValue(env);
}

napi_value setPressedMouseButtons(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  double buttons = 0;
  napi_get_value_double(env, argv.at(0), &buttons);
  platform::testing::setPressedMouseButtons(static_cast<uint64_t>(buttons));
  return undefinedValue(env);
}

// The simulated macOS major version, kept in the platform state folder under HOME.
napi_value setOsMajorVersion(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  int32_t major = 0;
  napi_get_value_int32(env, argv.at(0), &major);
  platform::state::setValue("system", "osMajorVersion", major);
  return undefinedValue(env);
}

// runningApplicationPids(bundleIdentifier): every running application with it (of any user).
napi_value runningApplicationPids(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  size_t length = 0;
  char text[256] = {};
  napi_get_value_string_utf8(env, argv.at(0), text, sizeof text, &length);
  napi_value list;
  napi_create_array(env, &list);
  uint32_t i = 0;
  for (const auto& app : platform::process::runningApplications())
    if (app.bundleIdentifier == std::string(text, length)) napi_set_element(env, list, i++, number(env, app.pid));
  return list;
}

// setFrontmostApplication(pid or null).
napi_value setFrontmostApplication(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  napi_valuetype type = napi_null;
  if (!argv.empty()) napi_typeof(env, argv[0], &type);
  int32_t pid = 0;
  if (type == napi_number && napi_get_value_int32(env, argv[0], &pid) == napi_ok)
    platform::testing::setFrontmostApplication(static_cast<pid_t>(pid));
  else
    platform::testing::setFrontmostApplication(std::nullopt);
  return undefinedValue(env);
}

napi_value desktopWindowLevel(napi_env env, napi_callback_info) {
  return number(env, platform::events::windowLevelForKey(platform::events::WindowLevelKey::desktop));
}

// ---- events, monitors, cursors, main queue ----

napi_value uint(napi_env env, double value) { return number(env, value); }

double numberArg(napi_env env, napi_value value, double fallback = 0) {
  double d = fallback;
  if (value) napi_get_value_double(env, value, &d);
  return d;
}

std::string stringArg(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string text(length, '\0');
  napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  return text;
}

appkit::Event decodeEvent(napi_env env, napi_value o) {
  appkit::Event event;
  event.type = static_cast<int>(getNumber(env, o, "type", 0));
  event.modifierFlags = static_cast<uint64_t>(getNumber(env, o, "modifierFlags", 0));
  event.windowNumber = static_cast<int64_t>(getNumber(env, o, "windowNumber", 0));
  event.buttonNumber = static_cast<int64_t>(getNumber(env, o, "buttonNumber", 0));
  event.clickCount = static_cast<int64_t>(getNumber(env, o, "clickCount", 0));
  event.scrollingDeltaX = getNumber(env, o, "deltaX", 0);
  event.scrollingDeltaY = getNumber(env, o, "deltaY", 0);
  event.keyCode = static_cast<uint16_t>(getNumber(env, o, "keyCode", 0));
  event.isARepeat = getBool(env, o, "isARepeat", false);
  if (has(env, o, "x")) event.quartzLocation = appkit::Point{getNumber(env, o, "x", 0), getNumber(env, o, "y", 0)};
  return event;
}

// prepareEvent(event): the event decoded once, for postEvent to send many times (the input
// benchmark posts one event per batch, and decoding it is no part of the stream it measures).
napi_value prepareEvent(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  auto* event = new appkit::Event(decodeEvent(env, argv.at(0)));
  napi_value result;
  napi_create_external(
      env, event, [](napi_env, void* data, void*) { delete static_cast<appkit::Event*>(data); }, nullptr, &result);
  return result;
}

// postEvent({type, modifierFlags, windowNumber, buttonNumber, clickCount, deltaX, deltaY, keyCode,
// isARepeat, x, y} or a prepared event, local, count): x and y give the Quartz location (top-left
// origin).
napi_value postEvent(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 3);
  napi_valuetype type = napi_undefined;
  napi_typeof(env, argv.at(0), &type);
  void* prepared = nullptr;
  if (type == napi_external) napi_get_value_external(env, argv.at(0), &prepared);
  const appkit::Event event = prepared ? *static_cast<appkit::Event*>(prepared) : decodeEvent(env, argv.at(0));
  bool local = false;
  if (argv.size() > 1) napi_get_value_bool(env, argv[1], &local);
  const double count = argv.size() > 2 ? numberArg(env, argv[2], 1) : 1;
  platform::testing::postEvent(event, local, static_cast<size_t>(count));
  return undefinedValue(env);
}

napi_value failMonitorInstalls(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  bool global = false, local = false;
  if (argv.size() > 0) napi_get_value_bool(env, argv[0], &global);
  if (argv.size() > 1) napi_get_value_bool(env, argv[1], &local);
  platform::testing::failMonitorInstalls(global, local);
  return undefinedValue(env);
}

napi_value installedMonitors(napi_env env, napi_callback_info) {
  return uint(env, static_cast<double>(platform::testing::installedMonitors()));
}

napi_value setMouseLocation(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  platform::testing::setMouseLocation({numberArg(env, argv.at(0)), numberArg(env, argv.at(1))});
  return undefinedValue(env);
}

napi_value setApplicationActive(napi_env env, napi_callback_info info) {
  platform::testing::setApplicationActive(boolArg(env, info));
  return undefinedValue(env);
}

// setKeyWindow(handle or null).
napi_value setKeyWindow(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  std::shared_ptr<appkit::Window> window;
  if (!argv.empty()) {
    auto it = gWindows.find(pointerOf(env, argv[0]));
    if (it != gWindows.end()) window = it->second;
  }
  platform::testing::setKeyWindow(window);
  return undefinedValue(env);
}

// The cursor showing now: {arrow} or {arrow: false, width, height, pixelsWide, pixelsHigh, hotspotX, hotspotY}.
napi_value currentCursor(napi_env env, napi_callback_info) {
  auto cursor = appkit::Cursor::current();
  napi_value o;
  napi_create_object(env, &o);
  const bool arrow = cursor == appkit::Cursor::arrow();
  napi_set_named_property(env, o, "arrow", boolean(env, arrow));
  if (!arrow && cursor->image()) {
    napi_set_named_property(env, o, "width", number(env, cursor->image()->width()));
    napi_set_named_property(env, o, "height", number(env, cursor->image()->height()));
    napi_set_named_property(env, o, "pixelsWide", number(env, cursor->image()->pixelsWide()));
    napi_set_named_property(env, o, "pixelsHigh", number(env, cursor->image()->pixelsHigh()));
    napi_set_named_property(env, o, "hotspotX", number(env, cursor->hotspot().x));
    napi_set_named_property(env, o, "hotspotY", number(env, cursor->hotspot().y));
  }
  return o;
}

napi_value cursorSets(napi_env env, napi_callback_info) {
  return uint(env, static_cast<double>(platform::testing::cursorSets()));
}

napi_value resetCurrentCursor(napi_env env, napi_callback_info) {
  platform::testing::resetCurrentCursor();
  return undefinedValue(env);
}

napi_value drainMainQueue(napi_env env, napi_callback_info) {
  return uint(env, static_cast<double>(platform::testing::drainMainQueue()));
}

napi_value mainQueueLength(napi_env env, napi_callback_info) {
  return uint(env, static_cast<double>(platform::testing::mainQueueLength()));
}

napi_value failDisplayQueries(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  bool count = false, list = false;
  if (argv.size() > 0) napi_get_value_bool(env, argv[0], &count);
  if (argv.size() > 1) napi_get_value_bool(env, argv[1], &list);
  platform::testing::failDisplayQueries(count, list);
  return undefinedValue(env);
}

// ---- window list, taps, session ----

// setWindowList([{number, layer, ownerPid, alpha, bounds: {x, y, width, height}}] or null).
napi_value setWindowList(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  napi_valuetype type = napi_undefined;
  if (argv.empty() || napi_typeof(env, argv[0], &type) != napi_ok || type != napi_object) {
    platform::testing::setWindowList(std::nullopt);
    return undefinedValue(env);
  }
  std::vector<platform::events::WindowInfo> windows;
  uint32_t length = 0;
  napi_get_array_length(env, argv[0], &length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value item;
    napi_get_element(env, argv[0], i, &item);
    platform::events::WindowInfo w;
    w.number = static_cast<int64_t>(getNumber(env, item, "number", 0));
    w.layer = static_cast<int32_t>(getNumber(env, item, "layer", 0));
    w.ownerPid = static_cast<pid_t>(getNumber(env, item, "ownerPid", 0));
    w.alpha = getNumber(env, item, "alpha", 1);
    if (has(env, item, "bounds")) {
      napi_value bounds;
      napi_get_named_property(env, item, "bounds", &bounds);
      w.bounds = getRect(env, bounds);
    }
    windows.push_back(w);
  }
  platform::testing::setWindowList(std::move(windows));
  return undefinedValue(env);
}

napi_value failNextEventTap(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  bool create = false, enable = false;
  if (argv.size() > 0) napi_get_value_bool(env, argv[0], &create);
  if (argv.size() > 1) napi_get_value_bool(env, argv[1], &enable);
  platform::testing::failNextEventTap(create, enable);
  return undefinedValue(env);
}

// postTapEvent({type, keyCode, flags, autorepeat}, count).
napi_value postTapEvent(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  platform::events::TapEvent event;
  event.type = static_cast<uint32_t>(getNumber(env, argv.at(0), "type", 0));
  event.keyCode = static_cast<int64_t>(getNumber(env, argv[0], "keyCode", 0));
  event.flags = static_cast<uint64_t>(getNumber(env, argv[0], "flags", 0));
  event.autorepeat = static_cast<int64_t>(getNumber(env, argv[0], "autorepeat", 0));
  const double count = argv.size() > 1 ? numberArg(env, argv[1], 1) : 1;
  for (double i = 0; i < count; ++i) platform::testing::postTapEvent(event);
  return undefinedValue(env);
}

// disableEventTaps("timeout" | "user-input").
napi_value disableEventTaps(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  const std::string reason = stringArg(env, argv.at(0));
  platform::testing::disableEventTaps(reason == "timeout" ? platform::events::tapEvent::tapDisabledByTimeout
                                                          : platform::events::tapEvent::tapDisabledByUserInput);
  return undefinedValue(env);
}

napi_value liveEventTaps(napi_env env, napi_callback_info) {
  return uint(env, static_cast<double>(platform::testing::liveEventTaps()));
}

// setSessionDictionary(JSON text of the dictionary, null for no session, undefined for the default).
napi_value setSessionDictionary(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  napi_valuetype type = napi_undefined;
  if (!argv.empty()) napi_typeof(env, argv[0], &type);
  if (type == napi_undefined)
    platform::testing::resetSessionDictionary();
  else if (type == napi_null)
    platform::testing::setSessionDictionary(std::nullopt);
  else
    platform::testing::setSessionDictionary(nivola::json::parse(stringArg(env, argv[0])));
  return undefinedValue(env);
}

napi_value setHidKeyDownCounter(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  platform::testing::setHidKeyDownCounter(static_cast<uint32_t>(numberArg(env, argv.at(0))));
  return undefinedValue(env);
}

napi_value setListenEventAccessRequestAnswer(napi_env env, napi_callback_info info) {
  platform::testing::setListenEventAccessRequestAnswer(boolArg(env, info));
  return undefinedValue(env);
}

napi_value listenEventAccessRequests(napi_env env, napi_callback_info) {
  return uint(env, static_cast<double>(platform::testing::listenEventAccessRequests()));
}

// setAccessibilityTree(pid, JSON text of the application's attributes, or null).
napi_value setAccessibilityTree(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  const auto pid = static_cast<pid_t>(numberArg(env, argv.at(0)));
  napi_valuetype type = napi_null;
  if (argv.size() > 1) napi_typeof(env, argv[1], &type);
  nivola::json::Value tree;
  if (type == napi_string) {
    // Deep trees are the point of some tests: parse without the reader's nesting cap.
    tree = nivola::json::Value::parse(stringArg(env, argv[1]), nullptr, false);
  }
  platform::testing::setAccessibilityTree(pid, tree);
  return undefinedValue(env);
}

napi_value setAccessibilityMessageDelay(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  platform::testing::setAccessibilityMessageDelay(numberArg(env, argv.at(0)));
  return undefinedValue(env);
}

napi_value accessibilityMessages(napi_env env, napi_callback_info) {
  return uint(env, static_cast<double>(platform::testing::accessibilityMessages()));
}

napi_value setSecureInput(napi_env env, napi_callback_info info) {
  platform::state::setValue("system", "secureInput", boolArg(env, info));
  return undefinedValue(env);
}

napi_value setUptime(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  platform::testing::setUptime(numberArg(env, argv.at(0)));
  return undefinedValue(env);
}

napi_value advanceClock(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  platform::testing::advanceClock(numberArg(env, argv.at(0)));
  return undefinedValue(env);
}

napi_value setWallClockMillis(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  platform::testing::setWallClockMillis(static_cast<int64_t>(numberArg(env, argv.at(0))));
  return undefinedValue(env);
}

// ---- input sources, user input and the main run loop ----

// seedInputSources(JSON text of the sources, current id or undefined).
napi_value seedInputSources(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  std::optional<std::string> current;
  napi_valuetype type = napi_undefined;
  if (argv.size() > 1 && napi_typeof(env, argv[1], &type) == napi_ok && type == napi_string)
    current = stringArg(env, argv[1]);
  platform::testing::seedInputSources(nivola::json::parse(stringArg(env, argv.at(0))).value_or(nullptr), current);
  return undefinedValue(env);
}

napi_value stringList(napi_env env, const std::vector<std::string>& items) {
  napi_value list;
  napi_create_array_with_length(env, items.size(), &list);
  for (size_t i = 0; i < items.size(); ++i) {
    napi_value text;
    napi_create_string_utf8(env, items[i].data(), items[i].size(), &text);
    napi_set_element(env, list, static_cast<uint32_t>(i), text);
  }
  return list;
}

// The identifiers of the selection calls since the last seed, in order.
napi_value inputSourceSelectCalls(napi_env env, napi_callback_info) {
  return stringList(env, platform::testing::inputSourceSelectCalls());
}

napi_value currentInputSource(napi_env env, napi_callback_info) {
  const std::string id = platform::input_sources::currentKeyboardInputSource()->id;
  napi_value text;
  napi_create_string_utf8(env, id.data(), id.size(), &text);
  return text;
}

// failNextInputSourceCall(operation, id or null, status).
napi_value failNextInputSourceCall(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 3);
  napi_valuetype type = napi_null;
  napi_typeof(env, argv.at(1), &type);
  std::optional<std::string> id;
  if (type == napi_string) id = stringArg(env, argv[1]);
  platform::testing::failNextInputSourceCall(stringArg(env, argv.at(0)), id,
                                             static_cast<int>(numberArg(env, argv.at(2))));
  return undefinedValue(env);
}

// recordInputEvent(CGEventType): the user acts now, as the HID system records it.
napi_value recordInputEvent(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  platform::events::recordInputEvent(static_cast<uint32_t>(numberArg(env, argv.at(0))),
                                     platform::clock::uptimeSeconds());
  return undefinedValue(env);
}

// What the machine does at a set time while the main run loop runs (a selection's wait included).
struct Scheduled {
  platform::runloop::TimerId timer = 0;
  napi_env env = nullptr;
  napi_ref function = nullptr;
};
std::map<uint64_t, Scheduled> gScheduled;
uint64_t gNextScheduled = 1;

void finishScheduled(uint64_t key) {
  auto it = gScheduled.find(key);
  if (it == gScheduled.end()) return;
  if (it->second.function) napi_delete_reference(it->second.env, it->second.function);
  gScheduled.erase(it);
}

void cancelScheduled() {
  while (!gScheduled.empty()) {
    platform::runloop::RunLoop::main().cancelTimer(gScheduled.begin()->second.timer);
    finishScheduled(gScheduled.begin()->first);
  }
}

// schedule(seconds, kind, value): after that many seconds of the main run loop's time (the pinned
// uptime, when pinned), "keyDown" or "leftMouseDown" (the user acts), "frontmost" (pid or null),
// "currentInputSource" (the system switches to that source by itself) or "call" (the function is
// called on the main thread, inside whatever runs the loop).
napi_value schedule(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 3);
  const double delay = numberArg(env, argv.at(0));
  const std::string kind = stringArg(env, argv.at(1));
  const uint64_t key = gNextScheduled++;
  Scheduled& entry = gScheduled[key];
  entry.env = env;
  std::function<void()> action;
  if (kind == "keyDown" || kind == "leftMouseDown") {
    const uint32_t type =
        kind == "keyDown" ? platform::events::inputEvent::keyDown : platform::events::inputEvent::leftMouseDown;
    action = [type] { platform::events::recordInputEvent(type, platform::clock::uptimeSeconds()); };
  } else if (kind == "frontmost") {
    napi_valuetype type = napi_null;
    if (argv.size() > 2) napi_typeof(env, argv[2], &type);
    std::optional<pid_t> pid;
    if (type == napi_number) pid = static_cast<pid_t>(numberArg(env, argv[2]));
    action = [pid] { platform::testing::setFrontmostApplication(pid); };
  } else if (kind == "currentInputSource") {
    action = [id = stringArg(env, argv.at(2))] { platform::testing::setCurrentInputSource(id); };
  } else if (kind == "call") {
    napi_create_reference(env, argv.at(2), 1, &entry.function);
    action = [key] {
      const Scheduled& s = gScheduled.at(key);
      napi_handle_scope scope;
      napi_open_handle_scope(s.env, &scope);
      napi_value function, self;
      napi_get_reference_value(s.env, s.function, &function);
      napi_get_undefined(s.env, &self);
      napi_call_function(s.env, self, function, 0, nullptr, nullptr);
      napi_close_handle_scope(s.env, scope);
    };
  } else {
    gScheduled.erase(key);
    napi_throw_type_error(env, nullptr, "Unknown scheduled action");
    return undefinedValue(env);
  }
  entry.timer = platform::runloop::RunLoop::main().addTimer(delay, false, [key, action] {
    action();
    finishScheduled(key);
  });
  return undefinedValue(env);
}

napi_value uptime(napi_env env, napi_callback_info) { return number(env, platform::clock::uptimeSeconds()); }

// runMainLoop(seconds): the main run loop runs, as the application's own loop would.
napi_value runMainLoop(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  platform::runloop::RunLoop::main().runFor(numberArg(env, argv.at(0)));
  return undefinedValue(env);
}

// A distributed observer of the test's own that counts one name's notifications.
platform::notifications::ObserverId gCounter = 0;
uint64_t gCounted = 0;

void stopCountingNotifications() {
  if (gCounter) platform::notifications::DistributedNotificationCenter::defaultCenter().removeObserver(gCounter);
  gCounter = 0;
  gCounted = 0;
}

napi_value countNotifications(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  stopCountingNotifications();
  gCounter = platform::notifications::DistributedNotificationCenter::defaultCenter().addObserver(
      stringArg(env, argv.at(0)), [](const platform::notifications::Notification&) { ++gCounted; });
  return undefinedValue(env);
}

napi_value notificationsCounted(napi_env env, napi_callback_info) { return uint(env, static_cast<double>(gCounted)); }

// ---- tear-down journal ----

napi_value recordJournal(napi_env env, napi_callback_info info) {
  platform::testing::recordJournal(boolArg(env, info));
  return undefinedValue(env);
}

napi_value journal(napi_env env, napi_callback_info) { return stringList(env, platform::testing::journal()); }

// Environment clean-up hooks run last-registered first: a hook registered before the module under
// test loads runs after that module's own, and writes what its tear-down did to standard output.
napi_value printJournalAtExit(napi_env env, napi_callback_info) {
  platform::testing::recordJournal(true);
  napi_add_env_cleanup_hook(
      env,
      [](void*) {
        std::string text;
        for (const auto& entry : platform::testing::journal()) text += "journal: " + entry + "\n";
        if (!text.empty() && ::write(1, text.data(), text.size()) < 0) return;
      },
      nullptr);
  return undefinedValue(env);
}

// ---- a bare thread-safe function, the reference of the input benchmark ----

napi_threadsafe_function gBare = nullptr;

void callBare(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<std::string> text(static_cast<std::string*>(data));
  if (!env || !callback) return;
  napi_value argument, self;
  napi_create_string_utf8(env, text->data(), text->size(), &argument);
  napi_get_undefined(env, &self);
  napi_call_function(env, self, callback, 1, &argument, nullptr);
}

// startBareStream(callback): the same queue limit as the desktop input stream.
napi_value startBareStream(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  napi_value name;
  napi_create_string_utf8(env, "bare", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, argv.at(0), nullptr, name, 64, 1, nullptr, nullptr, nullptr, callBare, &gBare);
  napi_unref_threadsafe_function(env, gBare);
  return undefinedValue(env);
}

// postBare(text, count): queues copies of the text; how many the queue took.
napi_value postBare(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  const std::string text = stringArg(env, argv.at(0));
  const double count = numberArg(env, argv.at(1), 1);
  double taken = 0;
  for (double i = 0; i < count; ++i) {
    auto* copy = new std::string(text);
    if (napi_call_threadsafe_function(gBare, copy, napi_tsfn_nonblocking) == napi_ok)
      ++taken;
    else
      delete copy;
  }
  return number(env, taken);
}

napi_value stopBareStream(napi_env env, napi_callback_info) {
  if (gBare) napi_release_threadsafe_function(gBare, napi_tsfn_abort);
  gBare = nullptr;
  return undefinedValue(env);
}

// ---- a bare observer, the reference of the input-source observer's benchmark ----

napi_threadsafe_function gBareObserverFunction = nullptr;
platform::notifications::ObserverId gBareObserver = 0;

void callBareObserver(napi_env env, napi_value callback, void*, void*) {
  if (!env || !callback) return;
  napi_value self;
  napi_get_undefined(env, &self);
  napi_call_function(env, self, callback, 0, nullptr, nullptr);
}

// observeBare(name, callback): a distributed observer of the name whose handler only queues a
// call of the callback on a thread-safe function with a queue of one.
napi_value observeBare(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 2);
  napi_value name;
  napi_create_string_utf8(env, "bare observer", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, argv.at(1), nullptr, name, 1, 1, nullptr, nullptr, nullptr, callBareObserver,
                                  &gBareObserverFunction);
  napi_unref_threadsafe_function(env, gBareObserverFunction);
  gBareObserver = platform::notifications::DistributedNotificationCenter::defaultCenter().addObserver(
      stringArg(env, argv.at(0)), [](const platform::notifications::Notification&) {
        napi_call_threadsafe_function(gBareObserverFunction, nullptr, napi_tsfn_nonblocking);
      });
  return undefinedValue(env);
}

napi_value stopBareObserver(napi_env env, napi_callback_info) {
  if (gBareObserver)
    platform::notifications::DistributedNotificationCenter::defaultCenter().removeObserver(gBareObserver);
  gBareObserver = 0;
  if (gBareObserverFunction) napi_release_threadsafe_function(gBareObserverFunction, napi_tsfn_abort);
  gBareObserverFunction = nullptr;
  return undefinedValue(env);
}

// postNotification(name): a distributed notification to every observing process of the user.
napi_value postNotification(napi_env env, napi_callback_info info) {
  auto argv = args(env, info, 1);
  platform::notifications::DistributedNotificationCenter::defaultCenter().post(stringArg(env, argv.at(0)));
  return undefinedValue(env);
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"reset", nullptr, reset, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setScreens", nullptr, setScreens, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"createWindow", nullptr, createWindow, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"createView", nullptr, createView, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"release", nullptr, release, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"windowState", nullptr, windowState, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"windowOrder", nullptr, windowOrder, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setProcessTrusted", nullptr, setProcessTrusted, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setListenEventAccess", nullptr, setListenEventAccess, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setPressedMouseButtons", nullptr, setPressedMouseButtons, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setOsMajorVersion", nullptr, setOsMajorVersion, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"desktopWindowLevel", nullptr, desktopWindowLevel, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"runningApplicationPids", nullptr, runningApplicationPids, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setFrontmostApplication", nullptr, setFrontmostApplication, nullptr, nullptr, nullptr, napi_enumerable,
       nullptr},
      {"postEvent", nullptr, postEvent, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"prepareEvent", nullptr, prepareEvent, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"failMonitorInstalls", nullptr, failMonitorInstalls, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"installedMonitors", nullptr, installedMonitors, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setMouseLocation", nullptr, setMouseLocation, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setApplicationActive", nullptr, setApplicationActive, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setKeyWindow", nullptr, setKeyWindow, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"currentCursor", nullptr, currentCursor, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"cursorSets", nullptr, cursorSets, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"resetCurrentCursor", nullptr, resetCurrentCursor, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"drainMainQueue", nullptr, drainMainQueue, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"mainQueueLength", nullptr, mainQueueLength, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"failDisplayQueries", nullptr, failDisplayQueries, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setWindowList", nullptr, setWindowList, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"failNextEventTap", nullptr, failNextEventTap, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"postTapEvent", nullptr, postTapEvent, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"disableEventTaps", nullptr, disableEventTaps, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"liveEventTaps", nullptr, liveEventTaps, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setSessionDictionary", nullptr, setSessionDictionary, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setHidKeyDownCounter", nullptr, setHidKeyDownCounter, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setListenEventAccessRequestAnswer", nullptr, setListenEventAccessRequestAnswer, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"listenEventAccessRequests", nullptr, listenEventAccessRequests, nullptr, nullptr, nullptr, napi_enumerable,
       nullptr},
      {"setAccessibilityTree", nullptr, setAccessibilityTree, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setAccessibilityMessageDelay", nullptr, setAccessibilityMessageDelay, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"accessibilityMessages", nullptr, accessibilityMessages, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setSecureInput", nullptr, setSecureInput, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setUptime", nullptr, setUptime, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"advanceClock", nullptr, advanceClock, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setWallClockMillis", nullptr, setWallClockMillis, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"seedInputSources", nullptr, seedInputSources, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"inputSourceSelectCalls", nullptr, inputSourceSelectCalls, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"currentInputSource", nullptr, currentInputSource, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"failNextInputSourceCall", nullptr, failNextInputSourceCall, nullptr, nullptr, nullptr, napi_enumerable,
       nullptr},
      {"recordInputEvent", nullptr, recordInputEvent, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"schedule", nullptr, schedule, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"uptime", nullptr, uptime, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"runMainLoop", nullptr, runMainLoop, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"countNotifications", nullptr, countNotifications, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"notificationsCounted", nullptr, notificationsCounted, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"recordJournal", nullptr, recordJournal, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"journal", nullptr, journal, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"printJournalAtExit", nullptr, printJournalAtExit, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"observeBare", nullptr, observeBare, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"stopBareObserver", nullptr, stopBareObserver, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"postNotification", nullptr, postNotification, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"startBareStream", nullptr, startBareStream, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"postBare", nullptr, postBare, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"stopBareStream", nullptr, stopBareStream, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
  return exports;
}
