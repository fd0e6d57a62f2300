#pragma once
// The menu snapshot: everything the sandboxed Finder extension's menu depends on, sent to it as
// one JSON text in a distributed notification (it cannot read the tools preferences), and the
// classification of the items a menu is for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "finder_tools/menu_preferences.h"
#include "finder_tools/records.h"

namespace finder_tools {

struct FinderMenuDestination {
  std::string title;
  std::string value;  // "favorite:" + absolute path, or "template:" + 64 hex digits

  static FinderMenuDestination fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
  bool operator==(const FinderMenuDestination&) const = default;
};

struct FinderMenuSnapshot {
  std::int64_t version = 1;
  FinderMenuPreferences preferences{};
  std::vector<FinderMenuDestination> favorites{};
  std::vector<FinderMenuDestination> templates{};
  std::vector<std::string> applications{"terminal"};
  bool hasCut = false;

  // Notification names and the extension's user-defaults key.
  static const std::string& changed();
  static const std::string& requested();
  static const std::string& cacheKey();

  // The snapshot unchanged, or ToolFailure with the first rule it breaks.
  FinderMenuSnapshot validated() const;
  // Built from stored preferences; never fails and is not validated.
  static FinderMenuSnapshot from(const ToolPreferences& preferences);
  // Posts the snapshot's JSON text as "changed"; a snapshot that is invalid or too long is
  // silently not sent.
  void broadcast() const;
  // A notification object (any JSON value) as a validated snapshot, or nothing.
  static std::optional<FinderMenuSnapshot> decode(const nlohmann::json& object);

  static FinderMenuSnapshot fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
  std::string encode() const;  // compact
  bool operator==(const FinderMenuSnapshot&) const = default;
};

// The longest snapshot text sent or accepted, in UTF-8 bytes.
inline constexpr std::size_t menuSnapshotMaxBytes = 100'000;

// The applications a folder can be opened in, as known to the menu: identifier and bundle id.
struct MenuApplication {
  std::string_view identifier;
  std::string_view bundleIdentifier;
};
const std::vector<MenuApplication>& menuApplications();

struct FinderMenuContext {
  std::vector<std::string> paths;
  std::optional<std::string> target;
  bool allDirectories = false;
  bool allImages = false;
  bool allArchives = false;

  static FinderMenuContext inspect(const std::vector<std::string>& paths, const std::optional<std::string>& target);
};

// Whether a path extension names an image type (lower or upper case alike).
bool isImageExtension(std::string_view extension);

}  // namespace finder_tools
