#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/codec.h"
#include "finder_tools/tool_core.h"
#include "nivola_tools/shell.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "scripted_dialogs.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace nivola_tools;
using finder_tools::FinderRequest;
using finder_tools::ToolCore;
using nivola_tools::testing::ScriptedDialogs;

namespace {

std::string urlOf(const std::string& json,
                  const std::string& before = "nivola-finder://action?request=", const std::string& after = "") {
  return before + nivola::codec::toBase64(json) + after;
}

class IntakeTest : public ::testing::Test {
 protected:
  const fs::path home = fs::canonical(nivola::testing::testHome());
  const fs::path root = home / "intake";
  ToolCore core{home / "prefs" / "preferences.json"};
  ScriptedDialogs dialogs;
  Delegate delegate{core};

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
    std::signal(SIGPIPE, SIG_IGN);
  }
  fs::path file(const std::string& name, const std::string& text = "x") {
    std::ofstream(root / name) << text;
    return root / name;
  }
  std::optional<std::string> pasteboard() { return platform::ui::Pasteboard::general().string(); }
};

}  // namespace

TEST_F(IntakeTest, RequestFromURLTable) {
  const std::string request = R"({"action":"copy-name","paths":["/a"],"external":false})";
  const auto decoded = requestFromURL(urlOf(request));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->action, "copy-name");
  EXPECT_EQ(decoded->external, true);  // whatever the JSON said

  // Base64 whose text holds "+" (bytes 0xFB 0xEF...): "+" is not a space in the query.
  const std::string plus = R"({"action":"copy-name","paths":["/>>>"]})";
  ASSERT_NE(nivola::codec::toBase64(plus).find('+'), std::string::npos);
  ASSERT_TRUE(requestFromURL(urlOf(plus)));
  EXPECT_EQ(requestFromURL(urlOf(plus))->paths, std::vector<std::string>{"/>>>"});
  // Percent escapes in the value are decoded first.
  std::string escaped = nivola::codec::toBase64(plus);
  escaped.replace(escaped.find('+'), 1, "%2B");
  EXPECT_TRUE(requestFromURL("nivola-finder://action?request=" + escaped));
  // The first "request" item counts; other items may stand before it.
  EXPECT_TRUE(requestFromURL(urlOf(request, "nivola-finder://action?x=1&request=", "&request=zz")));
  // A path after the host leaves the host "action".
  EXPECT_TRUE(requestFromURL(urlOf(request, "nivola-finder://action/?request=")));

  // 120,000 characters pass, 120,001 do not.
  std::string padded = R"({"action":"copy-name","paths":[],"value":")";
  const std::size_t room = 90'000 - padded.size() - 2;
  padded += std::string(room, 'v') + "\"}";
  ASSERT_EQ(nivola::codec::toBase64(padded).size(), 120'000u);
  EXPECT_TRUE(requestFromURL(urlOf(padded)));
  padded.insert(padded.size() - 2, "v");
  EXPECT_GT(nivola::codec::toBase64(padded).size(), 120'000u);
  EXPECT_FALSE(requestFromURL(urlOf(padded)));

  const std::string encoded = nivola::codec::toBase64(request);
  const std::vector<std::pair<const char*, std::string>> ignored = {
      {"other scheme", "nivola-finderx://action?request=" + encoded},
      {"scheme case", "Nivola-Finder://action?request=" + encoded},
      {"other host", "nivola-finder://act?request=" + encoded},
      {"host case", "nivola-finder://Action?request=" + encoded},
      {"no query", "nivola-finder://action"},
      {"other item name", "nivola-finder://action?req=" + encoded},
      {"item without value", "nivola-finder://action?request&x=" + encoded},
      {"first request item bad", "nivola-finder://action?request=%%&request=" + encoded},
      {"base64 with a line break",
       "nivola-finder://action?request=" + encoded.substr(0, 8) + "%0A" + encoded.substr(8)},
      {"base64 without padding",
       "nivola-finder://action?request=" + nivola::codec::toBase64("{\"a\":1}x").substr(0, 11)},
      {"url-safe alphabet", "nivola-finder://action?request=" +
                                nivola::codec::toBase64(plus).replace(nivola::codec::toBase64(plus).find('+'), 1, "-")},
      {"not a request", urlOf(R"({"paths":[]})")},
      {"not JSON", urlOf("copy-name")},
      {"space in the URL", "nivola-finder://action?request= " + encoded},
      {"empty", ""},
  };
  for (const auto& [name, url] : ignored) EXPECT_FALSE(requestFromURL(url)) << name;
}

TEST_F(IntakeTest, URLRequestsAreExternalAndConfirmed) {
  const fs::path a = file("a");
  // The confirmation is cancelled (headless): nothing copied, no result alert, application hidden.
  platform::ui::Pasteboard::general().setString("before");
  delegate.openURLs({urlOf(R"({"action":"copy-name","paths":[")" + a.string() + R"("],"external":false})")});
  EXPECT_EQ(pasteboard(), "before");
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].messageText, "Nivola · 拷贝文件名称");
  EXPECT_EQ(platform::testing::applicationHides(), 1);
  EXPECT_FALSE(delegate.busy());

  // Two URLs: a bad first one does not stop the second; confirmed, it runs without a result alert.
  dialogs.press(0);
  delegate.openURLs(
      {"nivola-finder://other?request=x", urlOf(R"({"action":"copy-name","paths":[")" + a.string() + R"("]})")});
  EXPECT_EQ(pasteboard(), "a");
  EXPECT_EQ(dialogs.shown().size(), 2u);
}

