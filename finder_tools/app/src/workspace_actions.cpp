// The branches that open folders and hand items to other applications, and the workspace
// lookups they share.

#include <platform/files.h>
#include <platform/runloop.h>
#include <platform/sharing.h>
#include <platform/workspace.h>

#include "base/url.h"
#include "finder_tools/actions.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "workspace_support.h"

namespace nivola_tools {

namespace {

namespace files = platform::files;
namespace workspace = platform::workspace;
using finder_tools::ActionFamily;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;

std::string describe(const workspace::Error& error) {
  return "The operation couldn’t be completed. (" +
         (error.domain.empty() ? std::string("NSCocoaErrorDomain") : error.domain) + " error " +
         std::to_string(error.code) + ".)";
}

std::string openDirectory(ToolCore& core, const ActionCall& call) {
  std::optional<Path> destination = call.destination;
  if (!destination) {
    destination = folderDestination(core, "打开常用目录");
    if (!destination) return cancelled;
  }
  const Path folder = core.directory(destination->string());
  if (!workspace::openURL(fileURL(folder.string()))) throw ToolFailure("无法打开该目录");
  return "已打开目录";
}

std::string favorites(ToolCore& core, const ActionCall&) {
  finder_tools::ToolPreferences preferences = core.load();
  std::vector<std::string> entries = {"添加常用目录…", "移除常用目录…"};
  entries.insert(entries.end(), preferences.favorites.begin(), preferences.favorites.end());
  const std::optional<std::size_t> chosen = choose("常用目录", entries);
  if (!chosen) return cancelled;
  if (*chosen == 0) {
    const std::vector<Path> picked = pick("添加常用目录", true, false, std::nullopt, false);
    if (picked.empty()) return "已完成";
    const std::string path = picked.front().string();
    auto& list = preferences.favorites;
    if (std::find(list.begin(), list.end(), path) == list.end()) {
      list.push_back(path);
      core.save(preferences);
    }
    return "已完成";
  }
  if (*chosen == 1) {
    const std::optional<std::size_t> removed = choose("移除哪个目录？", preferences.favorites);
    if (!removed) return "已完成";
    preferences.favorites.erase(preferences.favorites.begin() + static_cast<std::ptrdiff_t>(*removed));
    core.save(preferences);
    return "已完成";
  }
  workspace::openURL(fileURL(preferences.favorites[*chosen - 2]));
  return "已完成";
}

std::string terminal(ToolCore& core, const ActionCall& call) {
  const std::optional<Path> folder = location(core, call.request, call.selection);
  if (!folder) return cancelled;
  std::string identifier;
  if (call.request.value) {
    identifier = *call.request.value;
  } else {
    std::vector<const finder_tools::TerminalApplication*> installed;
    for (const auto& application : finder_tools::terminalApplications()) {
      if (applicationURL(application.bundleIdentifier)) installed.push_back(&application);
    }
    std::vector<std::string> names;
    for (const auto* application : installed) names.push_back(application->displayName);
    const std::optional<std::size_t> chosen = choose("使用应用进入当前文件夹", names);
    if (!chosen) return cancelled;
    identifier = installed[*chosen]->identifier;
  }
  const finder_tools::TerminalApplication& application = core.terminalApplication(identifier);
  const std::optional<std::string> bundle = applicationURL(application.bundleIdentifier);
  if (!bundle) throw ToolFailure("尚未安装 " + application.displayName);
  if (!openFiles({*folder}, *bundle)) return cancelled;
  return "已打开";
}

std::string openWith(ToolCore&, const ActionCall& call) {
  const std::vector<Path> chosen =
      pick("选择用于打开文件的应用", false, false, std::vector<std::string>{std::string(applicationBundleType)}, false);
  if (chosen.empty()) return cancelled;
  if (!openFiles(call.selection, chosen.front())) return cancelled;
  return completionMessage(call);
}

std::string extract(ToolCore&, const ActionCall& call) {
  const std::optional<std::string> archiveUtility = applicationURL("com.apple.archiveutility");
  if (!archiveUtility) throw ToolFailure("找不到系统归档实用工具");
  if (!openFiles(call.selection, *archiveUtility)) return cancelled;
  return completionMessage(call);
}

std::string airdrop(ToolCore&, const ActionCall& call) {
  namespace sharing = platform::sharing;
  const auto service = sharing::SharingService::named(sharing::NSSharingServiceNameSendViaAirDrop);
  if (!service) throw ToolFailure("设备不支持隔空投送");
  std::vector<std::string> items;
  for (const Path& item : call.selection) items.push_back(item.string());
  service->perform(items);
  // The share goes on in the system's sheet; the run loop runs until a minute from now, events
  // included (the busy flag drops requests meanwhile). A quit ends the wait.
  (void)platform::runloop::RunLoop::current().wait([] { return false; }, 60);
  return completionMessage(call);
}

}  // namespace

WorkspaceError::WorkspaceError(const workspace::Error& error) : std::runtime_error(describe(error)), error(error) {}

std::string finderApplicationPath() {
  return platform::files::fixedSystemPath("/System/Library/CoreServices/Finder.app");
}

std::string fileURL(const std::string& path) {
  return "file://" + nivola::url::percentEncode(path, nivola::url::Keep::unreservedAndSlash);
}

void addWorkspaceActions(finder_tools::ActionHandlers& handlers) {
  const auto add = [&](std::string_view action, finder_tools::ActionHandler handler) {
    handlers.add(ActionFamily::files, action, std::move(handler));
  };
  add("open-directory", openDirectory);
  add("favorites", favorites);
  add("terminal", terminal);
  add("open-with", openWith);
  add("extract", extract);
  add("airdrop", airdrop);
}

}  // namespace nivola_tools
