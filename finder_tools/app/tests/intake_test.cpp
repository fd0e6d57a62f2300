#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/codec.h"
#include "finder_tools/menu_snapshot.h"
#include "finder_tools/tool_core.h"
#include "nivola_tools/dispatcher.h"
#include "nivola_tools/shell.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/services.h"
#include "platform/sharing.h"
#include "platform/state.h"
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
  static platform::services::Pasteboard textBoard(std::string text) {
    platform::services::Pasteboard board;
    board.setString(std::move(text));
    return board;
  }
  // One of the three Services methods, as the system calls it; the error is never set.
  void callService(const std::string& message, const platform::services::Pasteboard& board) {
    std::optional<std::string> error;
    if (message == "translateBaidu") delegate.translateBaidu(board, "user data", error);
    if (message == "translateGoogle") delegate.translateGoogle(board, "user data", error);
    if (message == "qrCode") delegate.qrCode(board, "user data", error);
    EXPECT_FALSE(error) << message;
  }
  // Translation pages opened through the workspace.
  static std::vector<std::string> openedURLs() {
    std::vector<std::string> urls;
    for (const auto& record : platform::testing::workspaceOpenRecords())
      if (record.value("kind", "") == "url") urls.push_back(record["urls"][0].get<std::string>());
    return urls;
  }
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
    callService("qrCode", textBoard("text"));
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

