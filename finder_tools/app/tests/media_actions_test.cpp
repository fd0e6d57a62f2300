#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "finder_tools/tool_core.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "nivola_tools/shell.h"
#include "platform/appkit.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/images.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "platform/workspace.h"
#include "scripted_dialogs.h"
#include "test_support.h"
#include "tools_fixture.h"

namespace fs = std::filesystem;
namespace appkit = platform::appkit;
namespace images = platform::images;
using namespace nivola_tools;
using finder_tools::FinderRequest;
using nivola::json::Value;
using platform::ui::DialogKind;

namespace {

class MediaActionsTest : public nivola_tools::testing::ToolsFixture {
 protected:
  MediaActionsTest() : ToolsFixture("media") {}

  void TearDown() override {
    platform::testing::setNewFileHook(nullptr);
    platform::testing::setModalWindowResponder(nullptr);
    platform::testing::resetAppKit();
  }

  fs::path picture(const std::string& name, std::uint32_t width = 8, std::uint32_t height = 8) {
    images::Bitmap bitmap = images::Bitmap::blank(width, height);
    std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), std::uint8_t{200});
    const std::string type = name.ends_with(".jpg") ? std::string(images::kJpegType) : std::string(images::kPngType);
    nivola::testing::writeFile(root / name, images::encode(bitmap, type));
    return root / name;
  }

  fs::path installApplication(const fs::path& bundle, const std::string& identifier, bool registered = true) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    platform::bundle::writePropertyList((bundle / "Contents" / "Info.plist").string(),
                                        {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "App"}},
                                        platform::bundle::PlistFormat::xml);
    if (registered) {
      EXPECT_EQ(platform::workspace::registerURL(bundle.string(), false), 0);
    }
    return bundle;
  }

  fs::path script(const std::string& name, const std::string& body) {
    nivola::testing::writeFile(root / name, "#!/bin/sh\n" + body + "\n", 0755);
    return root / name;
  }

  static Value lastRecord() {
    const Value records = platform::testing::workspaceOpenRecords();
    return records.empty() ? Value() : records.back();
  }
  static std::vector<std::string> recordedURLs(std::string_view kind) {
    std::vector<std::string> urls;
    for (const Value& record : platform::testing::workspaceOpenRecords()) {
      if (record["kind"] == kind) urls.push_back(record["urls"][0].get<std::string>());
    }
    return urls;
  }
};

}  // namespace

TEST_F(MediaActionsTest, ConversionsAndIconSetsRevealWhatTheyMade) {
  const fs::path photo = picture("photo.jpg");
  EXPECT_EQ(outcome({"png", {photo.string()}}), "已完成 转换 PNG（1 项）");
  EXPECT_TRUE(fs::is_regular_file(root / "photo.png"));
  EXPECT_EQ(lastRecord()["urls"], Value::array({(root / "photo.png").string()}));
  EXPECT_EQ(outcome({"jpeg", {photo.string()}}), "已完成 转换 JPG（1 项）");
  EXPECT_EQ(lastRecord()["urls"], Value::array({(root / "photo 2.jpg").string()}));

  const fs::path logo = picture("logo.png", 30, 20);
  EXPECT_EQ(outcome({"icns", {logo.string(), photo.string()}}), "已完成 转换 ICNS（2 项）");
  EXPECT_EQ(lastRecord()["urls"], Value::array({(root / "logo.icns").string(), (root / "photo.icns").string()}));
  EXPECT_FALSE(fs::exists(root / "logo.iconset"));
  EXPECT_EQ(outcome({"ios-iconset", {logo.string()}}), "已完成 生成 iOS 图标集（1 项）");
  EXPECT_TRUE(fs::is_regular_file(root / "logo.appiconset" / "Contents.json"));
  EXPECT_EQ(outcome({"mac-iconset", {logo.string()}}), "已完成 生成 macOS 图标集（1 项）");
  EXPECT_TRUE(fs::is_regular_file(root / "logo.iconset" / "icon_512x512@2x.png"));

  // The first failure ends the request.
  const fs::path text = file("notes.png", "text");
  EXPECT_EQ(outcome({"mac-iconset", {text.string(), logo.string()}}), "failure: 无法读取图片");
  EXPECT_FALSE(fs::exists(root / "logo 2.iconset"));
}

