#include "pointer_host/store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/codec.h"
#include "base/fd.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "pointer_host/failure.h"

namespace nivola::pointer_host {
namespace {

namespace files = platform::files;
using nlohmann::json;

constexpr std::size_t kRecoveryCap = 512 * 1024 * 1024;
constexpr int kPasses = 3;

CursorAPI boundAPI;

// The pointer role table, in its order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& roleTable() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"arrow", {"com.apple.coregraphics.Arrow", "com.apple.coregraphics.ArrowCtx"}},
      {"text", {"com.apple.coregraphics.IBeam", "com.apple.coregraphics.IBeamXOR"}},
      {"wait", {"com.apple.coregraphics.Wait"}},
      {"move", {"com.apple.coregraphics.Move"}},
      {"hand", {"com.apple.cursor.13", "com.apple.cursor.2"}},
      {"cross", {"com.apple.cursor.7"}},
      {"unavailable", {"com.apple.cursor.3"}},
      {"working", {"com.apple.cursor.4"}},
      {"sizeWE", {"com.apple.cursor.19"}},
      {"sizeNS", {"com.apple.cursor.23"}},
      {"sizeNWSE", {"com.apple.cursor.34"}},
      {"sizeNESW", {"com.apple.cursor.30"}},
  };
  return table;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct ArrayDeleter {
  void operator()(NivolaCursorImageArray* array) const {
    if (array && array->release) array->release(array);
  }
};

// Whether the description carries the pixels of each of its images (its `decoded`).
bool pixelsAtHand(const CursorDescription& d) {
  return !d.decoded.empty() && (d.images.empty() || d.images.size() == d.decoded.size());
}

std::size_t imageCount(const CursorDescription& d) { return d.images.empty() ? d.decoded.size() : d.images.size(); }

std::string pngOf(const CursorDescription& d, std::size_t i) {
  return d.images.empty() ? png(d.decoded[i]) : d.images[i];
}

// Same size and the same pixel bytes, checked as `pixels` checks an image, without copying them.
bool samePixels(const Image& first, const Image& second) {
  if (first.width != second.width || first.height != second.height) return false;
  for (const Image* item : {&first, &second}) {
    if (item->width == 0 || item->height == 0 || std::uint64_t{item->width} * item->height > kMaxPixels)
      fail("指针图像过大");
    if (item->pixels.size() != item->rowBytes() * item->height) fail("无法读取指针像素");
  }
  return first.pixels == second.pixels;
}

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

}  // namespace

CursorAPI& api() { return boundAPI; }

void loadAPI() {
  const std::string skylightPath = platform::cursors::frameworkPath(platform::cursors::kSkyLightPath);
  const std::string hiservicesPath = platform::cursors::frameworkPath(platform::cursors::kHIServicesPath);
  void* skylight = dlopen(skylightPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  void* hiservices = dlopen(hiservicesPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  const char* message = "当前 macOS 缺少全局指针接口，未修改系统指针";
  if (!skylight || !hiservices) fail(message);
  CursorAPI bound;
  auto find = [&](void* library, const char* name, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
    if (!slot) fail(message);
  };
  find(skylight, "CGSMainConnectionID", bound.connection);
  find(skylight, "CGSCopyRegisteredCursorImages", bound.copyCursor);
  find(skylight, "CGSRegisterCursorWithImages", bound.registerCursor);
  find(skylight, "CGSRemoveRegisteredCursor", bound.removeCursor);
  find(skylight, "CGSCursorNameForSystemCursor", bound.cursorName);
  find(skylight, "CGSSetDockCursorOverride", bound.dockOverride);
  find(hiservices, "CoreCursorCopyImages", bound.copyCore);
  boundAPI = bound;
}

std::vector<std::string> namesForRole(const std::string& role) {
  const auto& table = roleTable();
  auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == role; });
  if (row == table.end()) fail("未知的系统指针角色");
  std::vector<std::string> names = row->second;
  if (role == "arrow" || role == "text") {
    const std::string word = role == "arrow" ? "arrow" : "ibeam";
    for (int n = 0; n < 128; ++n) {
      const char* name = api().cursorName(n);
      if (!name) continue;
      const std::string text = name;
      if (lowered(text).find(word) != std::string::npos && std::find(names.begin(), names.end(), text) == names.end())
        names.push_back(text);
    }
  }
  return names;
}

