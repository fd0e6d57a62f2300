// The settings menu, the template manager and the extension registration, in process with
// scripted dialogs, a System Settings bundle of the test's own and registration tools that succeed,
// fail or hang.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "base/json.h"
#include "finder_tools/tool_core.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "nivola_tools/panels.h"
#include "platform/appkit.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/images.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "platform/workspace.h"
#include "test_support.h"
#include "tools_fixture.h"

namespace fs = std::filesystem;
using namespace nivola_tools;
using finder_tools::FinderRequest;
using nivola::json::Value;
using platform::ui::DialogKind;

namespace {

const std::string kOpened =
    "已请求打开系统扩展设置。请在扩展列表找到 Nivola Tools，打开右侧开关并点完成；打开设置不会自动启用扩展。";
const std::string kFailedNote = "扩展注册未完成，请确认 Nivola 已安装在应用程序目录。";
const std::string kPendingNote = "扩展注册尚未完成，请稍后重试。";
const std::string kNoSettings = "未找到系统设置。请手动打开：系统设置 → 通用 → 登录项与扩展。";
const std::string kNotOpened = "系统设置未能打开。请手动打开：系统设置 → 通用 → 登录项与扩展 → Nivola Tools。";

class PanelsTest : public nivola_tools::testing::ToolsFixture {
 protected:
  PanelsTest() : ToolsFixture("panels") {}

  const fs::path sysroot = root / "sysroot";
  const fs::path toolsBundle = nivola::testing::distDirectory() / "Nivola Tools.app";

  void SetUp() override {
    ToolsFixture::SetUp();
    fs::create_directories(sysroot / "usr" / "bin");
    platform::state::setValue("system", "root", sysroot.string());
    platform::testing::setMainBundlePath(toolsBundle.string());
  }
  void TearDown() override {
    platform::state::setValue("system", "root", "/");
    platform::state::setValue("system", "osMajorVersion", 15);
    platform::testing::setMainBundlePath(std::nullopt);
    platform::testing::scriptWorkspaceOpens({});
  }

  // The registration tool as a script.
  void pluginkit(const std::string& body) {
    const fs::path tool = sysroot / "usr" / "bin" / "pluginkit";
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(tool, fs::perms(0755));
  }
  fs::path installSystemSettings() {
    const fs::path bundle = root / "Applications" / "System Settings.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    platform::bundle::writePropertyList(
        (bundle / "Contents" / "Info.plist").string(),
        {{"CFBundleIdentifier", "com.apple.systempreferences"}, {"CFBundleExecutable", "System Settings"}},
        platform::bundle::PlistFormat::xml);
    EXPECT_EQ(platform::workspace::registerURL(bundle.string(), false), 0);
    return fs::path(platform::files::standardizePath(bundle.string()));
  }
  static Value answered() { return Value{{"answer", "none"}}; }
  static Value refused() { return Value{{"answer", "error"}, {"domain", "NSOSStatusErrorDomain"}, {"code", -10814}}; }
  // The URLs System Settings was asked to open, in order.
  static std::vector<std::string> settingsOpened(const fs::path& application) {
    std::vector<std::string> urls;
    for (const auto& record : platform::testing::workspaceOpenRecords()) {
      if (record.value("kind", "") == "urls" && record.value("application", "") == application.string()) {
        for (const auto& url : record["urls"]) urls.push_back(url.get<std::string>());
      }
    }
    return urls;
  }
  std::string extensionSettings() {
    try {
      return openExtensionSettings(core);
    } catch (const finder_tools::ToolFailure& failure) {
      return "failure: " + failure.message;
    }
  }
};

}  // namespace

