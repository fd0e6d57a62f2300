#pragma once
// The last step of carrying out a request: the action table finds the branch of the request's
// action. Each family's source fills the slots of its own actions, for example
//   void addFileActions(ActionHandlers& handlers) { handlers.add(ActionFamily::files, "cut", cut); }
// so a new branch is one slot filled, never one more comparison in a chain.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finder_tools/actions.h"
#include "finder_tools/records.h"
#include "finder_tools/tool_core.h"

namespace finder_tools {

// What a branch works on once the request has passed the common checks.
struct ActionCall {
  FinderRequest request;
  std::vector<ToolCore::Path> selection{};
  // Resolved from the value for "copy-to", "move-to" and "open-directory" only.
  std::optional<ToolCore::Path> destination{};
};

// Carries an action out: the result message for the user, or an error.
using ActionHandler = std::function<std::string(ToolCore& core, const ActionCall& call)>;

// One slot per row of the action table. Actions that share a branch share a handler.
class ActionHandlers {
 public:
  // Fills the slot of an action of `family`. An empty handler, an unknown identifier, an action
  // of another family or a slot already filled is a programming error (std::logic_error).
  void add(ActionFamily family, std::string_view action, ActionHandler handler);
  // The handler of an action; nullptr when the identifier is unknown or its slot is empty.
  const ActionHandler* find(std::string_view action) const;
  // Runs the handler of the call's action. ToolFailure "未知操作" for an identifier outside the
  // registry; std::logic_error for a registered action whose slot nobody filled.
  std::string run(ToolCore& core, const ActionCall& call) const;

 private:
  std::array<ActionHandler, toolActionCount> slots_{};
};

}  // namespace finder_tools
