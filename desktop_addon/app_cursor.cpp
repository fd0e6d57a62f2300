// The app cursor override over the application's key window, and the click notifications.
#include "addon.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/appkit.h"

namespace nivola::addon {

namespace {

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

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

appkit::MonitorId cursorLocalClickMonitor = 0;
appkit::MonitorId cursorGlobalClickMonitor = 0;
napi_threadsafe_function cursorClickCallback = nullptr;

constexpr std::uint64_t kLeftMouseDownMask = appkit::event::maskOf(appkit::event::leftMouseDown);

void cursorClick() {
  if (cursorClickCallback) napi_call_threadsafe_function(cursorClickCallback, nullptr, napi_tsfn_nonblocking);
}

void deliverClick(napi_env env, napi_value callback, void*, void*) {
  if (env && callback) napi_call_function(env, undefined(env), callback, 0, nullptr, nullptr);
}

}  // namespace

// The environment that set the wanted cursor.
std::atomic<napi_env> appCursorEnvironment = nullptr;

std::atomic<napi_env> cursorClickEnvironment = nullptr;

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

}  // namespace nivola::addon