std::optional<CursorDescription> capture(const std::string& name, bool encode) {
  const int connection = api().connection();
  NivolaCursorSize size{};
  NivolaCursorPoint hotspot{};
  std::uint32_t count = 0;
  double delay = 0;
  NivolaCursorImageArray* raw = nullptr;
  int status = api().copyCursor(connection, name.c_str(), &size, &hotspot, &count, &delay, &raw);
  const bool registered = status == 0;
  static constexpr std::string_view kNumbered = "com.apple.cursor.";
  if (!registered && name.starts_with(kNumbered)) {
    std::unique_ptr<NivolaCursorImageArray, ArrayDeleter> dropped(raw);
    raw = nullptr;
    status =
        api().copyCore(connection, std::atoi(name.c_str() + kNumbered.size()), &raw, &size, &hotspot, &count, &delay);
  }
  std::unique_ptr<NivolaCursorImageArray, ArrayDeleter> images(raw);
  if (status != 0 || !images || images->count == 0 || !images->images) return std::nullopt;
  CursorDescription snapshot{name, registered, size.width, size.height, hotspot.x, hotspot.y, count, delay, {}, {}};
  for (std::size_t i = 0; i < images->count; ++i) {
    const NivolaCursorImage& item = images->images[i];
    if (!item.rgba || item.width == 0 || item.height == 0) return std::nullopt;
    Image copy{.width = item.width,
               .height = item.height,
               .pointWidth = double(item.width),
               .pointHeight = double(item.height),
               .pixels = std::vector<std::uint8_t>(item.rgba, item.rgba + std::size_t{item.width} * item.height * 4)};
    if (encode)
      snapshot.images.push_back(png(copy));
    else
      snapshot.decoded.push_back(std::move(copy));
  }
  return snapshot;
}

void install(const CursorDescription& description, bool flag) { install(description, flag, description.name); }

void install(const CursorDescription& description, bool flag, const std::string& name) {
  std::vector<Image> decoded;
  const bool atHand = pixelsAtHand(description);
  if (!atHand) {
    decoded.reserve(description.images.size());
    for (const std::string& data : description.images) decoded.push_back(image(data));
  }
  std::vector<NivolaCursorImage> items;
  for (const Image& item : atHand ? description.decoded : decoded)
    items.push_back({item.width, item.height, const_cast<std::uint8_t*>(item.pixels.data())});
  const NivolaCursorImageArray array{items.size(), items.data(), nullptr};
  int seed = 0;
  const int status =
      api().registerCursor(api().connection(), name.c_str(), flag, flag, {description.w, description.h},
                           {description.x, description.y}, description.count, description.delay, &array, &seed);
  if (status != 0) throw PointerFailure("系统拒绝指针 " + name + " (" + std::to_string(status) + ")", status);
}

bool same(const CursorDescription* a, const CursorDescription* b) {
  if (!a || !b) return false;
  const double left[] = {a->w, a->h, a->x, a->y, double(a->count), a->delay};
  const double right[] = {b->w, b->h, b->x, b->y, double(b->count), b->delay};
  for (int i = 0; i < 6; ++i)
    if (std::fabs(left[i] - right[i]) > 1e-5) return false;
  const bool bothAtHand = pixelsAtHand(*a) && pixelsAtHand(*b);
  if (imageCount(*a) != imageCount(*b)) return false;
  for (std::size_t i = 0; i < imageCount(*a); ++i) {
    // Pixels both sides hold already are compared as they are; otherwise both go through PNG, as
    // a snapshot read back from the recovery file did.
    if (bothAtHand) {
      if (!samePixels(a->decoded[i], b->decoded[i])) return false;
      continue;
    }
    if (!samePixels(image(pngOf(*a, i)), image(pngOf(*b, i)))) return false;
  }
  return true;
}

