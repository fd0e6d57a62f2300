#include "finder_tools/action_dispatch.h"

#include <stdexcept>

namespace finder_tools {

namespace {
std::size_t slotOf(const ToolAction& row) { return static_cast<std::size_t>(&row - toolActionTable().data()); }
}  // namespace

void ActionHandlers::add(ActionFamily family, std::string_view action, ActionHandler handler) {
  const std::string name(action);
  const ToolAction* row = findToolAction(action);
  if (!row) throw std::logic_error("no action \"" + name + "\" to handle");
  if (row->family != family) throw std::logic_error("\"" + name + "\" belongs to another family");
  if (!handler) throw std::logic_error("empty handler for \"" + name + "\"");
  ActionHandler& slot = slots_[slotOf(*row)];
  if (slot) throw std::logic_error("\"" + name + "\" is handled already");
  slot = std::move(handler);
}

const ActionHandler* ActionHandlers::find(std::string_view action) const {
  const ToolAction* row = findToolAction(action);
  if (!row) return nullptr;
  const ActionHandler& slot = slots_[slotOf(*row)];
  return slot ? &slot : nullptr;
}

std::string ActionHandlers::run(ToolCore& core, const ActionCall& call) const {
  const ActionHandler& slot = slots_[slotOf(toolAction(call.request.action))];
  if (!slot) throw std::logic_error("no handler for \"" + call.request.action + "\"");
  return slot(core, call);
}

}  // namespace finder_tools
