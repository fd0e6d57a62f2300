// The menu snapshot: records, JSON, validation, building from the preferences and the exchange
// over the distributed notifications.
#include "finder_tools/menu_snapshot.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include <base/json.h>
#include <platform/crypto.h>
#include <platform/files.h>
#include <platform/notifications.h>

#include "finder_tools/applications.h"
#include "json_fields.h"

namespace finder_tools {

using nlohmann::json;
using namespace detail;

namespace {

namespace files = platform::files;

constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxApplications = 8;
constexpr std::size_t kMaxTitleBytes = 512;
constexpr std::size_t kMaxFavoriteBytes = 8192;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::int64_t integer(const json& value, const char* key) {
  if (!value.is_number_integer()) throw DecodingError(std::string("\"") + key + "\" is not an integer");
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw DecodingError(std::string("\"") + key + "\" is out of range");
  }
  return value.get<std::int64_t>();
}

bool validTitle(const std::string& title) { return !title.empty() && title.size() <= kMaxTitleBytes; }

bool hexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Records and JSON.

FinderMenuDestination FinderMenuDestination::fromJSON(const json& value) {
  const json& object = detail::object(value, "menu destination");
  return {required(object, "title", string), required(object, "value", string)};
}

json FinderMenuDestination::toJSON() const { return json{{"title", title}, {"value", value}}; }

const std::string& FinderMenuSnapshot::changed() {
  static const std::string name = "com.orvane.nivola.finder.menu-snapshot.v1";
  return name;
}

const std::string& FinderMenuSnapshot::requested() {
  static const std::string name = "com.orvane.nivola.finder.menu-request.v1";
  return name;
}

const std::string& FinderMenuSnapshot::cacheKey() {
  static const std::string key = "NivolaMenuSnapshotV1";
  return key;
}

const std::vector<MenuApplication>& menuApplications() {
  static const std::vector<MenuApplication> table = {
      {"terminal", "com.apple.Terminal"}, {"iterm", "com.googlecode.iterm2"}, {"vscode", "com.microsoft.VSCode"},
      {"sublime", "com.sublimetext.4"},   {"emacs", "org.gnu.Emacs"},
  };
  return table;
}

FinderMenuSnapshot FinderMenuSnapshot::fromJSON(const json& value) {
  const json& object = detail::object(value, "menu snapshot");
  FinderMenuSnapshot snapshot;
  snapshot.version = required(object, "version", integer);
  snapshot.preferences = required(object, "preferences", record<FinderMenuPreferences>);
  snapshot.favorites = required(object, "favorites", records<FinderMenuDestination>);
  snapshot.templates = required(object, "templates", records<FinderMenuDestination>);
  snapshot.applications = required(object, "applications", strings);
  snapshot.hasCut = required(object, "hasCut", boolean);
  return snapshot;
}

json FinderMenuSnapshot::toJSON() const {
  return json{{"version", version},
              {"preferences", preferences.toJSON()},
              {"favorites", recordsJSON(favorites)},
              {"templates", recordsJSON(templates)},
              {"applications", applications},
              {"hasCut", hasCut}};
}

std::string FinderMenuSnapshot::encode() const { return compactJSON(toJSON()); }

// Validation.

FinderMenuSnapshot FinderMenuSnapshot::validated() const {
  if (version != 1 || favorites.size() > kMaxEntries || templates.size() > kMaxEntries ||
      applications.size() > kMaxApplications) {
    throw ToolFailure("菜单快照无效");
  }
  preferences.validated();
  for (const FinderMenuDestination& favorite : favorites) {
    if (!validTitle(favorite.title) || !startsWith(favorite.value, "favorite:/") ||
        favorite.value.find('\0') != std::string::npos || favorite.value.size() > kMaxFavoriteBytes) {
      throw ToolFailure("常用目录菜单无效");
    }
  }
  for (const FinderMenuDestination& saved : templates) {
    const std::string_view value = saved.value;
    if (!validTitle(saved.title) || !startsWith(value, "template:") || value.size() != 9 + 64 ||
        !hexDigits(value.substr(9))) {
      throw ToolFailure("模板菜单无效");
    }
  }
  for (const std::string& application : applications) {
    const auto& known = menuApplications();
    if (std::none_of(known.begin(), known.end(),
                     [&](const MenuApplication& a) { return a.identifier == application; })) {
      throw ToolFailure("应用菜单无效");
    }
  }
  return *this;
}

// Building and exchange.

FinderMenuSnapshot FinderMenuSnapshot::from(const ToolPreferences& stored) {
  FinderMenuSnapshot snapshot;
  try {
    snapshot.preferences = stored.menu.validated();
  } catch (const ToolFailure&) {
    snapshot.preferences = FinderMenuPreferences();
  }
  const std::size_t favoriteCount = std::min(stored.favorites.size(), kMaxEntries);
  for (std::size_t i = 0; i < favoriteCount; ++i) {
    const std::string& path = stored.favorites[i];
    // A NUL ends the text the file system sees, so the test would be of another path.
    if (!startsWith(path, "/") || path.find('\0') != std::string::npos ||
        files::itemType(path, true) != files::ItemType::directory) {
      continue;
    }
    std::string title = files::lastPathComponent(files::standardizePath(path));
    if (title.empty()) title = path;
    snapshot.favorites.push_back({title, "favorite:" + path});
  }
  const std::size_t templateCount = std::min(stored.templates.size(), kMaxEntries);
  for (std::size_t i = 0; i < templateCount; ++i) {
    const SavedTemplate& saved = stored.templates[i];
    try {
      snapshot.templates.push_back(
          {saved.name, "template:" + platform::crypto::digestHex(platform::crypto::Algorithm::sha256, saved.path)});
    } catch (const std::runtime_error&) {
      // No digest (the crypto module of a damaged bundle): the menu goes without its templates,
      // and a request for one fails with the reason; every other request is served.
      snapshot.templates.clear();
      break;
    }
  }
  snapshot.applications.clear();
  for (const MenuApplication& application : menuApplications()) {
    if (applicationURL(std::string(application.bundleIdentifier))) {
      snapshot.applications.emplace_back(application.identifier);
    }
  }
  snapshot.hasCut = !stored.cut.empty();
  snapshot.version = 1;
  return snapshot;
}

void FinderMenuSnapshot::broadcast() const {
  std::string text;
  try {
    validated();
    text = encode();
  } catch (const std::exception&) {
    return;
  }
  if (text.size() > menuSnapshotMaxBytes) return;
  try {
    platform::notifications::DistributedNotificationCenter::defaultCenter().post(changed(), text);
  } catch (const std::exception&) {
    // Best effort: the extension keeps what it had.
  }
}

std::optional<FinderMenuSnapshot> FinderMenuSnapshot::decode(const json& object) {
  if (!object.is_string()) return std::nullopt;
  const std::string& text = object.get_ref<const std::string&>();
  if (text.size() > menuSnapshotMaxBytes) return std::nullopt;
  try {
    return fromJSON(parseJSON(text)).validated();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Menu context.

bool isImageExtension(std::string_view extension) {
  static constexpr std::array<std::string_view, 20> kImages = {"png",  "jpg",  "jpeg", "jpe",  "gif", "bmp",  "tif",
                                                               "tiff", "heic", "heif", "webp", "ico", "icns", "svg",
                                                               "psd",  "tga",  "avif", "jp2",  "dng", "raw"};
  const std::string lower = lowercase(std::string(extension));
  return std::find(kImages.begin(), kImages.end(), lower) != kImages.end();
}

FinderMenuContext FinderMenuContext::inspect(const std::vector<std::string>& paths,
                                             const std::optional<std::string>& target) {
  static constexpr std::array<std::string_view, 10> kArchives = {"zip", "tar",  "gz",  "bz2", "xz",
                                                                 "tgz", "cpio", "xip", "aar", "jar"};
  FinderMenuContext context{paths, target};
  if (paths.empty()) return context;
  context.allDirectories = std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
    return files::itemType(files::absolutePath(path), false) == files::ItemType::directory;
  });
  context.allImages = std::all_of(paths.begin(), paths.end(),
                                  [](const std::string& path) { return isImageExtension(files::pathExtension(path)); });
  context.allArchives = std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
    const std::string extension = lowercase(files::pathExtension(path));
    return std::find(kArchives.begin(), kArchives.end(), extension) != kArchives.end();
  });
  return context;
}

}  // namespace finder_tools