void writePlist(const std::vector<CursorDescription>& snapshots, const std::string& path) {
  std::unique_ptr<void, PlistDeleter> root(plist_new_array());
  for (const CursorDescription& s : snapshots) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "name", plist_new_string(s.name.c_str()));
    plist_dict_set_item(entry, "registered", plist_new_bool(s.registered));
    plist_dict_set_item(entry, "w", plist_new_real(s.w));
    plist_dict_set_item(entry, "h", plist_new_real(s.h));
    plist_dict_set_item(entry, "x", plist_new_real(s.x));
    plist_dict_set_item(entry, "y", plist_new_real(s.y));
    plist_dict_set_item(entry, "delay", plist_new_real(s.delay));
    plist_dict_set_item(entry, "count", plist_new_uint(s.count));
    plist_t images = plist_new_array();
    for (const std::string& data : s.images) plist_array_append_item(images, plist_new_data(data.data(), data.size()));
    plist_dict_set_item(entry, "images", images);
    plist_array_append_item(root.get(), entry);
  }
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(static_cast<plist_t>(root.get()), &out, &length);
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (!out || length == 0) fail("无法保存恢复文件，已取消指针替换");
  try {
    files::writeFileAtomic(path, std::string_view(out, length), {.mode = 0600});
  } catch (const std::exception&) {
    fail("无法保存恢复文件，已取消指针替换");
  }
  ::chmod(path.c_str(), 0600);
  nivola::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) fail("恢复文件同步失败");
}

bool removeRecoveryFile(const std::string& path, std::string* error) {
  if (::unlink(path.c_str()) == 0) return true;
  if (error) *error = std::strerror(errno);
  return false;
}

CursorDescription snapshotFrom(const json& entry) {
  auto real = [&](const char* key) {
    const json& v = entry.at(key);
    if (!v.is_number()) throw std::invalid_argument(key);
    return v.get<double>();
  };
  CursorDescription s;
  s.name = entry.at("name").get<std::string>();
  s.registered = entry.at("registered").get<bool>();
  s.w = real("w");
  s.h = real("h");
  s.x = real("x");
  s.y = real("y");
  s.delay = real("delay");
  const double count = real("count");
  if (count < 0 || count > 4294967295.0 || count != std::floor(count)) throw std::invalid_argument("count");
  s.count = static_cast<std::uint32_t>(count);
  for (const json& image : entry.at("images")) {
    auto bytes = nivola::codec::fromBase64(image.get<std::string>());
    if (!bytes) throw std::invalid_argument("images");
    s.images.emplace_back(bytes->begin(), bytes->end());
  }
  return s;
}

std::vector<json> readRecoveryFile(const std::string& path) {
  auto read = files::readBounded(path, {kRecoveryCap, false, files::OwnerCheck::any});
  std::optional<json> list = read ? platform::bundle::parsePropertyList(read.data) : std::nullopt;
  if (!list || !list->is_array() || list->empty() || list->size() > kMaxSnapshots) fail("原指针备份不可读取");
  return std::vector<json>(list->begin(), list->end());
}

void report(const std::string& directory, const json& status) {
  try {
    files::writeFileAtomic(files::joinPath(directory, kStatusFileName), status.dump(2) + "\n", {.mode = 0600});
  } catch (const std::exception&) {
    // The status file is a courtesy to the desktop application; the outcome stands without it.
  }
}

