#pragma once
// The message of the ToolFailure a call throws, or "(no failure)".
#include <functional>
#include <string>

#include "finder_tools/tool_core.h"

namespace finder_tools::testing {

inline std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const ToolFailure& error) {
    return error.message;
  }
  return "(no failure)";
}

}  // namespace finder_tools::testing
