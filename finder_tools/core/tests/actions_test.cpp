#include "finder_tools/actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <set>
#include <thread>

#include "finder_tools/records.h"

using namespace finder_tools;

namespace finder_tools {
void PrintTo(ActionFamily family, std::ostream* out) {
  *out << (family == ActionFamily::files ? "files" : family == ActionFamily::media ? "media" : "attributes");
}
}  // namespace finder_tools

namespace {

struct ExpectedAction {
  const char* identifier;
  const char* title;  // nullptr: no title
  bool pathless;
  ActionFamily family;
};

constexpr ActionFamily F = ActionFamily::files;
constexpr ActionFamily M = ActionFamily::media;
constexpr ActionFamily A = ActionFamily::attributes;

// The registry as the tools document it: order, titles, empty-selection rule and the family
// whose branches carry each action out.
const ExpectedAction kExpected[] = {
    {"new-file", "新建文件", true, F},
    {"copy-to", "复制文件到…", false, F},
    {"move-to", "移动文件到…", false, F},
    {"favorites", "常用目录", true, F},
    {"open-directory", "打开常用目录", true, F},
    {"folder-icon", "文件夹图标", false, A},
    {"folder-label", "颜色标签", false, A},
    {"file-info", "文件信息与校验值", false, A},
    {"desktop-alias", "发送替身到桌面", false, F},
    {"airdrop", "隔空投送", false, F},
    {"copy-name", "拷贝文件名称", false, F},
    {"folder-from-name", "根据文件名新建文件夹", false, F},
    {"cut", "剪切文件", false, F},
    {"paste", "粘贴文件", true, F},
    {"copy-path", "拷贝路径", false, F},
    {"open-with", "使用指定应用打开…", false, F},
    {"terminal", "在终端打开当前位置", true, F},
    {"hidden", "隐藏／显示文件", false, A},
    {"extension-hidden", "隐藏／显示扩展名", false, A},
    {"trash", "移到废纸篓", false, A},
    {"delete-permanent", "彻底删除…", false, A},
    {"make-writable", "允许本人写入", false, A},
    {"png", "转换 PNG", false, M},
    {"jpeg", "转换 JPG", false, M},
    {"webp", "转换 WebP", false, M},
    {"icns", "转换 ICNS", false, M},
    {"mac-iconset", "生成 macOS 图标集", false, M},
    {"ios-iconset", "生成 iOS 图标集", false, M},
    {"translate-baidu", "百度翻译", true, M},
    {"translate-google", "谷歌翻译", true, M},
    {"qrcode", "文字转二维码", true, M},
    {"flatten", "解散文件夹…", false, A},
    {"wallpaper", "设为墙纸", false, M},
    {"compress", "压缩为 ZIP", false, F},
    {"extract", "解压缩…", false, F},
    {"ishot", "使用 iShot…", false, M},
    {"fastzip", "使用 FastZip…", false, M},
    {"templates", "管理文件模板", true, M},
    {"extension-settings", nullptr, true, M},
    {"settings", "右键工具设置", true, M},
    {"menu-preferences", "自定义右键菜单", true, M},
    {"repair-name", "修复乱码文件名…", false, A},
    {"batch-rename", "批量重命名…", false, A},
    {"screenshot", "截图", true, M},
    {"pin-image", "贴图", false, M},
    {"annotate", "标注图片", false, M},
};

const std::vector<std::string> kSettingsOnly = {"extension-settings", "settings",        "templates",
                                                "favorites",          "new-file",        "qrcode",
                                                "translate-baidu",    "translate-google"};
const std::vector<std::string> kTextTools = {"qrcode", "translate-baidu", "translate-google"};

std::size_t placeIn(const std::vector<std::string>& list, std::string_view action) {
  auto found = std::find(list.begin(), list.end(), action);
  return found == list.end() ? 0 : static_cast<std::size_t>(found - list.begin()) + 1;
}

}  // namespace

TEST(ToolActionsTest, TableMatchesTheDocumentedRegistry) {
  const auto table = toolActionTable();
  ASSERT_EQ(table.size(), std::size(kExpected));
  std::vector<std::string> pathless;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ExpectedAction& expected = kExpected[i];
    const ToolAction& row = table[i];
    SCOPED_TRACE(expected.identifier);
    EXPECT_EQ(row.identifier, expected.identifier) << "index " << i;
    EXPECT_EQ(row.title, expected.title ? expected.title : "");
    EXPECT_EQ(row.pathless, expected.pathless);
    EXPECT_EQ(row.family, expected.family);
    EXPECT_EQ(row.settingsOnly, placeIn(kSettingsOnly, expected.identifier));
    EXPECT_EQ(row.textTool, placeIn(kTextTools, expected.identifier));

    // Every derived view agrees with the row.
    EXPECT_EQ(toolActions()[i], expected.identifier);
    EXPECT_EQ(&toolAction(expected.identifier), &row);
    EXPECT_EQ(isPathlessAction(expected.identifier), expected.pathless);
    EXPECT_EQ(actionTitle(expected.identifier), expected.title ? expected.title : expected.identifier);
    EXPECT_EQ(titles().count(expected.identifier), expected.title ? 1u : 0u);
    if (expected.pathless) pathless.push_back(expected.identifier);
  }
  EXPECT_EQ(pathlessActions(), pathless);
  EXPECT_EQ(settingsOnlyActions(), kSettingsOnly);
  EXPECT_EQ(textTools(), kTextTools);
}

