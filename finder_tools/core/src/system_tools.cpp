#include "finder_tools/system_tools.h"

#include <platform/files.h>

#include "finder_tools/tool_core.h"

namespace finder_tools {

std::string systemToolPath(std::string_view fixedPath) {
  const auto tools = defaultSystemTools();
  if (const auto it = tools.find(fixedPath); it != tools.end()) return it->second.string();
  return platform::files::fixedSystemPath(fixedPath);
}

}  // namespace finder_tools
