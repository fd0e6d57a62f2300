#include "finder_core/applications.h"

#include <platform/files.h>
#include <platform/json.h>
#include <platform/workspace.h>

namespace finder_tools {

std::optional<std::string> applicationURL(const std::string& bundleIdentifier) {
  namespace files = platform::files;
  const platform::json::Value registered = platform::workspace::registrations();
  if (!registered.is_array()) return std::nullopt;
  for (const auto& entry : registered) {
    if (!entry.is_object()) continue;
    const auto path = platform::json::stringValue(entry.value("path", platform::json::Value()));
    const auto identifier = platform::json::stringValue(entry.value("identifier", platform::json::Value()));
    if (path && identifier && *identifier == bundleIdentifier &&
        files::itemType(*path, true) == files::ItemType::directory) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace finder_tools
