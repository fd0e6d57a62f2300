#pragma once
// Whether the workspace knows an application with a bundle identifier.
#include <string_view>

namespace finder_tools::detail {
bool applicationInstalled(std::string_view bundleIdentifier);
}  // namespace finder_tools::detail