TEST_F(MediaActionsTest, WallpaperSetsTheFirstPictureOnTheMainScreen) {
  const fs::path a = picture("a b.png");
  const fs::path b = picture("b.png");
  const fs::path c = picture("c.png");
  EXPECT_EQ(outcome({"wallpaper", {a.string(), b.string(), c.string()}}), "已完成 设为墙纸（3 项）");
  const Value record = lastRecord();
  EXPECT_EQ(record["kind"], "desktopImage");
  EXPECT_EQ(record["urls"], Value::array({"file://" + (root / "a%20b.png").string()}));
  EXPECT_EQ(record["screen"], 0);

  const fs::path text = file("t.png", "not a picture");
  EXPECT_EQ(outcome({"wallpaper", {text.string()}}), "failure: 无法读取图片");
  platform::testing::setScreens({});
  EXPECT_EQ(outcome({"wallpaper", {a.string()}}), "failure: 没有可用屏幕");
  // The screen is asked for before the picture is decoded.
  EXPECT_EQ(outcome({"wallpaper", {text.string()}}), "failure: 没有可用屏幕");
  EXPECT_EQ(recordedURLs("desktopImage").size(), 1u);
}

TEST_F(MediaActionsTest, PinImageRunsAFloatingPanelUntilItCloses) {
  const fs::path shot = picture("shot.png", 40, 10);
  std::shared_ptr<appkit::Window> shown;
  platform::testing::setModalWindowResponder([&](const std::shared_ptr<appkit::Window>& window) {
    shown = window;
    EXPECT_EQ(appkit::keyWindow(), window);
    EXPECT_TRUE(window->isVisible());
    // The user closes it a moment later, from the running loop.
    platform::runloop::RunLoop::main().postAfter(0.05, [window] { window->close(); });
  });
  EXPECT_EQ(outcome({"pin-image", {shot.string(), shot.string()}}), "已完成 贴图（1 项）");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->isClosed());
  EXPECT_EQ(shown->title(), "shot.png");
  EXPECT_EQ(shown->frame().x, 160);
  EXPECT_EQ(shown->frame().y, 200);
  EXPECT_EQ(shown->frame().width, 420);
  EXPECT_EQ(shown->frame().height, 320);
  EXPECT_EQ(shown->styleMask(), appkit::style::titled | appkit::style::closable | appkit::style::resizable);
  EXPECT_EQ(shown->level(), 3);
  EXPECT_EQ(shown->collectionBehavior(), 257u);
  const auto view = std::dynamic_pointer_cast<appkit::ImageView>(shown->contentView());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->imageScaling(), appkit::ImageView::Scaling::proportionallyUpOrDown);
  // 40 × 10 scaled up to the panel's width.
  EXPECT_EQ(view->imageRect().width, 420);
  EXPECT_EQ(view->imageRect().height, 105);

  // Headless: the panel is closed as soon as it shows.
  platform::testing::setModalWindowResponder(nullptr);
  EXPECT_EQ(outcome({"pin-image", {shot.string()}}), "已完成 贴图（1 项）");
  // Anything that does not load within the image limits.
  nivola::testing::writeFile(root / "huge.png", images::encode(images::Bitmap::blank(1, 1), images::kPngType));
  std::string huge = nivola::testing::readFile(root / "huge.png");
  huge[16] = huge[17] = 0;
  huge[18] = 0x4E;  // 20,000 and more wide
  huge[19] = 0x21;
  nivola::testing::writeFile(root / "huge.png", huge);
  for (const char* name : {"huge.png", "missing.png"}) {
    EXPECT_EQ(outcome({"pin-image", {(root / name).string()}}), std::string(name) == "missing.png"
                                                                    ? "failure: 文件不存在或尚未下载：missing.png"
                                                                    : "failure: 无法读取图片");
  }
  file("text.png", "text");
  EXPECT_EQ(outcome({"pin-image", {(root / "text.png").string()}}), "failure: 无法读取图片");
}

