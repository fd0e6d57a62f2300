#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "platform/workspace.h"
#include "sim_runner.h"

namespace ui = platform::ui;

namespace {

class UiDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::setDialogResponder(nullptr);
    platform::testing::clearDialogTranscript();
  }
  void TearDown() override { platform::testing::setDialogResponder(nullptr); }
};

ui::DialogRequest alertRequest(const std::string& title) {
  ui::DialogRequest request;
  request.messageText = title;
  request.buttons = {"继续", "取消"};
  return request;
}

}  // namespace

TEST_F(UiDialogs, HeadlessCancelsEverything) {
  const ui::DialogResponse alert = ui::runModal(alertRequest("a"));
  EXPECT_EQ(alert.button, -1);
  EXPECT_TRUE(alert.texts.empty());
  ui::DialogRequest panel;
  panel.kind = ui::DialogKind::openPanel;
  const ui::DialogResponse open = ui::runModal(panel);
  EXPECT_EQ(open.button, -1);
  EXPECT_TRUE(open.urls.empty());
  const auto transcript = platform::testing::dialogTranscript();
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].messageText, "a");
  EXPECT_EQ(transcript[1].kind, ui::DialogKind::openPanel);
  EXPECT_EQ(platform::testing::applicationActivations(), 2);
}

TEST_F(UiDialogs, ScriptedResponderSeesEachRequestInOrderAndMayNest) {
  std::vector<std::string> seen;
  platform::testing::setDialogResponder([&](const ui::DialogRequest& request) {
    seen.push_back(request.messageText);
    // A dialog opened while another is up (a nested modal loop) is answered too.
    if (request.messageText == "outer") ui::runModal(alertRequest("inner"));
    ui::DialogResponse response;
    response.button = request.messageText == "outer" ? 1 : 0;
    response.texts = {"typed"};
    return response;
  });
  const ui::DialogResponse response = ui::runModal(alertRequest("outer"));
  EXPECT_EQ(response.button, 1);
  EXPECT_EQ(response.texts, std::vector<std::string>{"typed"});
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(platform::testing::dialogTranscript().size(), 2u);

  ui::hideApplication();
  EXPECT_EQ(platform::testing::applicationHides(), 1);
  platform::testing::clearDialogTranscript();
  EXPECT_TRUE(platform::testing::dialogTranscript().empty());
  EXPECT_EQ(platform::testing::applicationHides(), 0);
  EXPECT_EQ(platform::testing::applicationActivations(), 0);
}

TEST_F(UiDialogs, AnswersScriptedInTheStateFolderServeAnyProcessInOrder) {
  platform::state::remove("dialogs");
  platform::state::setValue("dialogs", "answers",
                            nlohmann::json::array({{{"button", 0}, {"texts", {"a"}}, {"selectedItem", 2}},
                                                   {{"button", 0}, {"urls", {"/x"}}},
                                                   "not an answer"}));
  const ui::DialogResponse first = ui::runModal(alertRequest("one"));
  EXPECT_EQ(first.button, 0);
  EXPECT_EQ(first.texts, std::vector<std::string>{"a"});
  EXPECT_EQ(first.selectedItem, 2);
  EXPECT_EQ(ui::runModal(alertRequest("two")).urls, std::vector<std::string>{"/x"});
  EXPECT_EQ(ui::runModal(alertRequest("three")).button, -1) << "a malformed answer cancels";
  EXPECT_EQ(ui::runModal(alertRequest("four")).button, -1) << "none left: cancelled";
  const auto shown = platform::state::value("dialogs", "shown");
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], (nlohmann::json{{"number", 1},
                                      {"pid", ::getpid()},
                                      {"messageText", "one"},
                                      {"informativeText", ""},
                                      {"buttons", {"继续", "取消"}},
                                      {"answer", {{"button", 0}, {"texts", {"a"}}, {"selectedItem", 2}}}}));
  EXPECT_EQ(shown[2]["answer"], "not an answer");
  EXPECT_EQ(shown[3]["messageText"], "four");
  EXPECT_EQ(shown[3]["number"], 4);
  EXPECT_EQ(shown[3]["answer"], nullptr) << "nothing was there to take";

  // A responder of the process answers first and leaves the scripted answers alone.
  platform::state::setValue("dialogs", "answers", nlohmann::json::array({{{"button", 1}}}));
  platform::testing::setDialogResponder([](const ui::DialogRequest&) {
    ui::DialogResponse r;
    r.button = 0;
    return r;
  });
  EXPECT_EQ(ui::runModal(alertRequest("own")).button, 0);
  EXPECT_EQ(platform::state::value("dialogs", "answers").size(), 1u);
}

