#include "finder_tools/applications.h"

#include <platform/workspace.h>

namespace finder_tools {

std::optional<std::string> applicationURL(const std::string& bundleIdentifier) {
  return platform::workspace::urlForApplication(bundleIdentifier);
}

}  // namespace finder_tools
