#pragma once
// The plain value records every Finder tools component passes around, and their JSON forms:
// the tool request (written by the extension and the desktop application, read by the tools
// application) and the tools preferences (the content of the tools preferences file).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "finder_tools/errors.h"
#include "finder_tools/menu_preferences.h"

namespace finder_tools {

struct FinderRequest {
  std::string action;
  std::vector<std::string> paths{};
  std::optional<std::string> target{};
  std::optional<std::string> value{};
  // Only true asks for the confirmation of requests made outside the tools' own menus.
  std::optional<bool> external{};

  static FinderRequest fromJSON(const nlohmann::json& json);
  static FinderRequest decode(std::string_view text);
  nlohmann::json toJSON() const;
  std::string encode() const;  // compact
};

struct SavedTemplate {
  std::string name;
  std::string path;

  static SavedTemplate fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

// Fingerprint of an item, taken when a cut or a rename plan is made. Only ToolCore's
// fingerprint makes these (besides decoding).
struct CutItem {
  std::string path;
  std::uint64_t size = 0;
  double modified = 0;  // seconds since 1970, fractions kept

  static CutItem fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

struct ToolPreferences {
  std::vector<std::string> favorites{};
  std::vector<SavedTemplate> templates{};
  std::vector<CutItem> cut{};
  FinderMenuPreferences menu{};

  static ToolPreferences fromJSON(const nlohmann::json& json);
  static ToolPreferences decode(std::string_view text);
  nlohmann::json toJSON() const;
  std::string encode() const;  // compact
};

// One planned rename of a batch rename; kept in memory only.
struct RenameStep {
  std::filesystem::path source;
  std::filesystem::path destination;
  CutItem fingerprint;
};

}  // namespace finder_tools
