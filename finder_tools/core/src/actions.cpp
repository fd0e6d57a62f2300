#include "finder_core/actions.h"

#include <algorithm>

namespace finder_tools {

namespace {
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

const std::vector<std::string>& toolActions() {
  static const std::vector<std::string> actions = {
      "new-file",        "copy-to",           "move-to",          "favorites",
      "open-directory",  "folder-icon",       "folder-label",     "file-info",
      "desktop-alias",   "airdrop",           "copy-name",        "folder-from-name",
      "cut",             "paste",             "copy-path",        "open-with",
      "terminal",        "hidden",            "extension-hidden", "trash",
      "delete-permanent", "make-writable",    "png",              "jpeg",
      "webp",            "icns",              "mac-iconset",      "ios-iconset",
      "translate-baidu", "translate-google",  "qrcode",           "flatten",
      "wallpaper",       "compress",          "extract",          "ishot",
      "fastzip",         "templates",         "extension-settings", "settings",
      "menu-preferences", "repair-name",      "batch-rename",     "screenshot",
      "pin-image",       "annotate",
  };
  return actions;
}

bool isToolAction(std::string_view action) { return contains(toolActions(), action); }

const std::map<std::string, std::string, std::less<>>& titles() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"new-file", "新建文件"},
      {"copy-to", "复制文件到…"},
      {"move-to", "移动文件到…"},
      {"favorites", "常用目录"},
      {"folder-icon", "文件夹图标"},
      {"folder-label", "颜色标签"},
      {"open-directory", "打开常用目录"},
      {"file-info", "文件信息与校验值"},
      {"desktop-alias", "发送替身到桌面"},
      {"airdrop", "隔空投送"},
      {"copy-name", "拷贝文件名称"},
      {"folder-from-name", "根据文件名新建文件夹"},
      {"cut", "剪切文件"},
      {"paste", "粘贴文件"},
      {"copy-path", "拷贝路径"},
      {"open-with", "使用指定应用打开…"},
      {"terminal", "在终端打开当前位置"},
      {"hidden", "隐藏／显示文件"},
      {"extension-hidden", "隐藏／显示扩展名"},
      {"trash", "移到废纸篓"},
      {"delete-permanent", "彻底删除…"},
      {"make-writable", "允许本人写入"},
      {"png", "转换 PNG"},
      {"jpeg", "转换 JPG"},
      {"webp", "转换 WebP"},
      {"icns", "转换 ICNS"},
      {"mac-iconset", "生成 macOS 图标集"},
      {"ios-iconset", "生成 iOS 图标集"},
      {"translate-baidu", "百度翻译"},
      {"translate-google", "谷歌翻译"},
      {"qrcode", "文字转二维码"},
      {"flatten", "解散文件夹…"},
      {"wallpaper", "设为墙纸"},
      {"compress", "压缩为 ZIP"},
      {"extract", "解压缩…"},
      {"ishot", "使用 iShot…"},
      {"fastzip", "使用 FastZip…"},
      {"templates", "管理文件模板"},
      {"settings", "右键工具设置"},
      {"menu-preferences", "自定义右键菜单"},
      {"repair-name", "修复乱码文件名…"},
      {"batch-rename", "批量重命名…"},
      {"screenshot", "截图"},
      {"pin-image", "贴图"},
      {"annotate", "标注图片"},
  };
  return table;
}

std::string actionTitle(std::string_view action) {
  const auto& table = titles();
  auto found = table.find(action);
  return found == table.end() ? std::string(action) : found->second;
}

const std::vector<std::string>& pathlessActions() {
  static const std::vector<std::string> actions = {
      "extension-settings", "settings", "menu-preferences", "templates",        "favorites",
      "open-directory",     "new-file", "paste",            "terminal",         "translate-baidu",
      "translate-google",   "qrcode",   "screenshot",
  };
  return actions;
}

bool isPathlessAction(std::string_view action) { return contains(pathlessActions(), action); }

const std::vector<std::string>& settingsOnlyActions() {
  static const std::vector<std::string> actions = {
      "extension-settings", "settings", "templates", "favorites",
      "new-file",           "qrcode",   "translate-baidu", "translate-google",
  };
  return actions;
}

const std::vector<std::string>& textTools() {
  static const std::vector<std::string> actions = {"qrcode", "translate-baidu", "translate-google"};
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