// An answer naming its dialog by title waits for that dialog; others pass it by.
TEST_F(UiDialogs, AnAnswerForOneDialogIsNeverTakenByAnother) {
  struct Case {
    const char* what;
    std::vector<nlohmann::json> answers;
    std::vector<std::string> dialogs;
    std::vector<int> buttons;          // the button each dialog got
    std::vector<nlohmann::json> left;  // the answers still pending afterwards
  } cases[] = {
      {"untitled answers any", {{{"button", 0}}}, {"a"}, {0}, {}},
      {"titled waits for its dialog",
       {{{"button", 0}, {"title", "重命名"}}},
       {"拷贝路径"},
       {-1},
       {{{"button", 0}, {"title", "重命名"}}}},
      {"titled taken by its dialog", {{{"button", 1}, {"title", "b"}}}, {"a", "b"}, {-1, 1}, {}},
      {"a later untitled answer serves the other dialog first",
       {{{"button", 1}, {"title", "b"}}, {{"button", 0}}},
       {"a", "b"},
       {0, 1},
       {}},
      {"titles compare whole and exactly",
       {{{"button", 0}, {"title", "Nivola"}}, {{"button", 1}, {"title", "nivola · 拷贝路径"}}},
       {"Nivola · 拷贝路径"},
       {-1},
       {{{"button", 0}, {"title", "Nivola"}}, {{"button", 1}, {"title", "nivola · 拷贝路径"}}}},
  };
  for (const auto& c : cases) {
    platform::state::remove("dialogs");
    platform::state::setValue("dialogs", "answers", c.answers);
    std::vector<int> buttons;
    for (const auto& title : c.dialogs) buttons.push_back(ui::runModal(alertRequest(title)).button);
    EXPECT_EQ(buttons, c.buttons) << c.what;
    EXPECT_EQ(platform::state::value("dialogs", "answers"), nlohmann::json(c.left)) << c.what;
  }
}

TEST_F(UiDialogs, PlatformSimScriptsTitledAnswersAndListsThePendingOnes) {
  platform::state::remove("dialogs");
  EXPECT_EQ(sim({"dialogs", "answer", "--title", "文件名称", R"({"button":0,"texts":["a.txt"]})"}).code, 0);
  EXPECT_EQ(sim({"dialogs", "answer", R"({"button":1})"}).code, 0);
  EXPECT_EQ(sim({"dialogs", "answer", "--title", "x"}).code, 2);
  EXPECT_EQ(sim({"dialogs", "answer", "--title", "x", "[1]"}).code, 1);
  EXPECT_EQ(sim({"dialogs", "pending", "extra"}).code, 2);
  const SimResult pending = sim({"dialogs", "pending"});
  EXPECT_EQ(pending.code, 0);
  EXPECT_EQ(pending.out, "{\"button\":0,\"texts\":[\"a.txt\"],\"title\":\"文件名称\"}\n{\"button\":1}\n");
  // The confirmation takes the untitled answer; the name dialog its own.
  EXPECT_EQ(ui::runModal(alertRequest("Nivola · 新建文件")).button, 1);
  const ui::DialogResponse named = ui::runModal(alertRequest("文件名称"));
  EXPECT_EQ(named.button, 0);
  EXPECT_EQ(named.texts, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(sim({"dialogs", "pending"}).out, "");
}

TEST_F(UiDialogs, HidingTellsTheWorkspacesObservers) {
  std::optional<platform::notifications::Notification> told;
  const auto observer = platform::workspace::addWorkspaceObserver(
      platform::workspace::NSWorkspaceDidHideApplicationNotification,
      [&](const platform::notifications::Notification& note) { told = note; });
  ui::hideApplication();
  EXPECT_TRUE(platform::runloop::RunLoop::main().runUntil([&] { return told.has_value(); }, 10));
  platform::workspace::removeWorkspaceObserver(observer);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->senderPid, ::getpid());
  EXPECT_EQ(told->userInfo, (nlohmann::json{{"pid", ::getpid()}}));
  EXPECT_EQ(platform::testing::applicationHides(), 1);
}
