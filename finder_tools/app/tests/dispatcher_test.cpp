#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "finder_tools/actions.h"
#include "finder_tools/tool_core.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "platform/files.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "platform/workspace.h"
#include "scripted_dialogs.h"
#include "test_support.h"
#include "tools_fixture.h"

namespace fs = std::filesystem;
using namespace nivola_tools;
using finder_tools::FinderRequest;
using nivola_tools::testing::ScriptedDialogs;
using platform::ui::DialogKind;

namespace {

class DispatcherTest : public nivola_tools::testing::ToolsFixture {
 protected:
  DispatcherTest() : ToolsFixture("dispatch") {}
};

}  // namespace

TEST_F(DispatcherTest, ChecksInOrder) {
  const fs::path a = file("a.txt");
  const std::vector<std::string> tooMany(257, a.string());
  struct Case {
    const char* name;
    FinderRequest request;
    std::string expected;
  };
  const std::string longValue(16'001, 'v');
  std::string chinese;
  for (int i = 0; i < 5334; ++i) chinese += "字";  // 16,002 bytes
  const std::vector<Case> cases = {
      {"unknown action first", {"nope", tooMany}, "failure: 未知操作"},
      {"unknown with bad paths", {"nope", {"relative"}}, "failure: 未知操作"},
      {"selection of a pathless action",
       {"settings", {(root / "missing").string()}},
       "failure: 文件不存在或尚未下载：missing"},
      {"too many paths", {"copy-name", tooMany}, "failure: 一次最多处理256个文件"},
      {"value of 16,001 bytes", {"copy-name", {a.string()}, {}, longValue}, "failure: 选项内容过长"},
      {"value of 16,002 bytes in Chinese", {"copy-name", {a.string()}, {}, chinese}, "failure: 选项内容过长"},
      {"invalid destination",
       {"copy-to", {a.string()}, {}, "elsewhere"},
       "failure: 目录选项无效，请从已保存的常用目录或系统目录中选择"},
      {"copy-to of the root folder", {"copy-to", {"/"}, {}, "builtin:home"}, "failure: 不能将文件夹放入自身"},
      {"removed favourite",
       {"move-to", {a.string()}, {}, "favorite:" + root.string()},
       "failure: 该常用目录已移除，请重新选择"},
      {"terminal identifier", {"terminal", {}, root.string(), "xterm"}, "failure: 终端或编辑器选项无效"},
      {"removed template",
       {"new-file", {}, root.string(), "template:" + std::string(64, 'a')},
       "failure: 模板已移除，请重新选择"},
      {"label colour", {"folder-label", {a.string()}, {}, "pink"}, "failure: 标签颜色无效"},
      {"folder icon colour", {"folder-icon", {a.string()}, {}, "pink"}, "failure: 标签颜色无效"},
      {"copy-path of a missing target",
       {"copy-path", {}, (root / "gone").string()},
       "failure: 文件不存在或尚未下载：gone"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.request), c.expected) << c.name;
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_TRUE(core.load().cut.empty());
}

TEST_F(DispatcherTest, ValueLimitCountsBytes) {
  const fs::path a = file("a.txt");
  EXPECT_EQ(outcome({"copy-name", {a.string()}, {}, std::string(16'000, 'v')}), "已完成 拷贝文件名称（1 项）");
  // A folder-icon value "custom" and a colour name pass the value checks.
  for (const char* value : {"custom", "gray"}) {
    const std::string result = outcome({"folder-icon", {a.string()}, {}, std::string(value)});
    EXPECT_EQ(result.find("标签颜色无效"), std::string::npos) << value;
  }
}

TEST_F(DispatcherTest, EmptySelectionAsksWithThePicker) {
  const fs::path a = file("a.txt");
  // copy-path with only a target copies the target's path without a picker.
  EXPECT_EQ(outcome({"copy-path", {}, a.string()}), "已完成 拷贝路径（1 项）");
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), a.string());
  EXPECT_TRUE(dialogs.shown().empty());

  // Without paths the picker asks: folders only for folder-icon and flatten.
  EXPECT_EQ(outcome({"copy-path"}), cancelled);
  EXPECT_EQ(outcome({"flatten"}), cancelled);
  const auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].messageText, "选择要处理的文件或文件夹");
  EXPECT_TRUE(shown[0].canChooseFiles);
  EXPECT_TRUE(shown[0].canChooseDirectories);
  EXPECT_TRUE(shown[0].allowsMultipleSelection);
  EXPECT_FALSE(shown[1].canChooseFiles);

  // The value limit and a bad destination only fail after the picker.
  dialogs.open({a.string()});
  EXPECT_EQ(outcome({"copy-name", {}, {}, std::string(16'001, 'v')}), "failure: 选项内容过长");
  dialogs.open({a.string()});
  EXPECT_EQ(outcome({"copy-to", {}, {}, "nowhere"}), "failure: 目录选项无效，请从已保存的常用目录或系统目录中选择");
  EXPECT_EQ(dialogs.shown().size(), 4u);
  // Picked items become the selection as they are.
  dialogs.open({a.string(), (root / "not-checked").string()});
  EXPECT_EQ(outcome({"copy-name"}), "已完成 拷贝文件名称（2 项）");
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), "a.txt\nnot-checked");
}

TEST_F(DispatcherTest, ExternalRequestsAreConfirmed) {
  const fs::path a = file("a.txt");
  const fs::path b = file("b.txt");
  const std::string desktop = platform::files::userFolder(platform::files::UserFolder::desktop);
  fs::create_directories(desktop);

  // Cancelled: nothing changes.
  FinderRequest copy{"copy-to", {a.string(), b.string()}, root.string(), "builtin:desktop", true};
  EXPECT_EQ(outcome(copy), cancelled);
  EXPECT_FALSE(fs::exists(fs::path(desktop) / "a.txt"));
  auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].messageText, "Nivola · 复制文件到…");
  EXPECT_EQ(shown[0].informativeText, "将对以下位置执行操作：\n" + a.string() + "\n" + b.string() + "\n" +
                                          root.string() + "\n目标目录：" + fs::canonical(desktop).string());
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"继续", "取消"}));

  // Even the signed extension's copy-to is confirmed; "继续" carries it out.
  dialogs.press(0);
  EXPECT_EQ(outcome(copy, true), "已完成 复制文件到…（2 项）");
  EXPECT_TRUE(fs::exists(fs::path(desktop) / "a.txt"));
  EXPECT_EQ(dialogs.shown().size(), 2u);

  // Other actions from the signed extension are not; from another sender they are.
  FinderRequest name{"copy-name", {a.string()}, {}, {}, true};
  EXPECT_EQ(outcome(name, true), "已完成 拷贝文件名称（1 项）");
  EXPECT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(outcome(name, false), cancelled);
  EXPECT_EQ(dialogs.shown().size(), 3u);
  EXPECT_EQ(dialogs.shown().back().informativeText, "将对以下位置执行操作：\n" + a.string());

  // external false or absent is never confirmed, whatever the sender.
  name.external = false;
  EXPECT_EQ(outcome(name, false), "已完成 拷贝文件名称（1 项）");
  name.external.reset();
  EXPECT_EQ(outcome(name, false), "已完成 拷贝文件名称（1 项）");
  EXPECT_EQ(dialogs.shown().size(), 3u);

  // batch-rename and delete-permanent bring their own confirmation.
  for (const char* action : {"batch-rename", "delete-permanent"}) {
    outcome({action, {a.string()}, {}, {}, true});
  }
  for (const auto& request : dialogs.shown()) EXPECT_NE(request.messageText, "Nivola · 批量重命名…");
  for (const auto& request : dialogs.shown()) EXPECT_NE(request.messageText, "Nivola · 彻底删除…");
  ASSERT_EQ(dialogs.shown().size(), 5u);
  EXPECT_EQ(dialogs.shown()[3].messageText, "批量重命名");
  EXPECT_EQ(dialogs.shown()[4].messageText, "彻底删除…");
  EXPECT_TRUE(fs::exists(a));

  // Like its copy-to, the signed extension's move-to and open-directory are confirmed; cancelled,
  // nothing moves and nothing opens.
  const fs::path c = file("c.txt");
  const std::vector<FinderRequest> destined = {
      {"copy-to", {c.string()}, {}, "builtin:desktop", true},
      {"move-to", {c.string()}, {}, "builtin:desktop", true},
      {"open-directory", {}, {}, "builtin:desktop", true},
  };
  const auto opened = platform::testing::workspaceOpenRecords().size();
  for (const FinderRequest& request : destined) {
    const std::size_t before = dialogs.shown().size();
    EXPECT_EQ(outcome(request, true), cancelled) << request.action;
    ASSERT_EQ(dialogs.shown().size(), before + 1) << request.action;
    EXPECT_EQ(dialogs.shown().back().messageText, "Nivola · " + finder_tools::actionTitle(request.action));
  }
  EXPECT_TRUE(fs::exists(c));
  EXPECT_FALSE(fs::exists(fs::path(desktop) / "c.txt"));
  EXPECT_EQ(platform::testing::workspaceOpenRecords().size(), opened);
}

