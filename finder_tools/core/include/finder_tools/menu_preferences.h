#pragma once
// The Finder context-menu settings, carried by the tools preferences, the menu snapshot and
// "menu-preferences" requests under the same four JSON keys.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace finder_tools {

struct FinderMenuPreferences {
  std::string layout = "flat";  // "flat" or "grouped"
  bool showIcons = true;
  bool compact = true;
  std::vector<std::string> hiddenActions{};

  // The preferences unchanged, or ToolFailure "右键菜单配置无效".
  FinderMenuPreferences validated() const;

  // All four keys are required; DecodingError otherwise.
  static FinderMenuPreferences fromJSON(const nlohmann::json& json);
  static FinderMenuPreferences decode(std::string_view text);
  nlohmann::json toJSON() const;
  std::string encode() const;  // compact

  bool operator==(const FinderMenuPreferences&) const = default;
};

// The only two values `layout` may take.
inline constexpr std::string_view menuLayouts[] = {"flat", "grouped"};

}  // namespace finder_tools
