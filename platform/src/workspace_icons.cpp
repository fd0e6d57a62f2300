// The workspace's custom icons: each one drawn once and kept as a PNG in the state folder, under
// the item's path.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/json.h"
#include "files_detail.h"
#include "platform/files.h"
#include "platform/graphics.h"
#include "platform/images.h"
#include "platform/state.h"
#include "platform/workspace.h"

namespace platform::workspace {

namespace {

constexpr const char* kArea = "workspace";
// Icons are kept at the largest size the Finder shows.
constexpr double kIconPixels = 512;

std::string iconFolder() { return files::joinPath(state::directory(), "workspace-icons"); }

std::string freshIconName() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  char name[32];
  std::snprintf(name, sizeof name, "%02x%02x%02x%02x%02x%02x%02x%02x.png", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5], bytes[6], bytes[7]);
  return name;
}

// Takes one scripted failure; true when this call is to fail.
bool takeFailure() {
  bool fail = false;
  try {
    state::update(kArea, [&](nivola::json::Value& v) {
      const auto left = nivola::json::integerValue(v.value("iconFailures", nivola::json::Value(0))).value_or(0);
      if (left <= 0) return;
      fail = true;
      v["iconFailures"] = left - 1;
    });
  } catch (const std::exception&) {
  }
  return fail;
}

// Keeps the picture as the icon of the item at the path `where()` gives once the picture is drawn.
bool storeIcon(const std::optional<graphics::Picture>& picture, const std::function<std::string()>& where) {
  if (takeFailure()) return false;

  std::string png;
  if (picture) {
    const double side = std::max(picture->size.width, picture->size.height);
    if (!(side > 0)) return false;
    try {
      png = images::encodePng(picture->render(kIconPixels / side));
    } catch (const std::exception&) {
      return false;
    }
  }
  try {
    const std::string item = where();
    if (item.empty()) return false;
    std::string stored;
    if (picture) {
      files::createDirectories(iconFolder(), 0700);
      const std::string name = freshIconName();
      if (name.empty()) return false;
      stored = files::joinPath(iconFolder(), name);
      files::writeFileAtomic(stored, png);
    }
    std::optional<std::string> replaced;
    state::update(kArea, [&](nivola::json::Value& v) {
      nivola::json::Value& icons = v["icons"];
      if (!icons.is_object()) icons = nivola::json::Value::object();
      if (auto it = icons.find(item); it != icons.end()) {
        replaced = nivola::json::stringValue(*it);
        icons.erase(it);
      }
      if (picture) icons[item] = stored;
    });
    if (replaced && replaced->starts_with(iconFolder() + "/")) ::unlink(replaced->c_str());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool setIcon(const std::optional<graphics::Picture>& picture, const std::string& path, unsigned) {
  const std::string item = files::absolutePath(path);
  if (item.empty() || !files::itemExists(item, false)) return false;
  // Writing the icon changes the item: the caller must be allowed to.
  if (::access(item.c_str(), W_OK) != 0) return false;
  return storeIcon(picture, [&] { return item; });
}

bool setIcon(const std::optional<graphics::Picture>& picture, const files::HeldItem& item, unsigned) {
  const std::string held = item.heldPath();
  if (!files::itemExists(held, false) || ::access(held.c_str(), W_OK) != 0) return false;
  return storeIcon(picture, [&] {
    if (auto hook = platform::detail::gBeforeRenameHook.load()) hook(item.path());
    // The item is where its folder is now, whatever became of the path it was found by.
    const std::optional<std::string> folder = files::readLink(item.heldFolderPath());
    if (!folder || folder->empty() || folder->front() != '/') return std::string();
    return files::joinPath(*folder, item.name());
  });
}

}  // namespace platform::workspace