bool restore(const std::string& directory, DeleteRecoveryFile deleteRecoveryFile) {
  const std::string path = files::joinPath(directory, kRecoveryFileName);
  if (!files::itemExists(path, false)) return false;
  const std::vector<json> entries = readRecoveryFile(path);

  json failedSlots = json::array();
  json operationErrors = json::array();
  int passes = 0;
  for (int pass = 1; pass <= kPasses; ++pass) {
    passes = pass;
    failedSlots = json::array();
    operationErrors = json::array();
    for (const json& entry : entries) {
      const std::string name = entry.is_object() && entry.contains("name") && entry["name"].is_string()
                                   ? entry["name"].get<std::string>()
                                   : std::string();
      try {
        const CursorDescription snapshot = snapshotFrom(entry);
        const std::optional<CursorDescription> current = capture(snapshot.name);
        const bool currentRegistered = current && current->registered;
        if (!same(&snapshot, current ? &*current : nullptr) || (snapshot.registered && !currentRegistered))
          install(snapshot, true);
        if (!snapshot.registered) {
          const int status = api().removeCursor(api().connection(), snapshot.name.c_str(), true);
          if (status != 0) operationErrors.push_back({{"name", name}, {"operation", "remove"}, {"errorCode", status}});
        }
      } catch (const PointerFailure& failure) {
        const json code = failure.cgError() ? json(*failure.cgError()) : json("snapshot-operation-failed");
        operationErrors.push_back({{"name", name}, {"operation", "restore"}, {"errorCode", code}});
      } catch (const std::exception&) {
        operationErrors.push_back(
            {{"name", name}, {"operation", "restore"}, {"errorCode", "snapshot-operation-failed"}});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const json& entry : entries) {
      const std::string name = entry.is_object() && entry.contains("name") && entry["name"].is_string()
                                   ? entry["name"].get<std::string>()
                                   : std::string();
      const bool expected = entry.is_object() && entry.contains("registered") && entry["registered"].is_boolean()
                                ? entry["registered"].get<bool>()
                                : false;
      try {
        const CursorDescription snapshot = snapshotFrom(entry);
        const std::optional<CursorDescription> current = capture(snapshot.name);
        std::string reason;
        if (!current)
          reason = "readback-unavailable";
        else if (!same(&snapshot, &*current))
          reason = "image-or-metadata-mismatch";
        else if (current->registered != snapshot.registered)
          reason = "registration-state-mismatch";
        if (!reason.empty()) {
          json slot = {{"name", name}, {"reason", reason}, {"expectedRegistered", snapshot.registered}};
          if (current) slot["observedRegistered"] = current->registered;
          failedSlots.push_back(std::move(slot));
        }
      } catch (const std::exception&) {
        failedSlots.push_back({{"name", name}, {"reason", "readback-error"}, {"expectedRegistered", expected}});
      }
    }
    if (failedSlots.empty()) break;
  }

  if (!failedSlots.empty()) {
    json failedNames = json::array();
    for (const json& slot : failedSlots)
      if (std::find(failedNames.begin(), failedNames.end(), slot["name"]) == failedNames.end())
        failedNames.push_back(slot["name"]);
    report(directory, {{"protocolVersion", 1},
                       {"active", true},
                       {"restored", false},
                       {"failureCode", "POINTER_RESTORE_VERIFICATION_FAILED"},
                       {"failedNames", failedNames},
                       {"failedSlots", failedSlots},
                       {"operationErrors", operationErrors},
                       {"verificationPasses", kPasses}});
    fail("部分系统指针恢复失败，已保留恢复文件，请重启 Nivola 重试");
  }
  std::string error;
  if (!deleteRecoveryFile(path, &error) && files::itemExists(path, false)) {
    report(directory, {{"protocolVersion", 1},
                       {"active", false},
                       {"restored", false},
                       {"pixelVerification", true},
                       {"failureCode", "POINTER_RESTORE_CLEANUP_FAILED"},
                       {"verificationPasses", passes}});
    fail("原系统指针已恢复，但恢复文件未能清理，请重试");
  }
  report(directory, {{"protocolVersion", 1},
                     {"active", false},
                     {"restored", true},
                     {"pixelVerification", true},
                     {"verificationPasses", passes},
                     {"operationErrors", operationErrors}});
  return true;
}

}  // namespace nivola::pointer_host