TEST_F(MediaActionsTest, AnnotateOpensNumberedCopiesInPreview) {
  const fs::path photo = picture("photo.png");
  EXPECT_EQ(outcome({"annotate", {photo.string()}}), "failure: 找不到预览应用");
  // Preview is looked for before anything is copied.
  EXPECT_FALSE(fs::exists(root / "photo 标注.png"));
  const fs::path preview = installApplication(root / "Applications" / "Preview.app", "com.apple.Preview");
  file("photo 标注.png", "an earlier annotation");
  const fs::path plain = file("README", "text");
  platform::testing::scriptWorkspaceOpens({{{"answer", "none"}}});
  EXPECT_EQ(outcome({"annotate", {photo.string(), plain.string()}}), "已打开副本，请在“预览”中选择标记工具栏");
  const Value record = lastRecord();
  EXPECT_EQ(record["application"], preview.string());
  EXPECT_EQ(record["urls"], Value::array({(root / "photo 标注 2.png").string(), (root / "README 标注.").string()}));
  EXPECT_EQ(nivola::testing::readFile(root / "photo 标注 2.png"), nivola::testing::readFile(photo));
  EXPECT_EQ(nivola::testing::readFile(root / "photo 标注.png"), "an earlier annotation");
}

TEST_F(MediaActionsTest, TranslationPagesCarryTheTextOnlyInQueryAndFragment) {
  struct Case {
    const char* name;
    FinderRequest request;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"google", {"translate-google", {}, {}, "hello"}, "https://translate.google.com/?text=hello&sl=auto&tl=zh-CN"},
      {"baidu",
       {"translate-baidu", {}, {}, "hello"},
       "https://fanyi.baidu.com/?text=hello&sl=auto&tl=zh-CN#auto/zh/hello"},
      {"spaces and Chinese",
       {"translate-baidu", {}, {}, "你 好 a"},
       "https://fanyi.baidu.com/?text=%E4%BD%A0%20%E5%A5%BD%20a&sl=auto&tl=zh-CN#auto/zh/%E4%BD%A0%20%E5%A5%BD%20a"},
      {"text that looks like URL syntax",
       {"translate-google", {}, {}, "a&tl=en#x?/@evil.com"},
       "https://translate.google.com/?text=a%26tl%3Den%23x%3F%2F%40evil.com&sl=auto&tl=zh-CN"},
      {"fragment syntax",
       {"translate-baidu", {}, {}, "x#y z"},
       "https://fanyi.baidu.com/?text=x%23y%20z&sl=auto&tl=zh-CN#auto/zh/x%23y%20z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::clearDialogTranscript();
    dialogs.press(0);
    EXPECT_EQ(outcome(c.request), "已打开翻译网页");
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const bool baidu = c.request.action == "translate-baidu";
    EXPECT_EQ(dialogs.shown()[0].messageText, "打开在线翻译");
    EXPECT_EQ(dialogs.shown()[0].informativeText,
              std::string("选中的文字将发送到") + (baidu ? "百度" : "Google") + "的翻译网页。");
    EXPECT_EQ(dialogs.shown()[0].buttons, (std::vector<std::string>{"打开", "取消"}));
    EXPECT_EQ(lastRecord()["urls"], Value::array({c.url}));
  }
  // Empty text, a declined confirmation, a cancelled question: nothing is opened.
  const std::size_t opened = recordedURLs("url").size();
  platform::testing::clearDialogTranscript();
  EXPECT_EQ(outcome({"translate-baidu", {}, {}, ""}), cancelled);
  EXPECT_TRUE(dialogs.shown().empty());
  dialogs.press(1);
  EXPECT_EQ(outcome({"translate-google", {}, {}, "hi"}), cancelled);
  dialogs.cancel();
  EXPECT_EQ(outcome({"translate-google"}), cancelled);
  EXPECT_EQ(dialogs.shown().back().messageText, "输入文字");
  EXPECT_EQ(recordedURLs("url").size(), opened);
}

