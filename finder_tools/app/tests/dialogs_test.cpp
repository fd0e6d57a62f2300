#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "nivola_tools/dialogs.h"
#include "platform/clock.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "scripted_dialogs.h"
#include "test_support.h"
#include "tools_fixture.h"

namespace fs = std::filesystem;
using namespace nivola_tools;
using nivola_tools::testing::ScriptedDialogs;
using platform::ui::DialogControl;
using platform::ui::DialogKind;

namespace {

class DialogsTest : public nivola_tools::testing::ToolsFixture {
 protected:
  DialogsTest() : ToolsFixture("dialogs") {}
  void TearDown() override { platform::testing::resetClock(); }
};

std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const finder_tools::ToolFailure& error) {
    return error.message;
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "(no failure)";
}

}  // namespace

TEST_F(DialogsTest, AlertCutsLongTextsAndCountsButtonsFromTheFirst) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += i % 2 ? "字" : "a";
  dialogs.press(1);
  EXPECT_EQ(alert("T", text, {"继续", "取消"}), 1);
  const auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, DialogKind::alert);
  EXPECT_EQ(shown[0].messageText, "T");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"继续", "取消"}));
  std::string expected;
  for (int i = 0; i < 16'000; ++i) expected += i % 2 ? "字" : "a";
  EXPECT_EQ(shown[0].informativeText, expected);
  EXPECT_EQ(platform::testing::applicationActivations(), 1);
  // Headless: dismissed without a button.
  EXPECT_EQ(alert("T", "x"), -1);
  EXPECT_EQ(dialogs.shown().back().buttons, std::vector<std::string>{"好"});
}

TEST_F(DialogsTest, AskAndChoose) {
  dialogs.press(0, {"  typed  "}).press(0).press(1);
  EXPECT_EQ(ask("名字", "默认"), "  typed  ");
  EXPECT_EQ(ask("名字", "默认"), "默认");
  EXPECT_EQ(ask("名字"), std::nullopt);
  const auto field = dialogs.shown()[0].accessory.at(0);
  EXPECT_EQ(field.kind, DialogControl::Kind::textField);
  EXPECT_EQ(std::make_pair(field.width, field.height), std::make_pair(420.0, 28.0));
  EXPECT_TRUE(field.initialFirstResponder);
  EXPECT_EQ(field.text, "默认");

  dialogs.choose(2).press(1);
  EXPECT_EQ(choose("选", {"a", "b", "c"}), 2u);
  EXPECT_EQ(choose("选", {"a"}), std::nullopt);
  const std::size_t before = dialogs.shown().size();
  EXPECT_EQ(choose("选", {}), std::nullopt);
  EXPECT_EQ(dialogs.shown().size(), before);  // nothing shown
  EXPECT_EQ(dialogs.shown()[3].accessory.at(0).items, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DialogsTest, PickSetsThePanel) {
  struct Case {
    bool folders, multiple, includeFolders;
    bool files, directories;
  };
  for (const Case& c : {Case{false, true, true, true, true}, Case{true, false, false, false, true},
                        Case{false, false, false, true, false}}) {
    dialogs.open({"/a", "/b"});
    EXPECT_EQ(pick("P", c.folders, c.multiple, std::nullopt, c.includeFolders), (std::vector<Path>{"/a", "/b"}));
    const auto panel = dialogs.shown().back();
    EXPECT_EQ(panel.kind, DialogKind::openPanel);
    EXPECT_EQ(panel.canChooseFiles, c.files);
    EXPECT_EQ(panel.canChooseDirectories, c.directories);
    EXPECT_EQ(panel.allowsMultipleSelection, c.multiple);
    EXPECT_FALSE(panel.treatsPackagesAsDirectories);
    EXPECT_FALSE(panel.allowedContentTypes);
  }
  EXPECT_TRUE(pick("P", false, false, std::vector<std::string>{"x"}, false).empty());
  EXPECT_EQ(dialogs.shown().back().allowedContentTypes, std::vector<std::string>{"x"});
}

TEST_F(DialogsTest, FolderDestinationOffersExistingFavourites) {
  // No stored favourite exists any more: straight to the panel.
  core.save({{(root / "gone").string()}});
  dialogs.open({(root / "picked").string()});
  EXPECT_EQ(folderDestination(core, "复制文件到…"), root / "picked");
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::openPanel);
  EXPECT_EQ(dialogs.shown()[0].messageText, "复制文件到…");

  fs::create_directories(root / "fav");
  std::ofstream(root / "file") << "x";
  core.save({{(root / "gone").string(), (root / "fav").string() + std::string("\0x", 2), (root / "fav").string(),
              (root / "file").string()}});
  dialogs.choose(2);
  EXPECT_EQ(folderDestination(core, "T"), root / "file");
  EXPECT_EQ(dialogs.shown().back().accessory[0].items,
            (std::vector<std::string>{"选择其他文件夹…", (root / "fav").string(), (root / "file").string()}));
  // "Other folder", then the panel is cancelled.
  dialogs.choose(0).cancel();
  EXPECT_EQ(folderDestination(core, "T"), std::nullopt);
  EXPECT_EQ(dialogs.shown().back().kind, DialogKind::openPanel);
}

TEST_F(DialogsTest, LocationAsksOnlyWithoutAFolder) {
  fs::create_directories(root / "d");
  EXPECT_EQ(location(core, {"x"}, {root / "d"}), root / "d");
  EXPECT_TRUE(dialogs.shown().empty());
  dialogs.open({(root / "d").string()});
  EXPECT_EQ(location(core, {"x"}, {}), root / "d");
  EXPECT_EQ(dialogs.shown().back().messageText, "选择操作所在文件夹");
  EXPECT_EQ(location(core, {"x"}, {}), std::nullopt);
}

