#include "finder_core/actions.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace finder_tools;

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
    bool hyphenated = !action.empty() && action.front() != '-' && action.back() != '-' &&
                      action.find("--") == std::string::npos;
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
            (std::vector<std::string>{"extension-settings", "settings", "templates", "favorites", "new-file",
                                      "qrcode", "translate-baidu", "translate-google"}));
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