TEST_F(DispatcherTest, CompletionMessageCountsTheSelection) {
  const fs::path a = file("a");
  const fs::path b = file("b");
  const fs::path out = root / "out";
  fs::create_directories(out);
  fs::copy_file(a, out / "a");
  core.save({{out.string()}});
  // One of three items already lies in the destination (moved onto itself is not possible here,
  // copied it gets a number); the message counts all three.
  const fs::path c = file("out/c");
  EXPECT_EQ(outcome({"move-to", {a.string(), b.string(), c.string()}, {}, "favorite:" + out.string()}),
            "已完成 移动文件到…（3 项）");
  EXPECT_TRUE(fs::exists(out / "a 2"));
  EXPECT_TRUE(fs::exists(out / "c"));
  EXPECT_FALSE(fs::exists(out / "c 2"));
}

// What the user reads for each kind of failure: the tool's own sentence, or one naming the action
// and the reason in the tools' words; never empty, never the system's English.
TEST(FailureMessage, NamesTheActionAndTheReasonOfEveryKindOfError) {
  namespace files = platform::files;
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* action;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tool failure", [] { throw finder_tools::ToolFailure("标签颜色无效"); }, "folder-label", "标签颜色无效"},
      {"empty tool failure", [] { throw finder_tools::ToolFailure(""); }, "compress", "压缩为 ZIP失败"},
      {"trash across file systems",
       [] { throw files::FileError(EXDEV, "move /mnt/a ->", "/home/u/.local/share/Trash/files/a"); }, "trash",
       "移到废纸篓失败：不能在不同磁盘之间移动（/home/u/.local/share/Trash/files/a）"},
      {"permission", [] { throw files::FileError(EACCES, "remove", "/srv/x"); }, "delete-permanent",
       "彻底删除失败：没有权限（/srv/x）"},
      {"unlisted error number", [] { throw files::FileError(ECHILD, "trash", "/a"); }, "trash",
       "移到废纸篓失败：系统错误 " + std::to_string(ECHILD) + "（/a）"},
      {"move left part behind",
       [] { throw files::MoveIncomplete("/mnt/d", "/home/u/.local/share/Trash/files/d", {"/mnt/d/busy"}); }, "trash",
       "移到废纸篓未完成：已复制到 /home/u/.local/share/Trash/files/d，以下项目仍留在原处，请核对：\n/mnt/d/busy"},
      {"system error", [] { throw std::system_error(ENOENT, std::generic_category(), "spawn /usr/bin/x"); },
       "screenshot", "截图失败：项目不存在"},
      {"workspace error",
       [] {
         throw WorkspaceError(platform::workspace::Error{"NSOSStatusErrorDomain", -10827});
       },
       "open-with", "使用指定应用打开失败：无法完成操作（NSOSStatusErrorDomain 错误 -10827）"},
      {"request not decoded", [] { throw finder_tools::DecodingError("not one valid JSON text"); }, "", "请求格式无效"},
      {"anything else", [] { throw std::runtime_error("boom"); }, "", "操作失败：boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& error) {
      EXPECT_EQ(failureMessage(error, c.action), c.expected);
    }
  }
}