TEST_F(DialogsTest, TextValue) {
  EXPECT_EQ(textValue({"qrcode", {}, {}, std::string()}), "");
  EXPECT_TRUE(dialogs.shown().empty());
  platform::ui::Pasteboard::general().clearContents();
  platform::ui::Pasteboard::general().setString("粘贴板");
  dialogs.press(0);
  EXPECT_EQ(textValue({"qrcode"}), "粘贴板");
  EXPECT_EQ(dialogs.shown().back().messageText, "输入文字");
}

TEST_F(DialogsTest, RenameOptionsTable) {
  struct Case {
    std::string start;
    std::optional<std::int64_t> number;  // nothing: "起始编号必须是整数"
  };
  // clang-format off
  const std::vector<Case> cases = {
      {" 7 ", 7},  {"+7", 7}, {"-3", -3}, {"0", 0},  {"\t12\n", 12}, {"9223372036854775807", INT64_MAX},
      {"7a", {}},  {"", {}},  {"  ", {}}, {"+", {}}, {"1.5", {}},    {"9223372036854775808", {}},
      {"- 3", {}}, {"٣", {}},
      // Unicode white space is trimmed too: the ideographic space, no-break space, U+0085, U+2028.
      {"\u30007\u3000", 7}, {"\u00a0" "8\u2028", 8}, {"9\u0085", 9}, {"1\u30002", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    dialogs.press(0, {"前缀", c.start});
    if (c.number) {
      const auto options = renameOptions();
      ASSERT_TRUE(options) << c.start;
      EXPECT_EQ(options->first, "前缀");
      EXPECT_EQ(options->second, *c.number);
    } else {
      EXPECT_EQ(failure([] { renameOptions(); }), "起始编号必须是整数") << c.start;
    }
  }
  // Unchanged fields: the default prefix keeps its trailing space.
  dialogs.press(0);
  EXPECT_EQ(renameOptions(), std::make_pair(std::string("文件 "), std::int64_t{1}));
  EXPECT_EQ(renameOptions(), std::nullopt);
  const auto shown = dialogs.shown().back();
  EXPECT_EQ(shown.messageText, "批量重命名");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"继续预览", "取消"}));
  EXPECT_EQ(std::make_pair(shown.accessoryWidth, shown.accessoryHeight), std::make_pair(500.0, 96.0));
  ASSERT_EQ(shown.accessory.size(), 4u);
  EXPECT_EQ(shown.accessory[1].x, 90);
  EXPECT_EQ(shown.accessory[1].y, 14);
  EXPECT_EQ(shown.accessory[2].text, "名称前缀");
}

TEST_F(DialogsTest, ConfirmationsDefaultToCancel) {
  const std::vector<Path> urls = {"/a/1", "/b/2"};
  // Return presses the default button, the first: "取消".
  dialogs.press(0).press(1);
  EXPECT_FALSE(confirmFileList("删", "确定？", urls, "删除"));
  EXPECT_TRUE(confirmFileList("删", "确定？", urls, "删除"));
  const auto list = dialogs.shown().back();
  EXPECT_EQ(list.informativeText, "共 2 项。确定？");
  EXPECT_EQ(list.buttons, (std::vector<std::string>{"取消", "删除"}));
  EXPECT_TRUE(list.accessoryScrolls);
  EXPECT_EQ(list.accessory.at(0).text, "/a/1\n\n/b/2");
  EXPECT_EQ(list.accessory.at(0).font, "monospaced 12 regular");
  EXPECT_FALSE(list.accessory.at(0).editable);

  const std::vector<RenameStep> steps = {{"/d/a.txt", "/d/n1.txt", {}}, {"/d/b", "/d/n2", {}}};
  dialogs.press(0).press(1);
  EXPECT_FALSE(confirmRename(steps));
  EXPECT_TRUE(confirmRename(steps));
  const auto rename = dialogs.shown().back();
  EXPECT_EQ(rename.messageText, "批量重命名预览");
  EXPECT_EQ(rename.informativeText, "共 2 项。请核对全部名称；已有同名文件不会被覆盖。");
  EXPECT_EQ(rename.accessory.at(0).text, "/d/a.txt\n→ n1.txt\n\n/d/b\n→ n2");
  EXPECT_EQ(rename.accessoryHeight, 300);
}

TEST_F(DialogsTest, OpenFilesTimesOutOnAFakeClock) {
  platform::testing::setUptime(1000);
  platform::testing::scriptWorkspaceOpens({{{"answer", "never"}}});
  EXPECT_EQ(failure([] { (void)openFiles({"/a"}, "/Applications/X.app"); }), "打开应用超时，请检查系统提示");
  const double waited = platform::clock::uptimeSeconds() - 1000;
  EXPECT_GE(waited, 30);
  EXPECT_LT(waited, 30.2);
  const auto records = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["kind"], "urls");
  EXPECT_EQ(records.back()["urls"], nivola::json::Value::array({"/a"}));
}

TEST_F(DialogsTest, OpenFilesPassesOnALateError) {
  platform::testing::scriptWorkspaceOpens(
      {{{"answer", "error"}, {"delay", 2}, {"domain", "NSOSStatusErrorDomain"}, {"code", -10827}}});
  const double start = platform::clock::uptimeSeconds();
  try {
    (void)openFiles({"/a"}, "/Applications/X.app");
    ADD_FAILURE() << "no error";
  } catch (const WorkspaceError& error) {
    EXPECT_NE(std::string(error.what()).find("-10827"), std::string::npos);
  }
  EXPECT_GE(platform::clock::uptimeSeconds() - start, 1.9);
}
