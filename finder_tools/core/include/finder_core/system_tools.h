#pragma once
// Where the system tools the Finder tools run are found on this machine. A tool that Linux has
// too runs from its own path; one that only the Finder's system has stays at its fixed path below
// the platform's system root, where it is absent unless something put it there.
#include <string>
#include <string_view>

namespace finder_tools {

// The path to start for a tool's fixed system path ("/usr/bin/zip", "/usr/bin/pluginkit").
std::string systemToolPath(std::string_view fixedPath);

}  // namespace finder_tools