TEST_F(IntakeTest, ASecondURLWhileADialogIsUpIsDropped) {
  const fs::path a = file("a");
  const fs::path b = file("b");
  const std::string second = urlOf(R"({"action":"copy-path","paths":[")" + b.string() + R"("]})");
  dialogs.answer([&](const platform::ui::DialogRequest&) {
    EXPECT_TRUE(delegate.busy());
    delegate.openURLs({second});
    delegate.qrCode(std::string("text"));
    platform::ui::DialogResponse response;
    response.button = 0;
    return response;
  });
  delegate.openURLs({urlOf(R"({"action":"copy-name","paths":[")" + a.string() + R"("]})")});
  EXPECT_EQ(pasteboard(), "a");
  EXPECT_EQ(dialogs.shown().size(), 1u);  // neither the second URL nor the service ran
  EXPECT_FALSE(delegate.busy());
}

TEST_F(IntakeTest, ExecuteShowsResultsAndFailures) {
  const fs::path a = file("a");
  execute(core, {"copy-name", {a.string()}}, false);
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].messageText, "Nivola 右键工具");
  EXPECT_EQ(dialogs.shown()[0].informativeText, "已完成 拷贝文件名称（1 项）");
  EXPECT_EQ(dialogs.shown()[0].buttons, std::vector<std::string>{"好"});

  execute(core, {"copy-name", {(root / "gone").string()}}, false);
  EXPECT_EQ(dialogs.shown().back().messageText, "操作未完成");
  EXPECT_EQ(dialogs.shown().back().informativeText, "文件不存在或尚未下载：gone");
  // A failure of an external request is shown too.
  execute(core, {"nope", {}, {}, {}, true}, true);
  EXPECT_EQ(dialogs.shown().back().informativeText, "未知操作");
  // A cancelled request shows nothing.
  const std::size_t before = dialogs.shown().size();
  execute(core, {"copy-name"}, false);  // the picker is cancelled
  EXPECT_EQ(dialogs.shown().size(), before + 1);
  EXPECT_EQ(dialogs.shown().back().kind, platform::ui::DialogKind::openPanel);
  EXPECT_EQ(platform::testing::applicationHides(), 1);
}

