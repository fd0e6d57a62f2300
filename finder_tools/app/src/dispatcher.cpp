// run(): the checks every request passes, in order, before its action's branch.
#include "nivola_tools/dispatcher.h"

#include "finder_tools/actions.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/panels.h"

namespace nivola_tools {

namespace {

using finder_tools::FinderRequest;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;

constexpr std::size_t kMaxValueBytes = 16'000;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isOneOf(std::string_view action, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (action == name) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& builtins() {
  static const std::vector<std::string> formats = {"txt", "md", "rtf", "xml", "json", "csv",  "html", "css",
                                                   "js",  "py", "sh",  "svg", "docx", "xlsx", "pptx"};
  return formats;
}

const ActionHandlers& actionHandlers() {
  static const ActionHandlers handlers = [] {
    ActionHandlers made;
    addFileActions(made);
    addWorkspaceActions(made);
    addAttributeActions(made);
    addPanelActions(made);
    addMediaActions(made);
    return made;
  }();
  return handlers;
}

std::string completionMessage(const ActionCall& call) {
  return "已完成 " + finder_tools::actionTitle(call.request.action) + "（" + std::to_string(call.selection.size()) +
         " 项）";
}

std::string run(ToolCore& core, const FinderRequest& request, bool trustedFinder) {
  const std::string& action = request.action;
  if (!finder_tools::isToolAction(action)) throw ToolFailure("未知操作");

  ActionCall call{request};
  call.selection = core.selected(request.paths);

  if (call.selection.empty() && !finder_tools::isPathlessAction(action)) {
    if (action == "copy-path" && request.target) {
      call.selection = {core.source(*request.target)};
    } else {
      const bool folders = action == "folder-icon" || action == "flatten";
      call.selection = pick("选择要处理的文件或文件夹", folders, true, std::nullopt, true);
      if (call.selection.empty()) return cancelled;
    }
  }

  if (request.value && request.value->size() > kMaxValueBytes) throw ToolFailure("选项内容过长");

  if (const auto& value = request.value) {
    if (isOneOf(action, {"copy-to", "move-to", "open-directory"})) call.destination = core.destination(*value);
    if (action == "terminal") core.terminalApplication(*value);
    if (action == "new-file" && startsWith(*value, "template:")) core.savedTemplate(*value);
    if (action == "folder-label" || (action == "folder-icon" && *value != "custom")) core.labelNumber(*value);
  }

  if (request.external.value_or(false)) {
    const bool trustedAction = trustedFinder && !isOneOf(action, {"copy-to", "move-to", "open-directory"});
    const bool ownConfirmation = isOneOf(action, {"batch-rename", "delete-permanent"});
    if (!trustedAction && !ownConfirmation) {
      std::string text = "将对以下位置执行操作：\n";
      std::vector<std::string> lines;
      for (const Path& item : call.selection) lines.push_back(item.string());
      if (request.target) lines.push_back(*request.target);
      for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
      if (call.destination) text += "\n目标目录：" + call.destination->string();
      if (alert("Nivola · " + finder_tools::actionTitle(action), text, {"继续", "取消"}) != 0) return cancelled;
    }
  }

  const finder_tools::ActionHandler* handler = actionHandlers().find(action);
  if (!handler) throw ToolFailure("此版本尚不支持该操作");
  try {
    return (*handler)(core, call);
  } catch (const finder_tools::ToolCancelled&) {
    return cancelled;
  }
}

}  // namespace nivola_tools
