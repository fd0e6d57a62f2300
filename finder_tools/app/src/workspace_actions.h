#pragma once
// The branches that hand items to other applications through the workspace.
#include "finder_core/action_dispatch.h"

namespace nivola_tools {
void addWorkspaceActions(finder_tools::ActionHandlers& handlers);
}  // namespace nivola_tools