TEST(ToolActionsTest, UnknownIdentifiersAreRefused) {
  for (const char* action : {"images", "Paste", "", "paste ", "extension"}) {
    EXPECT_EQ(findToolAction(action), nullptr) << action;
    EXPECT_FALSE(isPathlessAction(action)) << action;
    EXPECT_EQ(actionTitle(action), action);
    try {
      toolAction(action);
      ADD_FAILURE() << "accepted " << action;
    } catch (const ToolFailure& failure) {
      EXPECT_EQ(failure.message, "未知操作");
    }
  }
}

TEST(ToolActionsTest, RegistryHas46UniqueHyphenatedIdentifiersInOrder) {
  const auto& actions = toolActions();
  ASSERT_EQ(actions.size(), 46u);
  EXPECT_EQ(actions[0], "new-file");
  EXPECT_EQ(actions[13], "paste");
  EXPECT_EQ(actions[16], "terminal");
  EXPECT_EQ(actions[28], "translate-baidu");
  EXPECT_EQ(actions[38], "extension-settings");
  EXPECT_EQ(actions[40], "menu-preferences");
  EXPECT_EQ(actions[45], "annotate");
  EXPECT_EQ(std::set<std::string>(actions.begin(), actions.end()).size(), actions.size());
  for (const auto& action : actions) {
    // Lower-case words joined by single hyphens.
    bool hyphenated =
        !action.empty() && action.front() != '-' && action.back() != '-' && action.find("--") == std::string::npos;
    for (char c : action) hyphenated = hyphenated && ((c >= 'a' && c <= 'z') || c == '-');
    EXPECT_TRUE(hyphenated) << action;
  }
  EXPECT_TRUE(isToolAction("batch-rename"));
  EXPECT_FALSE(isToolAction("images"));
  EXPECT_FALSE(isToolAction("Paste"));
  EXPECT_FALSE(isToolAction(""));
}

TEST(ToolActionsTest, FirstUseFromTwoThreadsSeesOneTable) {
  const std::vector<std::string>* seen[2] = {};
  std::thread a([&] { seen[0] = &toolActions(); });
  std::thread b([&] { seen[1] = &toolActions(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->size(), 46u);
}

TEST(ToolActionsTest, TitlesCoverEveryActionButExtensionSettings) {
  EXPECT_EQ(titles().size(), 45u);
  for (const auto& action : toolActions()) {
    EXPECT_EQ(titles().count(action), action == "extension-settings" ? 0u : 1u) << action;
  }
  for (const auto& [action, title] : titles()) EXPECT_TRUE(isToolAction(action)) << action;
  EXPECT_EQ(actionTitle("cut"), "剪切文件");
  EXPECT_EQ(actionTitle("copy-to"), "复制文件到…");
  EXPECT_EQ(actionTitle("hidden"), "隐藏／显示文件");
  EXPECT_EQ(actionTitle("extension-settings"), "extension-settings");
}

TEST(ToolActionsTest, ActionGroupsAreRegistryMembers) {
  EXPECT_EQ(pathlessActions().size(), 13u);
  EXPECT_TRUE(isPathlessAction("paste"));
  EXPECT_TRUE(isPathlessAction("screenshot"));
  EXPECT_FALSE(isPathlessAction("copy-path"));
  EXPECT_EQ(settingsOnlyActions(),
            (std::vector<std::string>{"extension-settings", "settings", "templates", "favorites", "new-file", "qrcode",
                                      "translate-baidu", "translate-google"}));
  EXPECT_EQ(textTools(), (std::vector<std::string>{"qrcode", "translate-baidu", "translate-google"}));
  for (const auto* group : {&pathlessActions(), &settingsOnlyActions(), &textTools()}) {
    for (const auto& action : *group) EXPECT_TRUE(isToolAction(action)) << action;
  }
}

TEST(TerminalApplicationsTest, FiveApplicationsInOrder) {
  const auto& applications = terminalApplications();
  ASSERT_EQ(applications.size(), 5u);
  const char* expected[5][3] = {
      {"terminal", "终端", "com.apple.Terminal"},
      {"iterm", "iTerm2", "com.googlecode.iterm2"},
      {"vscode", "Visual Studio Code", "com.microsoft.VSCode"},
      {"sublime", "Sublime Text", "com.sublimetext.4"},
      {"emacs", "Emacs", "org.gnu.Emacs"},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(applications[i].identifier, expected[i][0]);
    EXPECT_EQ(applications[i].displayName, expected[i][1]);
    EXPECT_EQ(applications[i].bundleIdentifier, expected[i][2]);
  }
}
