#pragma once
// Where the system tools the Finder tools run are found on this machine: as ToolCore's default
// table places them, and a tool it does not name at its fixed path below the platform's system
// root, where it is absent unless something put it there.
#include <string>
#include <string_view>

namespace finder_tools {

// The path to start for a tool's fixed system path ("/usr/bin/zip", "/usr/bin/pluginkit").
std::string systemToolPath(std::string_view fixedPath);

}  // namespace finder_tools
