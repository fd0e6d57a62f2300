// The window utilities: the native window handle, permissions, the wallpaper and overlay set-ups
// and the window inspection.
#include "addon.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/accessibility.h"
#include "platform/appkit.h"
#include "platform/events.h"
#include "platform/process.h"
#include "platform/runloop.h"

namespace nivola::addon {

namespace {

std::int32_t desktopWindowLevel() {
  return platform::events::windowLevelForKey(platform::events::WindowLevelKey::desktop);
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

constexpr const char* kPreventsActivationSelector = "_setPreventsActivation:";

}  // namespace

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

napi_value permissions(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  napi_create_object(env, &result);
  field(env, result, "accessibility", platform::accessibility::isProcessTrusted());
  field(env, result, "inputMonitoring", platform::events::preflightListenEventAccess());
  return result;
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

  if (platform::process::operatingSystemVersion().majorVersion < 27 || window->isVisible() ||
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

}  // namespace nivola::addon
