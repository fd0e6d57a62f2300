#include "finder_tools/actions.h"

#include <algorithm>
#include <array>

#include "finder_tools/records.h"

namespace finder_tools {

namespace {

constexpr ActionFamily files = ActionFamily::files;
constexpr ActionFamily media = ActionFamily::media;
constexpr ActionFamily attributes = ActionFamily::attributes;

// The one declaration of the actions. The order is the registry order: requests, hidden menu
// items and the settings menu all follow it.
constexpr std::array<ToolAction, toolActionCount> kActions = {{
    // identifier          title                    family      pathless settings-only text tool
    {"new-file", "新建文件", files, true, 5, 0},
    {"copy-to", "复制文件到…", files, false, 0, 0},
    {"move-to", "移动文件到…", files, false, 0, 0},
    {"favorites", "常用目录", files, true, 4, 0},
    {"open-directory", "打开常用目录", files, true, 0, 0},
    {"folder-icon", "文件夹图标", attributes, false, 0, 0},
    {"folder-label", "颜色标签", attributes, false, 0, 0},
    {"file-info", "文件信息与校验值", attributes, false, 0, 0},
    {"desktop-alias", "发送替身到桌面", files, false, 0, 0},
    {"airdrop", "隔空投送", files, false, 0, 0},
    {"copy-name", "拷贝文件名称", files, false, 0, 0},
    {"folder-from-name", "根据文件名新建文件夹", files, false, 0, 0},
    {"cut", "剪切文件", files, false, 0, 0},
    {"paste", "粘贴文件", files, true, 0, 0},
    {"copy-path", "拷贝路径", files, false, 0, 0},
    {"open-with", "使用指定应用打开…", files, false, 0, 0},
    {"terminal", "在终端打开当前位置", files, true, 0, 0},
    {"hidden", "隐藏／显示文件", attributes, false, 0, 0},
    {"extension-hidden", "隐藏／显示扩展名", attributes, false, 0, 0},
    {"trash", "移到废纸篓", attributes, false, 0, 0},
    {"delete-permanent", "彻底删除…", attributes, false, 0, 0},
    {"make-writable", "允许本人写入", attributes, false, 0, 0},
    {"png", "转换 PNG", media, false, 0, 0},
    {"jpeg", "转换 JPG", media, false, 0, 0},
    {"webp", "转换 WebP", media, false, 0, 0},
    {"icns", "转换 ICNS", media, false, 0, 0},
    {"mac-iconset", "生成 macOS 图标集", media, false, 0, 0},
    {"ios-iconset", "生成 iOS 图标集", media, false, 0, 0},
    {"translate-baidu", "百度翻译", media, true, 7, 2},
    {"translate-google", "谷歌翻译", media, true, 8, 3},
    {"qrcode", "文字转二维码", media, true, 6, 1},
    {"flatten", "解散文件夹…", attributes, false, 0, 0},
    {"wallpaper", "设为墙纸", media, false, 0, 0},
    {"compress", "压缩为 ZIP", files, false, 0, 0},
    {"extract", "解压缩…", files, false, 0, 0},
    {"ishot", "使用 iShot…", media, false, 0, 0},
    {"fastzip", "使用 FastZip…", media, false, 0, 0},
    {"templates", "管理文件模板", media, true, 3, 0},
    {"extension-settings", "", media, true, 1, 0},
    {"settings", "右键工具设置", media, true, 2, 0},
    {"menu-preferences", "自定义右键菜单", media, true, 0, 0},
    {"repair-name", "修复乱码文件名…", attributes, false, 0, 0},
    {"batch-rename", "批量重命名…", attributes, false, 0, 0},
    {"screenshot", "截图", media, true, 0, 0},
    {"pin-image", "贴图", media, false, 0, 0},
    {"annotate", "标注图片", media, false, 0, 0},
}};

// The places of a menu list are 1..n, each taken once.
constexpr bool placesAreDense(std::uint8_t ToolAction::*place) {
  std::size_t count = 0;
  for (const ToolAction& row : kActions) count += row.*place != 0;
  for (std::size_t wanted = 1; wanted <= count; ++wanted) {
    std::size_t holders = 0;
    for (const ToolAction& row : kActions) holders += row.*place == wanted;
    if (holders != 1) return false;
  }
  return true;
}

constexpr bool identifiersAreUnique() {
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    for (std::size_t j = i + 1; j < kActions.size(); ++j) {
      if (kActions[i].identifier == kActions[j].identifier) return false;
    }
  }
  return true;
}

constexpr bool textToolsAreSettingsOnly() {
  return std::all_of(kActions.begin(), kActions.end(),
                     [](const ToolAction& row) { return row.textTool == 0 || row.settingsOnly != 0; });
}

static_assert(identifiersAreUnique());
static_assert(placesAreDense(&ToolAction::settingsOnly) && placesAreDense(&ToolAction::textTool));
static_assert(textToolsAreSettingsOnly());

template <class Keep>
std::vector<std::string> identifiersWhere(Keep keep) {
  std::vector<std::string> result;
  for (const ToolAction& row : kActions) {
    if (keep(row)) result.emplace_back(row.identifier);
  }
  return result;
}

// The identifiers that hold a place in a menu list, in the list's order.
std::vector<std::string> identifiersByPlace(std::uint8_t ToolAction::*place) {
  std::vector<std::string> result(kActions.size());
  std::size_t count = 0;
  for (const ToolAction& row : kActions) {
    if (row.*place == 0) continue;
    result[row.*place - 1] = row.identifier;
    ++count;
  }
  result.resize(count);
  return result;
}

}  // namespace

