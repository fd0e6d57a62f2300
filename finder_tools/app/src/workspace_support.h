#pragma once
// What the tools ask of the workspace beyond opening: where an application is, and its errors.
#include <optional>
#include <stdexcept>
#include <string>

#include <platform/workspace.h>

#include "finder_tools/applications.h"
#include "nivola_tools/dialogs.h"

namespace nivola_tools {

using finder_tools::applicationURL;
// The Finder, which selects revealed items in a window of its own.
std::string finderApplicationPath();
// "file://" and the path, percent-encoded.
std::string fileURL(const std::string& path);

}  // namespace nivola_tools