TEST_F(PanelsTest, ExtensionSettingsOpensTheExtensionList) {
  const fs::path arguments = root / "arguments";
  pluginkit("printf '%s\\n' \"$@\" > '" + arguments.string() + "'\nexit 0");
  const fs::path settingsApp = installSystemSettings();
  platform::testing::scriptWorkspaceOpens({answered()});
  EXPECT_EQ(extensionSettings(), kOpened);
  EXPECT_EQ(nivola::testing::readFile(arguments),
            "-a\n" + platform::files::standardizePath(toolsBundle.string()) + "/Contents/PlugIns/NivolaFinder.appex\n");
  EXPECT_EQ(
      settingsOpened(settingsApp),
      std::vector<std::string>{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension?ExtensionItems"});
  // The application itself is registered with Launch Services.
  bool registered = false;
  for (const auto& entry : platform::workspace::registrations()) {
    registered |= entry.value("path", "") == platform::files::standardizePath(toolsBundle.string());
  }
  EXPECT_TRUE(registered);
}

TEST_F(PanelsTest, ExtensionSettingsLocationsByVersionAndFallback) {
  pluginkit("exit 0");
  const fs::path settingsApp = installSystemSettings();
  struct Row {
    int version;
    std::vector<Value> answers;
    std::string expected;
    std::vector<std::string> opened;
  };
  const std::string list = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension?ExtensionItems";
  const std::string older = "x-apple.systempreferences:com.apple.ExtensionsPreferences";
  const std::string fallback = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
  const std::vector<Row> rows = {
      {14, {answered()}, kOpened, {older}},
      {26, {answered()}, kOpened, {list}},
      {15, {refused(), answered()}, kOpened, {list, fallback}},
      {14, {refused(), refused()}, "failure: " + kNotOpened, {older, fallback}},
  };
  for (const Row& row : rows) {
    platform::state::setValue("system", "osMajorVersion", row.version);
    const std::size_t before = settingsOpened(settingsApp).size();
    platform::testing::scriptWorkspaceOpens(row.answers);
    EXPECT_EQ(extensionSettings(), row.expected) << row.version;
    const std::vector<std::string> all = settingsOpened(settingsApp);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), row.opened)
        << row.version;
  }
}

TEST_F(PanelsTest, ExtensionSettingsRegistrationNotes) {
  installSystemSettings();
  // Missing tool, failing tool: the same note; the settings still open.
  platform::testing::scriptWorkspaceOpens({answered()});
  EXPECT_EQ(extensionSettings(), kOpened + kFailedNote);
  pluginkit("exit 3");
  platform::testing::scriptWorkspaceOpens({answered()});
  EXPECT_EQ(extensionSettings(), kOpened + kFailedNote);
}

TEST_F(PanelsTest, ExtensionSettingsEndsARegistrationThatHangs) {
  installSystemSettings();
  const fs::path pidFile = root / "pluginkit.pid";
  const fs::path childFile = root / "pluginkit-child.pid";
  // It ignores the polite request, and so does a program it started.
  pluginkit("trap '' TERM\nsleep 60 &\necho $! > '" + childFile.string() + "'\necho $$ > '" + pidFile.string() +
            "'\nwait");
  platform::testing::scriptWorkspaceOpens({answered()});
  const double start = platform::clock::uptimeSeconds();
  EXPECT_EQ(extensionSettings(), kOpened + kPendingNote);
  EXPECT_GE(platform::clock::uptimeSeconds() - start, kRegistrationWaitSeconds - 0.5);
  // Ended (gone, or left for its new parent to reap), the tool and what it started.
  auto ended = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  EXPECT_TRUE(ended(std::stoi(nivola::testing::readFile(pidFile))));
  const pid_t started = std::stoi(nivola::testing::readFile(childFile));
  const double deadline = platform::clock::uptimeSeconds() + 5;
  while (!ended(started) && platform::clock::uptimeSeconds() < deadline) ::usleep(20'000);
  EXPECT_TRUE(ended(started));
}

TEST_F(PanelsTest, ExtensionSettingsWithoutSystemSettings) {
  pluginkit("exit 0");
  EXPECT_EQ(extensionSettings(), "failure: " + kNoSettings);
  // Through the dispatcher, and from the settings menu's first entry as an alert.
  EXPECT_EQ(outcome({"extension-settings"}), "failure: " + kNoSettings);
  dialogs.choose(0);
  EXPECT_EQ(outcome({"settings"}), "设置已关闭");
  const auto alert = dialogs.shown().back();
  EXPECT_EQ(alert.messageText, "无法打开系统扩展设置");
  EXPECT_EQ(alert.informativeText, kNoSettings);
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"好"});
  // Both locations failing shows that message instead.
  installSystemSettings();
  platform::testing::scriptWorkspaceOpens({refused(), refused()});
  dialogs.choose(0);
  EXPECT_EQ(outcome({"settings"}), "设置已关闭");
  EXPECT_EQ(dialogs.shown().back().informativeText, kNotOpened);
}