TEST_F(MediaActionsTest, QrCodeIsSavedRevealedAndCopied) {
  const fs::path out = folder("out");
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"qrcode", {}, {}, "https://nivola.example/"}), "二维码已保存并拷贝");
  const auto picker = dialogs.shown().back();
  EXPECT_EQ(picker.kind, DialogKind::openPanel);
  EXPECT_EQ(picker.messageText, "保存二维码到…");
  EXPECT_TRUE(picker.canChooseDirectories);
  EXPECT_FALSE(picker.canChooseFiles);
  EXPECT_EQ(platform::ui::Pasteboard::general().image(), nivola::testing::readFile(out / "二维码.png"));
  EXPECT_EQ(lastRecord()["urls"], Value::array({(out / "二维码.png").string()}));

  // An empty text still asks for the folder, then fails with the code's limit.
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"qrcode", {}, {}, ""}), "failure: 二维码内容为空或过长");
  EXPECT_EQ(dialogs.shown().back().messageText, "保存二维码到…");
  dialogs.cancel();
  EXPECT_EQ(outcome({"qrcode", {}, {}, "x"}), cancelled);
  EXPECT_FALSE(fs::exists(out / "二维码 2.png"));

  // Saved and shown, but a pasteboard that cannot be written makes it no copy.
  spoilPasteboard();
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"qrcode", {}, {}, "x"}), "failure: 二维码已保存，但无法写入剪贴板");
  EXPECT_TRUE(fs::exists(out / "二维码 2.png"));
  EXPECT_EQ(lastRecord()["urls"], Value::array({(out / "二维码 2.png").string()}));

  // Nor is a file that cannot be read back where it was written: here its folder is moved away
  // while the picture is written, and the pasteboard keeps what it held.
  fs::remove(platform::state::directory() + "/pasteboard.json");
  ASSERT_TRUE(platform::ui::Pasteboard::general().setString("before"));
  static fs::path moving;
  moving = out;
  platform::testing::setNewFileHook([](const std::string&) {
    platform::testing::setNewFileHook(nullptr);
    fs::rename(moving, moving.string() + "-moved");
  });
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"qrcode", {}, {}, "x"}), "failure: 二维码已保存，但无法写入剪贴板");
  EXPECT_TRUE(fs::exists(root / "out-moved" / "二维码 3.png"));
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), "before");
}

TEST_F(MediaActionsTest, ScreenshotRunsTheCaptureToolAndChecksForItsFile) {
  const fs::path out = folder("shots");
  // This system has no capture tool: the request ends naming it.
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"screenshot"}), "failure: 无法启动系统工具：/usr/sbin/screencapture");

  const fs::path log = root / "arguments";
  core.systemTools["/usr/sbin/screencapture"] =
      script("capture", "echo \"$@\" > '" + log.string() + "'; printf png > \"$2\"");
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"screenshot"}), "截图已保存");
  // The tool writes in a private folder of ours; the picture is then put in the chosen one.
  const std::string arguments = nivola::testing::readFile(log);
  EXPECT_TRUE(arguments.starts_with("-i /") && arguments.ends_with("/截图.png\n")) << arguments;
  EXPECT_EQ(arguments.find(out.string()), std::string::npos) << arguments;
  EXPECT_EQ(nivola::testing::readFile(out / "截图.png"), "png");
  EXPECT_EQ(dialogs.shown().back().messageText, "截图保存到…");
  EXPECT_EQ(lastRecord()["urls"], Value::array({(out / "截图.png").string()}));

  // Escape: the tool ends without a file.
  core.systemTools["/usr/sbin/screencapture"] = script("capture", "exit 0");
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"screenshot"}), cancelled);
  EXPECT_FALSE(fs::exists(out / "截图 2.png"));
  core.systemTools["/usr/sbin/screencapture"] = script("capture", "echo 'screencapture: no display' >&2; exit 1");
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"screenshot"}), "failure: screencapture: no display\n");
  EXPECT_EQ(outcome({"screenshot"}), cancelled);
}

