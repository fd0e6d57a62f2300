#include "finder_core/system_tools.h"

#include <array>
#include <utility>

#include <platform/state.h>

namespace finder_tools {

namespace {

// Fixed path and whether this machine has the same tool there.
constexpr std::array<std::pair<std::string_view, bool>, 2> kTools = {{
    {"/usr/bin/zip", true},
    {"/usr/bin/pluginkit", false},
}};

}  // namespace

std::string systemToolPath(std::string_view fixedPath) {
  for (const auto& [path, native] : kTools) {
    if (path == fixedPath && native) return std::string(path);
  }
  return platform::state::systemPath(fixedPath);
}

}  // namespace finder_tools