TEST_F(PanelsTest, SettingsMenuEntries) {
  EXPECT_EQ(outcome({"settings"}), "设置已关闭");
  auto menu = dialogs.shown().back();
  EXPECT_EQ(menu.messageText, "Nivola 右键工具");
  EXPECT_EQ(menu.accessory.at(0).items,
            (std::vector<std::string>{"前往 Finder 扩展设置", "管理新建文件模板", "管理常用目录", "选择文件并使用工具…",
                                      "文字工具…", "退出右键工具"}));
  // Entry 1: the template manager; entry 2: the favourites manager, run directly.
  dialogs.choose(1);
  EXPECT_EQ(outcome({"settings"}), "设置已关闭");
  EXPECT_EQ(dialogs.shown().back().messageText, "文件模板");
  dialogs.choose(2).cancel();
  EXPECT_EQ(outcome({"settings"}), "设置已关闭");
  EXPECT_EQ(dialogs.shown().back().messageText, "常用目录");
  // Entry 4: the three text tools.
  dialogs.choose(4).cancel();
  EXPECT_EQ(outcome({"settings"}), "设置已关闭");
  EXPECT_EQ(dialogs.shown().back().messageText, "文字工具");
  EXPECT_EQ(dialogs.shown().back().accessory.at(0).items,
            (std::vector<std::string>{"文字转二维码", "百度翻译", "谷歌翻译"}));
}

TEST_F(PanelsTest, SettingsRunsAToolOnChosenItems) {
  const fs::path dir = folder("chosen");
  dialogs.choose(3).open({dir.string()}).answer([](const platform::ui::DialogRequest& request) {
    platform::ui::DialogResponse response;
    response.button = 0;
    const auto& items = request.accessory.at(0).items;
    response.selectedItem = static_cast<int>(std::find(items.begin(), items.end(), "拷贝文件名称") - items.begin());
    return response;
  });
  dialogs.press(0);
  EXPECT_EQ(outcome({"settings"}), "设置已关闭");
  const auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[1].kind, DialogKind::openPanel);
  EXPECT_EQ(shown[1].messageText, "选择文件或文件夹");
  EXPECT_TRUE(shown[1].canChooseFiles && shown[1].canChooseDirectories && shown[1].allowsMultipleSelection);
  EXPECT_FALSE(shown[1].treatsPackagesAsDirectories);
  EXPECT_EQ(shown[2].messageText, "选择操作");
  const auto& offered = shown[2].accessory.at(0).items;
  EXPECT_EQ(offered.size(), finder_tools::toolActionCount - 8);
  for (const char* never : {"新建文件", "文字转二维码", "百度翻译", "谷歌翻译", "常用目录", "管理文件模板",
                            "右键工具设置", "extension-settings"}) {
    EXPECT_EQ(std::find(offered.begin(), offered.end(), never), offered.end()) << never;
  }
  EXPECT_EQ(offered.front(), "复制文件到…");
  // The chosen tool ran through execute(): its result alert, its effect.
  EXPECT_EQ(shown[3].messageText, "Nivola 右键工具");
  EXPECT_EQ(shown[3].informativeText, "已完成 拷贝文件名称（1 项）");
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), "chosen");
}