// A quit (what SIGTERM's handler does: a stop of the application's loop) while a system tool or the
// WebP encoder hangs ends the request as cancelled at once, and the tool with what it started; the
// stop stays requested, so the application's loop ends too.
TEST_F(MediaActionsTest, AQuitEndsAHangingToolAndItsRequest) {
  const fs::path out = folder("shots");
  const fs::path pic = picture("a.png");
  const fs::path pids = root / "pids";
  // Its own pid and that of what it started, once both run; then it waits for that.
  const std::string hang = "sleep 60 & echo $$ $! > '" + pids.string() + ".part'; mv '" + pids.string() + ".part' '" +
                           pids.string() + "'; wait";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    FinderRequest request;
  };
  const std::vector<Case> cases = {
      {"a system tool",
       [&] {
         core.systemTools["/usr/sbin/screencapture"] = script("capture", hang);
         dialogs.open({out.string()});
       },
       {"screenshot"}},
      {"the WebP encoder",
       [&] { core.webpEncoder = webpEncoder(script("node", "cat > /dev/null; " + hang).string(), "s"); },
       {"webp", {pic.string()}}},
  };
  auto& loop = platform::runloop::RunLoop::main();
  using Clock = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    c.prepare();
    bool quitting = false;
    const auto quit = loop.addTimer(0.02, true, [&] {
      if (quitting || !fs::exists(pids)) return;
      quitting = true;
      loop.stop();
    });
    std::string message;
    const auto start = Clock::now();
    loop.post([&] { message = outcome(c.request); });
    loop.run();
    const auto took = Clock::now() - start;
    loop.cancelTimer(quit);
    EXPECT_EQ(message, cancelled);
    EXPECT_LT(took, std::chrono::seconds(30));
    pid_t tool = 0, started = 0;
    std::ifstream(pids) >> tool >> started;
    ASSERT_GT(tool, 0);
    ASSERT_GT(started, 0);
    // Signalled already; a moment for the kernel to end what it started.
    const auto gone = [](pid_t pid) {
      const auto until = Clock::now() + std::chrono::seconds(5);
      while (platform::process::ownProcessState(pid) != platform::process::ProcessState::gone) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
    };
    EXPECT_TRUE(gone(tool));
    EXPECT_TRUE(gone(started));
  }
  EXPECT_FALSE(fs::exists(out / "截图.png"));
  EXPECT_FALSE(fs::exists(root / "a.webp"));
}

TEST_F(MediaActionsTest, HandOffsFindTheApplicationOrSayHowToGetIt) {
  const fs::path a = file("a.zip");
  EXPECT_EQ(outcome({"ishot", {a.string()}}),
            "failure: 请先安装 iShot，或使用“指定应用打开”选取该应用。此入口调用已安装应用，不包含其专有授权功能。");
  EXPECT_EQ(outcome({"fastzip", {a.string()}}),
            "failure: 请先安装 FastZip，或使用“指定应用打开”选取该应用。此入口调用已安装应用，不包含其专有授权功能。");
  // Only in the home folder's Applications folder, unknown to Launch Services.
  const fs::path mine = installApplication(home / "Applications" / "iShot.app", "com.better365.ishot", false);
  platform::testing::scriptWorkspaceOpens({{{"answer", "none"}}});
  EXPECT_EQ(outcome({"ishot", {a.string()}}), "已完成 使用 iShot…（1 项）");
  EXPECT_EQ(lastRecord()["application"], mine.string());
  EXPECT_EQ(lastRecord()["urls"], Value::array({a.string()}));
  fs::remove_all(home / "Applications");

  const fs::path registered = installApplication(root / "Apps" / "FastZip.app", "com.better365.FastZip");
  platform::testing::scriptWorkspaceOpens({{{"answer", "none"}}});
  EXPECT_EQ(outcome({"fastzip", {a.string()}}), "已完成 使用 FastZip…（1 项）");
  EXPECT_EQ(lastRecord()["application"], registered.string());
}

TEST_F(MediaActionsTest, MenuPreferencesAreValidatedThenStored) {
  const std::string valid = R"({"layout":"grouped","showIcons":true,"compact":false,"hiddenActions":["airdrop"]})";
  EXPECT_EQ(outcome({"menu-preferences", {}, {}, valid}), "右键菜单已更新");
  finder_tools::ToolPreferences stored = core.load();
  EXPECT_EQ(stored.menu.layout, "grouped");
  EXPECT_TRUE(stored.menu.showIcons);
  EXPECT_FALSE(stored.menu.compact);
  EXPECT_EQ(stored.menu.hiddenActions, std::vector<std::string>{"airdrop"});

  const std::string unknown = R"({"layout":"flat","showIcons":true,"compact":true,"hiddenActions":["nope"]})";
  EXPECT_EQ(outcome({"menu-preferences", {}, {}, unknown}), "failure: 右键菜单配置无效");
  EXPECT_EQ(outcome({"menu-preferences"}), "failure: 菜单配置无效");
  EXPECT_EQ(outcome({"menu-preferences", {}, {}, "{"}).rfind("error: ", 0), 0u);
  EXPECT_EQ(core.load().menu, stored.menu);
}