TEST_F(IntakeTest, ServicesIntakeIgnoresWhatItCannotTake) {
  std::string chinese;
  for (int i = 0; i < 5334; ++i) chinese += "中";  // 5,334 characters, 16,002 bytes
  platform::services::Pasteboard empty;
  platform::services::Pasteboard image;
  image.setData("public.png", "png bytes");
  const std::vector<std::pair<const char*, platform::services::Pasteboard>> ignored = {
      {"nothing on the pasteboard", empty},
      {"no plain text", image},
      {"text that is not UTF-8", textBoard("hello \xFF")},
      {"16,001 bytes", textBoard(std::string(16'001, 'a'))},
      {"16,002 bytes in fewer characters", textBoard(chinese)},
  };
  for (const char* message : {"translateBaidu", "translateGoogle", "qrCode"}) {
    for (const auto& [name, board] : ignored) {
      // Scripted answers would let a request that wrongly ran go all the way.
      dialogs.press(0).open({home.string()});
      callService(message, board);
      EXPECT_TRUE(dialogs.shown().empty()) << message << ": " << name;
      EXPECT_EQ(dialogs.pending(), 2u) << message << ": " << name;
      EXPECT_FALSE(delegate.busy());
      dialogs.clear();
    }
  }
  EXPECT_TRUE(openedURLs().empty());
  EXPECT_EQ(platform::testing::applicationHides(), 0);
}

TEST_F(IntakeTest, ServicesIntakeRunsTheTextThroughExecute) {
  std::vector<std::string> snapshots;
  auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
  const auto observer = center.addObserver(finder_tools::FinderMenuSnapshot::changed(),
                                           [&](const auto& note) { snapshots.push_back(note.object.dump()); });
  const auto snapshotsArrive = [&](std::size_t count) {
    platform::runloop::RunLoop::main().runUntil([&] { return snapshots.size() >= count; }, 10);
    return snapshots.size();
  };

  // 16,000 bytes pass, counted in bytes: 5,333 characters of three bytes and one of one.
  std::string text;
  for (int i = 0; i < 5333; ++i) text += "中";
  text += "a";
  ASSERT_EQ(text.size(), 16'000u);
  dialogs.press(0);  // "打开"
  callService("translateBaidu", textBoard(text));
  ASSERT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(dialogs.shown()[0].messageText, "打开在线翻译");
  // Not an outside request: the result is shown and the application stays.
  EXPECT_EQ(dialogs.shown()[1].messageText, "Nivola 右键工具");
  EXPECT_EQ(dialogs.shown()[1].informativeText, "已打开翻译网页");
  ASSERT_EQ(openedURLs().size(), 1u);
  EXPECT_EQ(openedURLs()[0].rfind("https://fanyi.baidu.com/?text=%E4%B8%AD%E4%B8%AD", 0), 0u) << openedURLs()[0];
  EXPECT_EQ(platform::testing::applicationHides(), 0);
  EXPECT_EQ(snapshotsArrive(1), 1u);

  // Cancelled: no result alert, and the snapshot still goes out.
  dialogs.clear();
  callService("translateGoogle", textBoard("hello"));
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].messageText, "打开在线翻译");
  EXPECT_EQ(openedURLs().size(), 1u);
  EXPECT_EQ(snapshotsArrive(2), 2u);

  // The QR code: saved into the chosen folder and copied.
  dialogs.clear();
  const fs::path folder = root / "codes";
  fs::create_directories(folder);
  dialogs.open({folder.string()});
  callService("qrCode", textBoard("https://example.com/"));
  ASSERT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(dialogs.shown()[0].messageText, "保存二维码到…");
  EXPECT_EQ(dialogs.shown()[1].informativeText, "二维码已保存并拷贝");
  std::vector<fs::path> saved(fs::directory_iterator(folder), fs::directory_iterator{});
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(platform::ui::Pasteboard::general().image(), nivola::testing::readFile(saved[0]));
  EXPECT_EQ(snapshotsArrive(3), 3u);

  // A failure is shown, then the snapshot goes out.
  dialogs.clear();
  dialogs.open({home.string()});
  callService("qrCode", textBoard(std::string(16'000, 'a')));
  ASSERT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(dialogs.shown()[1].messageText, "操作未完成");
  EXPECT_EQ(dialogs.shown()[1].informativeText, "二维码内容为空或过长");
  EXPECT_EQ(snapshotsArrive(4), 4u);
  EXPECT_FALSE(delegate.busy());
  center.removeObserver(observer);
}

// The Services call comes the system's way, from platform-sim, while a URL request waits in its
// confirmation: the provider takes it and drops it.
TEST_F(IntakeTest, AServicesCallDuringAURLRequestIsDropped) {
  platform::testing::setMainBundlePath((nivola::testing::distDirectory() / "Nivola Tools.app").string());
  delegate.applicationDidFinishLaunching();
  const fs::path a = file("a");
  std::string performed;
  dialogs.answer([&](const platform::ui::DialogRequest&) {
    EXPECT_TRUE(delegate.busy());
    platform::process::SpawnOptions options;
    options.arguments = {"services", "perform", "Nivola 百度翻译", "--text", "hello"};
    options.output = platform::process::Stdio::pipe;
    auto sim = platform::process::Process::spawn(nivola::testing::platformSimPath(), options);
    platform::runloop::RunLoop::main().runUntil([&] { return !sim.running(); }, 90);
    performed = platform::process::readAll(sim.outputFd());
    platform::ui::DialogResponse response;
    response.button = 0;
    return response;
  });
  dialogs.press(0);  // would open the translation page, were the call not dropped
  delegate.openURLs({urlOf(R"({"action":"copy-name","paths":[")" + a.string() + R"("]})")});
  EXPECT_EQ(pasteboard(), "a");
  ASSERT_FALSE(performed.empty());
  EXPECT_EQ(nlohmann::json::parse(performed).value("taken", false), true) << performed;
  EXPECT_EQ(dialogs.shown().size(), 1u);
  EXPECT_TRUE(openedURLs().empty());
  EXPECT_EQ(dialogs.pending(), 1u);
  platform::services::setServicesProvider({});
  platform::testing::setMainBundlePath(std::nullopt);
}

TEST_F(IntakeTest, AURLDuringAServicesRequestIsDropped) {
  const fs::path a = file("a");
  platform::ui::Pasteboard::general().setString("before");
  dialogs.answer([&](const platform::ui::DialogRequest& request) {
    EXPECT_EQ(request.messageText, "打开在线翻译");
    EXPECT_TRUE(delegate.busy());
    delegate.openURLs({urlOf(R"({"action":"copy-name","paths":[")" + a.string() + R"("]})")});
    platform::ui::DialogResponse response;
    response.button = 1;  // "取消"
    return response;
  });
  dialogs.press(0);  // would confirm the URL's request, were it not dropped
  callService("translateBaidu", textBoard("hello"));
  EXPECT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.pending(), 1u);
  EXPECT_EQ(pasteboard(), "before");
  EXPECT_TRUE(openedURLs().empty());
  EXPECT_FALSE(delegate.busy());
}

class AirDropTest : public IntakeTest {
 protected:
  platform::runloop::RunLoop& loop = platform::runloop::RunLoop::main();
  std::vector<platform::runloop::TimerId> timers;

  void SetUp() override {
    IntakeTest::SetUp();
    platform::testing::setUptime(1000);
  }
  void TearDown() override {
    for (const auto id : timers) loop.cancelTimer(id);
    platform::testing::resetClock();
  }
  void at(double seconds, std::function<void()> action) {
    timers.push_back(loop.addTimer(seconds, false, std::move(action)));
  }
  static double now() { return platform::clock::uptimeSeconds(); }
};

TEST_F(AirDropTest, WithoutTheServiceNothingIsSharedOrAwaited) {
  const fs::path a = file("a");
  dialogs.press(0);  // the confirmation of the outside request
  delegate.openURLs({urlOf(R"({"action":"airdrop","paths":[")" + a.string() + R"("]})")});
  ASSERT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(dialogs.shown()[0].messageText, "Nivola · 隔空投送");
  EXPECT_EQ(dialogs.shown()[1].messageText, "操作未完成");
  EXPECT_EQ(dialogs.shown()[1].informativeText, "设备不支持隔空投送");
  EXPECT_TRUE(platform::sharing::performed().empty());
  EXPECT_EQ(now(), 1000);
}

TEST_F(AirDropTest, SharesThenWaitsAMinuteDroppingRequests) {
  platform::state::setValue("system", "airDrop", true);
  const fs::path a = file("a");
  const fs::path b = file("b b");
  const std::string other = urlOf(R"({"action":"copy-name","paths":[")" + a.string() + R"("]})");
  // Answers a request that ran during the wait would take.
  dialogs.press(0).press(0).press(0);
  std::vector<double> seen;
  at(10, [&] {
    seen.push_back(now());
    EXPECT_TRUE(delegate.busy());
    EXPECT_EQ(platform::sharing::performed().size(), 1u);  // performed before the wait
    callService("translateBaidu", textBoard("hello"));
    delegate.openURLs({other});
  });
  at(59.5, [&] { seen.push_back(now()); });
  delegate.openURLs({urlOf(R"({"action":"airdrop","paths":[")" + a.string() + "\",\"" + b.string() + R"("]})")});
  EXPECT_EQ(now(), 1060);
  EXPECT_EQ(seen, (std::vector<double>{1010, 1059.5}));
  const auto shared = platform::sharing::performed();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0]["service"], platform::sharing::NSSharingServiceNameSendViaAirDrop);
  EXPECT_EQ(shared[0]["items"], nlohmann::json::array({a.string(), b.string()}));
  // Only the airdrop's confirmation was shown: the Services call and the URL were dropped.
  EXPECT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.pending(), 2u);
  EXPECT_TRUE(openedURLs().empty());
  EXPECT_EQ(pasteboard(), std::nullopt);
  EXPECT_FALSE(delegate.busy());

  // From inside, the completion message is shown after the minute.
  dialogs.clear();
  execute(core, {"airdrop", {a.string()}}, false);
  EXPECT_EQ(now(), 1120);
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].informativeText, "已完成 隔空投送（1 项）");
}

// A quit request (what SIGTERM's handler does) ends the wait and still ends the application's
// own loop.
TEST_F(AirDropTest, AQuitRequestEndsTheWaitAndTheApplication) {
  platform::state::setValue("system", "airDrop", true);
  const fs::path a = file("a");
  bool stuck = false;
  at(5, [&] { loop.stop(); });
  at(600, [&] {
    stuck = true;
    loop.stop();
  });
  std::string message;
  loop.post([&] { message = run(core, {"airdrop", {a.string()}}, false); });
  loop.run();
  EXPECT_FALSE(stuck);
  EXPECT_EQ(now(), 1005);
  EXPECT_EQ(message, "已完成 隔空投送（1 项）");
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
