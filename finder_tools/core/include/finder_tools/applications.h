#pragma once
// Where the workspace finds an application by its bundle identifier.
#include <optional>
#include <string>

namespace finder_tools {

// The bundle of the application with the identifier that Launch Services knows, if it is still
// there.
std::optional<std::string> applicationURL(const std::string& bundleIdentifier);

}  // namespace finder_tools
