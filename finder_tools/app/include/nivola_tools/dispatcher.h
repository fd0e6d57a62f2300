#pragma once
// The one dispatcher of every tool request: the checks, the selection, the confirmation of
// requests made outside the tools' own menus, then the branch of the action.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "finder_tools/action_dispatch.h"
#include "finder_tools/records.h"
#include "finder_tools/tool_core.h"

namespace nivola_tools {

using finder_tools::ActionCall;
using finder_tools::ActionHandlers;

// The 15 built-in new-file formats, in order.
const std::vector<std::string>& builtins();

// The branches this program carries, one family after the other.
const ActionHandlers& actionHandlers();
void addFileActions(ActionHandlers& handlers);
// Folders opened and items handed to other applications through the workspace.
void addWorkspaceActions(ActionHandlers& handlers);
void addAttributeActions(ActionHandlers& handlers);
void addMediaActions(ActionHandlers& handlers);

// The result message for the user, or an error (ToolFailure or a platform file error).
// trustedFinder: the request came as a URL from the signed Finder extension.
std::string run(finder_tools::ToolCore& core, const finder_tools::FinderRequest& request, bool trustedFinder);

// "已完成 " + the action's title + "（" + the selection's size + " 项）".
std::string completionMessage(const ActionCall& call);

// What the user reads for a request of the action that failed with the error: a ToolFailure's own
// message; for an error of the system (a file operation, a process) a short text naming what
// failed and why. Never empty.
std::string failureMessage(const std::exception& error, std::string_view action = {});

// What run() answers for a dialog the user cancelled.
inline const std::string cancelled = "已取消";

}  // namespace nivola_tools