std::span<const ToolAction, toolActionCount> toolActionTable() { return kActions; }

const ToolAction* findToolAction(std::string_view action) {
  auto found =
      std::find_if(kActions.begin(), kActions.end(), [&](const ToolAction& row) { return row.identifier == action; });
  return found == kActions.end() ? nullptr : &*found;
}

const ToolAction& toolAction(std::string_view action) {
  if (const ToolAction* row = findToolAction(action)) return *row;
  throw ToolFailure("未知操作");
}

const std::vector<std::string>& toolActions() {
  static const std::vector<std::string> actions = identifiersWhere([](const ToolAction&) { return true; });
  return actions;
}

bool isToolAction(std::string_view action) { return findToolAction(action) != nullptr; }

const std::map<std::string, std::string, std::less<>>& titles() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> result;
    for (const ToolAction& row : kActions) {
      if (!row.title.empty()) result.emplace(row.identifier, row.title);
    }
    return result;
  }();
  return table;
}

std::string actionTitle(std::string_view action) {
  const ToolAction* row = findToolAction(action);
  return std::string(row && !row->title.empty() ? row->title : action);
}

const std::vector<std::string>& pathlessActions() {
  static const std::vector<std::string> actions = identifiersWhere([](const ToolAction& row) { return row.pathless; });
  return actions;
}

bool isPathlessAction(std::string_view action) {
  const ToolAction* row = findToolAction(action);
  return row && row->pathless;
}

const std::vector<std::string>& settingsOnlyActions() {
  static const std::vector<std::string> actions = identifiersByPlace(&ToolAction::settingsOnly);
  return actions;
}

const std::vector<std::string>& textTools() {
  static const std::vector<std::string> actions = identifiersByPlace(&ToolAction::textTool);
  return actions;
}

const std::vector<TerminalApplication>& terminalApplications() {
  static const std::vector<TerminalApplication> applications = {
      {"terminal", "终端", "com.apple.Terminal"},
      {"iterm", "iTerm2", "com.googlecode.iterm2"},
      {"vscode", "Visual Studio Code", "com.microsoft.VSCode"},
      {"sublime", "Sublime Text", "com.sublimetext.4"},
      {"emacs", "Emacs", "org.gnu.Emacs"},
  };
  return applications;
}

}  // namespace finder_tools