TEST_F(PanelsTest, SettingsQuitEndsTheMainLoop) {
  auto& loop = platform::runloop::RunLoop::main();
  dialogs.choose(5);
  loop.post([this] { settings(core); });
  const double start = platform::clock::uptimeSeconds();
  EXPECT_FALSE(loop.runFor(120)) << "ended by the quit entry, not by the time";
  EXPECT_LT(platform::clock::uptimeSeconds() - start, 120);
  EXPECT_EQ(dialogs.pending(), 0u);
}

TEST_F(PanelsTest, TemplatesImportRemoveReveal) {
  const fs::path folderOfTemplates = core.store.parent_path() / "Templates";
  // With none saved only the two commands are offered, and removing ends at once.
  dialogs.choose(1);
  EXPECT_EQ(outcome({"templates"}), "模板已更新");
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].messageText, "文件模板");
  EXPECT_EQ(dialogs.shown()[0].accessory.at(0).items, (std::vector<std::string>{"导入模板…", "移除模板…"}));

  const fs::path source = file("src/周报.docx", "report");
  ::chmod(source.c_str(), 0644);
  for (int i = 0; i < 2; ++i) {
    dialogs.choose(0).open({source.string()});
    EXPECT_EQ(outcome({"templates"}), "模板已更新");
  }
  const auto panel = dialogs.shown().back();
  EXPECT_EQ(panel.messageText, "选择真实模板文件或 iWork 文稿");
  EXPECT_TRUE(panel.canChooseFiles);
  EXPECT_FALSE(panel.canChooseDirectories || panel.allowsMultipleSelection || panel.treatsPackagesAsDirectories);
  auto saved = core.load().templates;
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].name, "周报.docx");
  EXPECT_EQ(saved[1].name, "周报.docx");
  EXPECT_EQ(saved[0].path, (folderOfTemplates / "周报.docx").string());
  EXPECT_EQ(saved[1].path, (folderOfTemplates / "周报 2.docx").string());
  EXPECT_EQ(nivola::testing::readFile(saved[1].path), "report");
  struct stat st {};
  ASSERT_EQ(::stat(saved[1].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Choosing a template selects its file in the Finder.
  dialogs.choose(3);
  EXPECT_EQ(outcome({"templates"}), "模板已更新");
  const auto opened = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back()["urls"], Value::array({saved[1].path}));

  // Removing keeps the copied file.
  dialogs.choose(1).choose(0);
  EXPECT_EQ(outcome({"templates"}), "模板已更新");
  EXPECT_EQ(dialogs.shown().back().messageText, "移除哪个模板（原文件不受影响）？");
  saved = core.load().templates;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].path, (folderOfTemplates / "周报 2.docx").string());
  EXPECT_TRUE(fs::exists(folderOfTemplates / "周报.docx"));
}

TEST_F(PanelsTest, TemplatesFailuresAreShown) {
  // A file where the templates folder should be.
  fs::create_directories(core.store.parent_path());
  std::ofstream(core.store.parent_path() / "Templates") << "in the way";
  const fs::path source = file("t.txt");
  dialogs.choose(0).open({source.string()}).press(0);
  EXPECT_EQ(outcome({"templates"}), "模板已更新");
  const auto alert = dialogs.shown().back();
  EXPECT_EQ(alert.messageText, "模板操作失败");
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"好"});
  EXPECT_TRUE(core.load().templates.empty());
  fs::remove(core.store.parent_path() / "Templates");
}

