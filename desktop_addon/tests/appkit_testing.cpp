// Test-only Node module: drives the simulated AppKit that nivola-macos.node runs against.
// It carries no platform code of its own: it links the same shared platform object as the module,
// so every call below lands in the platform state the module sees. Never shipped.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/appkit.h"
#include "platform/events.h"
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

double getNumber(napi_env env, napi_value object, const char* key, double fallback) {
  if (!has(env, object, key)) return fallback;
  napi_value v;
  double d = fallback;
  napi_get_named_property(env, object, key, &v);
  napi_get_value_double(env, v, &d);
  return d;
}

bool getBool(napi_env env, napi_value object, const char* key, bool fallback) {
  if (!has(env, object, key)) return fallback;
  napi_value v;
  bool b = fallback;
  napi_get_named_property(env, object, key, &v);
  napi_get_value_bool(env, v, &b);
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

napi_value reset(napi_env env, napi_callback_info) {
  gWindows.clear();
  gViews.clear();
  platform::testing::resetAppKit();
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
    screens.push_back({frame, frame});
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

napi_value desktopWindowLevel(napi_env env, napi_callback_info) {
  return number(env, platform::events::windowLevelForKey(platform::events::WindowLevelKey::desktop));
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
  };
  napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
  return exports;
}
