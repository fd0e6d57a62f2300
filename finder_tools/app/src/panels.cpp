// The settings menu, the template manager and the extension registration, and the dispatcher
// branches that open them.
#include "nivola_tools/panels.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include <platform/bundle.h>
#include <platform/files.h>
#include <platform/process.h>
#include <platform/runloop.h>
#include <platform/workspace.h>

#include "finder_tools/actions.h"
#include "finder_tools/menu_preferences.h"
#include "finder_tools/system_tools.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "nivola_tools/shell.h"

namespace nivola_tools {

namespace {

namespace files = platform::files;
namespace workspace = platform::workspace;
using finder_tools::ActionFamily;
using finder_tools::FinderRequest;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;

constexpr double kSlice = 0.05;
constexpr int kNameAttempts = 64;

constexpr const char* kSystemSettingsIdentifier = "com.apple.systempreferences";
constexpr const char* kExtensionList =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension?ExtensionItems";
constexpr const char* kExtensionsPreferences = "x-apple.systempreferences:com.apple.ExtensionsPreferences";
constexpr const char* kLoginItems = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

const std::string kRegistrationFailed = "扩展注册未完成，请确认 Nivola 已安装在应用程序目录。";
const std::string kRegistrationPending = "扩展注册尚未完成，请稍后重试。";

using Waited = platform::runloop::RunLoop::Waited;

Waited spinUntil(const std::function<bool()>& done, double seconds) {
  return platform::runloop::RunLoop::current().wait(done, seconds, kSlice);
}

// Runs the system's extension registration; the note to append (empty when it went through), or
// nothing when a quit ended the wait (the tool is ended as at the deadline).
std::optional<std::string> registerExtension(const std::string& extensionPath) {
  namespace process = platform::process;
  process::SpawnOptions options;
  options.arguments = {"-a", extensionPath};
  options.input = process::Stdio::null;
  options.output = process::Stdio::null;
  options.error = process::Stdio::null;
  // A group of its own, so that what it started is ended with it; and it ends with us.
  options.newSession = true;
  options.endsWithCaller = true;
  std::optional<process::Process> child;
  try {
    child.emplace(process::Process::spawn(finder_tools::systemToolPath("/usr/bin/pluginkit"), options));
  } catch (const std::exception&) {
    return kRegistrationFailed;
  }
  const Waited waited = spinUntil([&] { return !child->running(); }, kRegistrationWaitSeconds);
  if (waited != Waited::done) {
    // Reaped here, so no stopped tool outlives the request.
    child->endGroup();
    if (waited == Waited::stopped) return std::nullopt;
    return kRegistrationPending;
  }
  return child->wait().success() ? std::string() : kRegistrationFailed;
}

// Asks System Settings to show the location; true when it answered in time without an error,
// nothing when a quit ended the wait.
std::optional<bool> openDestination(const std::string& location, const std::string& systemSettings) {
  struct Answer {
    std::mutex mutex;
    bool failed = false;
    std::atomic<bool> done{false};
  };
  auto answer = std::make_shared<Answer>();
  workspace::OpenConfiguration configuration;
  configuration.activates = true;
  workspace::openURLs({location}, systemSettings, configuration,
                      [answer](std::optional<workspace::RunningApplication>, std::optional<workspace::Error> error) {
                        {
                          std::lock_guard lock(answer->mutex);
                          answer->failed = error.has_value();
                        }
                        answer->done = true;
                      });
  const Waited waited = spinUntil([&] { return answer->done.load(); }, kSettingsOpenWaitSeconds);
  if (waited == Waited::stopped) return std::nullopt;
  if (waited == Waited::timedOut) return false;
  std::lock_guard lock(answer->mutex);
  return !answer->failed;
}

std::string lastComponent(const Path& path) {
  std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

// Copies the template file into the folder under a free name, readable by the user alone.
Path importCopy(const ToolCore& core, const Path& folder, const Path& chosen) {
  for (int attempt = 1;; ++attempt) {
    const Path target = core.unique(folder, lastComponent(chosen));
    try {
      files::copyItem(chosen.string(), target.string());
    } catch (const files::FileError& error) {
      if (error.errorNumber() != EEXIST || attempt == kNameAttempts || !files::itemExists(target.string(), false))
        throw;
      continue;
    }
    const files::ItemType type = files::itemType(target.string(), false);
    if (type == files::ItemType::regular) files::setPermissions(target.string(), 0600);
    if (type == files::ItemType::directory) files::setPermissions(target.string(), 0700);
    return target;
  }
}

void chooseAndRun(ToolCore& core) {
  const std::vector<Path> items = pick("选择文件或文件夹", false, true, std::nullopt, true);
  if (items.empty()) return;
  std::vector<std::string> actions;
  std::vector<std::string> titles;
  for (const finder_tools::ToolAction& row : finder_tools::toolActionTable()) {
    if (row.settingsOnly != 0) continue;
    actions.emplace_back(row.identifier);
    titles.push_back(finder_tools::actionTitle(row.identifier));
  }
  const std::optional<std::size_t> chosen = choose("选择操作", titles);
  if (!chosen) return;
  FinderRequest request{actions[*chosen], {}, std::nullopt, std::nullopt, std::nullopt};
  for (const Path& item : items) request.paths.push_back(item.string());
  execute(core, request, false);
}

void textTool(ToolCore& core) {
  const std::vector<std::string>& tools = finder_tools::textTools();
  std::vector<std::string> titles;
  for (const std::string& tool : tools) titles.push_back(finder_tools::actionTitle(tool));
  const std::optional<std::size_t> chosen = choose("文字工具", titles);
  if (!chosen) return;
  execute(core, FinderRequest{tools[*chosen], {}, std::nullopt, std::nullopt, std::nullopt}, false);
}

}  // namespace

std::string openExtensionSettings(ToolCore&) {
  const std::optional<platform::bundle::Bundle> main = platform::bundle::Bundle::main();
  const std::string bundlePath = main ? main->path() : std::string();
  if (main) (void)workspace::registerURL(*main, true);
  const std::optional<std::string> note = registerExtension(files::joinPath(bundlePath, kExtensionBundlePath));
  // Quitting: nothing more is asked of the system.
  if (!note) return cancelled;

  const std::optional<std::string> systemSettings = workspace::urlForApplication(kSystemSettingsIdentifier);
  if (!systemSettings) throw ToolFailure("未找到系统设置。请手动打开：系统设置 → 通用 → 登录项与扩展。");
  const std::string first =
      platform::process::operatingSystemVersion().majorVersion >= 15 ? kExtensionList : kExtensionsPreferences;
  std::optional<bool> opened = openDestination(first, *systemSettings);
  if (opened == false) opened = openDestination(kLoginItems, *systemSettings);
  if (!opened) return cancelled;
  if (!*opened) throw ToolFailure("系统设置未能打开。请手动打开：系统设置 → 通用 → 登录项与扩展 → Nivola Tools。");
  return "已请求打开系统扩展设置。请在扩展列表找到 Nivola Tools，打开右侧开关并点完成；打开设置不会自动启用扩展。" +
         *note;
}

void settings(ToolCore& core) {
  const std::optional<std::size_t> entry = choose(
      "Nivola 右键工具",
      {"前往 Finder 扩展设置", "管理新建文件模板", "管理常用目录", "选择文件并使用工具…", "文字工具…", "退出右键工具"});
  if (!entry) return;
  switch (*entry) {
    case 0: try { (void)openExtensionSettings(core);
      } catch (const std::exception& error) {
        alert("无法打开系统扩展设置", failureMessage(error), {"好"});
      }
      return;
    case 1: templates(core); return;
    case 2: try { (void)run(core, FinderRequest{"favorites", {}, std::nullopt, std::nullopt, std::nullopt}, false);
      } catch (const std::exception&) {
        // The favourites manager reports nothing from here.
      }
      return;
    case 3: chooseAndRun(core); return;
    case 4: textTool(core); return;
    default:
      // Quitting: the application's main loop ends, and with it the program.
      platform::runloop::RunLoop::main().stop();
      return;
  }
}

void templates(ToolCore& core) {
  finder_tools::ToolPreferences preferences = core.load();
  std::vector<std::string> entries = {"导入模板…", "移除模板…"};
  for (const auto& saved : preferences.templates) entries.push_back(saved.name);
  const std::optional<std::size_t> chosen = choose("文件模板", entries);
  if (!chosen) return;
  try {
    if (*chosen == 0) {
      const std::vector<Path> picked = pick("选择真实模板文件或 iWork 文稿", false, false, std::nullopt, false);
      if (picked.empty()) return;
      const Path folder = core.store.parent_path() / "Templates";
      files::createDirectories(folder.string(), 0700);
      const Path copy = importCopy(core, folder, picked.front());
      preferences.templates.push_back({lastComponent(picked.front()), copy.string()});
      core.save(preferences);
    } else if (*chosen == 1) {
      std::vector<std::string> names;
      for (const auto& saved : preferences.templates) names.push_back(saved.name);
      const std::optional<std::size_t> removed = choose("移除哪个模板（原文件不受影响）？", names);
      if (!removed) return;
      // The copied file stays in the templates folder.
      preferences.templates.erase(preferences.templates.begin() + static_cast<std::ptrdiff_t>(*removed));
      core.save(preferences);
    } else {
      reveal({Path(preferences.templates[*chosen - 2].path)});
    }
  } catch (const std::exception& error) {
    alert("模板操作失败", failureMessage(error), {"好"});
  }
}

namespace {

std::string templatesAction(ToolCore& core, const ActionCall&) {
  templates(core);
  return "模板已更新";
}

std::string settingsAction(ToolCore& core, const ActionCall&) {
  settings(core);
  return "设置已关闭";
}

std::string extensionSettingsAction(ToolCore& core, const ActionCall&) { return openExtensionSettings(core); }

std::string menuPreferencesAction(ToolCore& core, const ActionCall& call) {
  constexpr std::size_t kMaxBytes = 16'000;
  const std::optional<std::string>& value = call.request.value;
  if (!value || value->size() > kMaxBytes) throw ToolFailure("菜单配置无效");
  const finder_tools::FinderMenuPreferences menu = finder_tools::FinderMenuPreferences::decode(*value).validated();
  finder_tools::ToolPreferences preferences = core.load();
  preferences.menu = menu;
  core.save(preferences);
  return "右键菜单已更新";
}

}  // namespace

void addPanelActions(ActionHandlers& handlers) {
  const auto add = [&](std::string_view action, finder_tools::ActionHandler handler) {
    handlers.add(ActionFamily::media, action, std::move(handler));
  };
  add("templates", templatesAction);
  add("settings", settingsAction);
  add("extension-settings", extensionSettingsAction);
  add("menu-preferences", menuPreferencesAction);
}

}  // namespace nivola_tools