TEST_F(PanelsTest, MenuPreferencesAreValidatedAndStored) {
  EXPECT_EQ(outcome({"menu-preferences"}), "failure: 菜单配置无效");
  const std::string valid = R"({"layout":"grouped","showIcons":true,"compact":false,"hiddenActions":["airdrop"]})";
  EXPECT_EQ(outcome({"menu-preferences", {}, std::nullopt, valid}), "右键菜单已更新");
  auto stored = core.load().menu;
  EXPECT_EQ(stored.layout, "grouped");
  EXPECT_FALSE(stored.compact);
  EXPECT_EQ(stored.hiddenActions, std::vector<std::string>{"airdrop"});
  const std::string unknown = R"({"layout":"flat","showIcons":true,"compact":true,"hiddenActions":["nope"]})";
  EXPECT_EQ(outcome({"menu-preferences", {}, std::nullopt, unknown}), "failure: 右键菜单配置无效");
  EXPECT_EQ(core.load().menu, stored);
  EXPECT_EQ(outcome({"menu-preferences", {}, std::nullopt, "{"}).rfind("error: ", 0), 0u);
}

// A quit (what SIGTERM's handler does: a stop of the application's loop) during each kind of wait
// ends the wait at once and then the application's loop. Where nothing came of the request it
// ends as cancelled, and nothing more is asked of the system.
TEST_F(PanelsTest, AQuitEndsEveryWaitAndTheApplication) {
  const fs::path settingsApp = installSystemSettings();
  const fs::path a = file("a");
  const fs::path shot = root / "shot.png";
  nivola::testing::writeFile(
      shot, platform::images::encode(platform::images::Bitmap::blank(4, 4), platform::images::kPngType));
  std::shared_ptr<platform::appkit::Window> pinned;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    FinderRequest request;
    std::string message;
    std::vector<std::string> settingsOpened;
  };
  const std::string first = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension?ExtensionItems";
  const std::vector<Case> cases = {
      {"an application that never finishes opening",
       [&] {
         dialogs.open({"/Applications/Never.app"});
         platform::testing::scriptWorkspaceOpens({{{"answer", "never"}}});
       },
       {"open-with", {a.string()}},
       cancelled,
       {}},
      {"a registration tool that hangs", [&] { pluginkit("exec sleep 60"); }, {"extension-settings"}, cancelled, {}},
      {"System Settings that never answers",
       [&] {
         // No registration tool: nothing to wait for before System Settings (the pinned clock
         // would reach the quit before a real tool ends).
         fs::remove(sysroot / "usr" / "bin" / "pluginkit");
         platform::testing::scriptWorkspaceOpens({{{"answer", "never"}}});
       },
       {"extension-settings"},
       cancelled,
       {first}},
      {"a pinned picture nobody closes",
       [&] {
         platform::testing::setModalWindowResponder(
             [&](const std::shared_ptr<platform::appkit::Window>& window) { pinned = window; });
       },
       {"pin-image", {shot.string()}},
       "已完成 贴图（1 项）",
       {}},
  };
  auto& loop = platform::runloop::RunLoop::main();
  for (const Case& c : cases) {
    platform::testing::setUptime(1000);
    const std::size_t before = settingsOpened(settingsApp).size();
    c.prepare();
    bool stuck = false;
    const auto quit = loop.addTimer(5, false, [&] { loop.stop(); });
    // Again and again: a wait that goes on may take one of its stops.
    const auto guard = loop.addTimer(600, true, [&] {
      stuck = true;
      if (pinned) pinned->close();
      loop.stop();
    });
    std::string message;
    loop.post([&] { message = outcome(c.request); });
    loop.run();
    loop.cancelTimer(quit);
    loop.cancelTimer(guard);
    platform::testing::setModalWindowResponder(nullptr);
    if (pinned) pinned->close();
    pinned.reset();
    EXPECT_FALSE(stuck) << c.name;
    EXPECT_EQ(platform::clock::uptimeSeconds(), 1005) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    const std::vector<std::string> all = settingsOpened(settingsApp);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.settingsOpened)
        << c.name;
    platform::testing::resetClock();
  }
}