TEST_F(IntakeTest, ServicesIntake) {
  // Too long or no text: nothing at all.
  delegate.translateBaidu(std::string(16'001, 'a'));
  delegate.translateGoogle(std::nullopt);
  EXPECT_TRUE(dialogs.shown().empty());
  // A text past the QR code's limit fails visibly once the folder is chosen, not silently.
  dialogs.open({home.string()});
  delegate.qrCode(std::string(16'000, 'a'));
  ASSERT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(dialogs.shown()[0].messageText, "保存二维码到…");
  EXPECT_EQ(dialogs.shown()[1].messageText, "操作未完成");
  EXPECT_EQ(dialogs.shown()[1].informativeText, "二维码内容为空或过长");
  EXPECT_FALSE(delegate.busy());
}

TEST_F(IntakeTest, FailureResultIsAlwaysSerialisable) {
  EXPECT_EQ(failureResult("bad \xFF byte"), "{\"message\":\"bad \xEF\xBF\xBD byte\",\"ok\":false}");
  EXPECT_EQ(failureResult("\xE5\xAD"), "{\"message\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"ok\":false}");
  EXPECT_EQ(failureResult("请求过长"), "{\"message\":\"请求过长\",\"ok\":false}");
}

class WebpEncoderTest : public IntakeTest {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = root / name;
    nivola::testing::writeFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
};

TEST_F(WebpEncoderTest, RunsTheScriptWithTheJobOnItsInput) {
  const fs::path out = root / "job.json";
  const fs::path node =
      script("node", "cat > '" + out.string() + "'; echo \"$ELECTRON_RUN_AS_NODE $1\" >> '" + out.string() + "'\n");
  setenv("ELECTRON_RUN_AS_NODE", "0", 1);
  webpEncoder(node.string(), "/the/script.cjs")("/src/a b.png", "/dst/a.webp");
  unsetenv("ELECTRON_RUN_AS_NODE");
  EXPECT_EQ(nivola::testing::readFile(out),
            "{\"destination\":\"/dst/a.webp\",\"source\":\"/src/a b.png\"}1 /the/script.cjs\n");
}

TEST_F(WebpEncoderTest, FailuresCarryStandardError) {
  struct Case {
    const char* body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"printf 'bad input' >&2; exit 3\n", "bad input"},
      // Nothing, or nothing readable, said: the user still reads what failed.
      {"exit 1\n", "WebP 转换失败"},
      {"echo >&2; exit 1\n", "WebP 转换失败"},
      {"printf '\\377\\376' >&2; exit 1\n", "WebP 转换失败"},
      {"head -c 3000 /dev/zero | tr '\\0' 'e' >&2; exit 1\n", std::string(2000, 'e')},
      // Exits without reading its input: the closed pipe must not end this process.
      {"exec 0<&-; printf gone >&2; exit 2\n", "gone"},
  };
  for (const Case& c : cases) {
    const fs::path node = script("node", c.body);
    try {
      webpEncoder(node.string(), "s")("/a.png", "/b.webp");
      ADD_FAILURE() << c.body;
    } catch (const finder_tools::ToolFailure& error) {
      EXPECT_EQ(error.message, c.message) << c.body;
    }
  }
  try {
    webpEncoder((root / "missing").string(), "s")("/a", "/b");
    ADD_FAILURE() << "a missing encoder started";
  } catch (const finder_tools::ToolFailure& error) {
    EXPECT_EQ(error.message, "无法启动 WebP 编码器");
  }
}

TEST_F(IntakeTest, CodecPathsFromTheEnvironmentMustBeSafe) {
  nivola::testing::writeFile(root / "node", "#!/bin/sh\n", 0755);
  nivola::testing::writeFile(root / "codec.cjs", "", 0644);
  nivola::testing::writeFile(root / "group-writable", "", 0775);
  nivola::testing::writeFile(root / "not-executable", "", 0644);
  fs::create_directories(root / "dir");
  struct Case {
    std::string path;
    bool executable;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {(root / "node").string(), true, true},
      {(root / "codec.cjs").string(), false, true},
      {(root / "not-executable").string(), true, false},
      {(root / "group-writable").string(), true, false},
      {(root / "dir").string(), false, false},
      {(root / "missing").string(), false, false},
      {"node", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptableCodecFile(c.path, c.executable), c.accepted) << c.path;

  setenv("NIVOLA_TOOLS_NODE", (root / "node").c_str(), 1);
  unsetenv("NIVOLA_TOOLS_CODEC");
  Globals globals = makeGlobals();
  EXPECT_EQ(globals.codecNode, (root / "node").string());
  EXPECT_FALSE(globals.codecScript);
  setenv("NIVOLA_TOOLS_CODEC", (root / "group-writable").c_str(), 1);
  EXPECT_FALSE(makeGlobals().codecScript);
  setenv("NIVOLA_TOOLS_CODEC", (root / "codec.cjs").c_str(), 1);
  EXPECT_EQ(makeGlobals().codecScript, (root / "codec.cjs").string());
  unsetenv("NIVOLA_TOOLS_NODE");
  unsetenv("NIVOLA_TOOLS_CODEC");
}

TEST_F(IntakeTest, GlobalsInsideTheDesktopApplication) {
  const fs::path tools = root / "Nivola.app" / "Contents" / "Helpers" / "Nivola Tools.app";
  fs::create_directories(tools / "Contents" / "MacOS");
  platform::testing::setMainBundlePath(tools.string());
  setenv("NIVOLA_TOOLS_NODE", "/ignored", 1);
  const Globals inside = makeGlobals();
  EXPECT_EQ(inside.outer, root / "Nivola.app");
  EXPECT_EQ(inside.outerExecutable, root / "Nivola.app/Contents/MacOS/Nivola");
  EXPECT_EQ(inside.codecNode, (root / "Nivola.app/Contents/MacOS/Nivola").string());
  EXPECT_EQ(inside.codecScript,
            (root / "Nivola.app/Contents/Resources/app.asar/dist-electron/finder-webp.cjs").string());

  const fs::path elsewhere = root / "Other.app" / "Contents" / "Helpers" / "Nivola Tools.app";
  fs::create_directories(elsewhere);
  platform::testing::setMainBundlePath(elsewhere.string());
  unsetenv("NIVOLA_TOOLS_NODE");
  const Globals outside = makeGlobals();
  EXPECT_FALSE(outside.outerExecutable);
  EXPECT_FALSE(outside.codecNode);
  EXPECT_FALSE(outside.codecScript);
  platform::testing::setMainBundlePath(std::nullopt);
}
