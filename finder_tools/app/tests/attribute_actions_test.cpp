// The branches that change the items themselves, run in process with scripted dialogs.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "finder_tools/tool_core.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "nivola_tools/names.h"
#include "platform/files.h"
#include "platform/graphics.h"
#include "platform/images.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "test_support.h"
#include "tools_fixture.h"

namespace fs = std::filesystem;
namespace files = platform::files;
namespace images = platform::images;
using namespace nivola_tools;
using finder_tools::FinderRequest;
using platform::ui::DialogKind;

namespace {

class AttributeActionsTest : public nivola_tools::testing::ToolsFixture {
 protected:
  AttributeActionsTest() : ToolsFixture("attributes") {}

  void TearDown() override {
    platform::testing::setBeforeRenameHook(nullptr);
    platform::testing::forceCrossDeviceMoves(false);
    platform::testing::failNextSetIcons(0);
  }

  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::string content(const fs::path& path) { return nivola::testing::readFile(path); }
  static fs::path trashFiles() { return fs::path(files::trashDirectory()) / "files"; }
  // The entries of the trash whose name starts with the given one.
  static std::vector<std::string> trashed(const std::string& name) {
    std::vector<std::string> found;
    if (!fs::exists(trashFiles())) return found;
    for (const auto& entry : fs::directory_iterator(trashFiles())) {
      const std::string entryName = entry.path().filename().string();
      if (entryName.rfind(name, 0) == 0) found.push_back(entryName);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // A PNG picture of one colour.
  fs::path picture(const std::string& name, std::uint32_t width, std::uint32_t height) {
    images::Bitmap bitmap = images::Bitmap::blank(width, height);
    for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) {
      bitmap.pixels[i] = 200;
      bitmap.pixels[i + 3] = 255;
    }
    return file(name, images::encodePng(bitmap));
  }
  static std::optional<images::ImageInfo> iconOf(const fs::path& item) {
    const auto png = platform::testing::customIconFile(item.string());
    if (!png) return std::nullopt;
    return images::probe(nivola::testing::readFile(*png));
  }
};

}  // namespace

TEST_F(AttributeActionsTest, FolderIconNeedsFoldersOnly) {
  const fs::path a = folder("a"), b = folder("b"), c = folder("c");
  const fs::path text = file("note.txt");
  EXPECT_EQ(outcome({"folder-icon", {a.string(), b.string(), text.string(), c.string()}, std::nullopt, "red"}),
            "failure: 请选择文件夹");
  EXPECT_TRUE(dialogs.shown().empty());
  for (const fs::path& item : {a, b, c}) EXPECT_FALSE(iconOf(item)) << item;
  // A link to a folder is not a folder.
  fs::create_directory_symlink(a, root / "link");
  EXPECT_EQ(outcome({"folder-icon", {(root / "link").string()}, std::nullopt, "red"}), "failure: 请选择文件夹");
}

TEST_F(AttributeActionsTest, FolderIconPresetsAndRestoring) {
  const fs::path a = folder("a"), b = folder("b");
  EXPECT_EQ(outcome({"folder-icon", {a.string(), b.string()}, std::nullopt, "red"}), "已完成 文件夹图标（2 项）");
  ASSERT_TRUE(iconOf(a));
  EXPECT_EQ(iconOf(a)->width, 512u);
  // The chooser: "灰色" draws the gray preset, exactly as the preset picture renders.
  dialogs.choose(8);
  EXPECT_EQ(outcome({"folder-icon", {a.string()}}), "已完成 文件夹图标（1 项）");
  EXPECT_EQ(dialogs.shown().back().messageText, "文件夹图标");
  EXPECT_EQ(dialogs.shown().back().accessory.at(0).items,
            (std::vector<std::string>{"选择自有图片…", "恢复系统图标", "红色", "橙色", "黄色", "绿色", "蓝色", "紫色",
                                      "灰色"}));
  const auto gray = core.folderIconPreset("gray");
  ASSERT_TRUE(gray);
  EXPECT_EQ(content(*platform::testing::customIconFile(a.string())), images::encodePng(gray->render(4)));
  // "恢复系统图标" removes the custom icon.
  dialogs.choose(1);
  EXPECT_EQ(outcome({"folder-icon", {a.string(), b.string()}}), "已完成 文件夹图标（2 项）");
  EXPECT_FALSE(iconOf(a));
  EXPECT_FALSE(iconOf(b));
  // Cancelled chooser.
  dialogs.cancel();
  EXPECT_EQ(outcome({"folder-icon", {a.string()}}), cancelled);
  // The menu's "恢复默认图标" sends the value "default": the system icon comes back, no dialog.
  EXPECT_EQ(outcome({"folder-icon", {a.string(), b.string()}, std::nullopt, "blue"}), "已完成 文件夹图标（2 项）");
  ASSERT_TRUE(iconOf(a));
  const std::size_t shown = dialogs.shown().size();
  EXPECT_EQ(outcome({"folder-icon", {a.string(), b.string()}, std::nullopt, "default"}), "已完成 文件夹图标（2 项）");
  EXPECT_EQ(dialogs.shown().size(), shown);
  EXPECT_FALSE(iconOf(a));
  EXPECT_FALSE(iconOf(b));
}

TEST_F(AttributeActionsTest, FolderIconCustomPicture) {
  const fs::path a = folder("a");
  const fs::path wide = picture("wide.png", 40, 20);
  dialogs.open({wide.string()});
  EXPECT_EQ(outcome({"folder-icon", {a.string()}, std::nullopt, "custom"}), "已完成 文件夹图标（1 项）");
  const auto panel = dialogs.shown().back();
  EXPECT_EQ(panel.kind, DialogKind::openPanel);
  EXPECT_EQ(panel.messageText, "选择图标图片");
  EXPECT_EQ(panel.allowedContentTypes, std::optional<std::vector<std::string>>({"public.image"}));
  EXPECT_FALSE(panel.allowsMultipleSelection);
  EXPECT_FALSE(panel.canChooseDirectories);
  ASSERT_TRUE(iconOf(a));
  EXPECT_EQ(iconOf(a)->width, 512u);
  EXPECT_EQ(iconOf(a)->height, 256u);

  // Entry 0 of the chooser leads to the same picker; nothing picked is a cancel.
  dialogs.choose(0).cancel();
  EXPECT_EQ(outcome({"folder-icon", {a.string()}}), cancelled);

  struct Row {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"text.png", "not a picture", "failure: 无法读取图片"},
      {"huge.png", images::encodePng(images::Bitmap::blank(20001, 1)), "failure: 图片尺寸过大或无效"},
      {"cut.png", images::encodePng(images::Bitmap::blank(30, 30)).substr(0, 60), "failure: 无法解码图片"},
  };
  for (const Row& row : rows) {
    dialogs.open({file(row.name, row.bytes).string()});
    EXPECT_EQ(outcome({"folder-icon", {a.string()}, std::nullopt, "custom"}), row.expected) << row.name;
  }
}

TEST_F(AttributeActionsTest, FolderIconRefusedBySystemOrProtected) {
  const fs::path a = folder("a"), b = folder("b");
  platform::testing::failNextSetIcons(1);
  EXPECT_EQ(outcome({"folder-icon", {a.string(), b.string()}, std::nullopt, "blue"}), "failure: 图标写入失败：a");
  EXPECT_FALSE(iconOf(b));
  // The second try goes through.
  EXPECT_EQ(outcome({"folder-icon", {a.string(), b.string()}, std::nullopt, "blue"}), "已完成 文件夹图标（2 项）");
  EXPECT_EQ(outcome({"folder-icon", {home.string()}, std::nullopt, "blue"}).rfind("failure: ", 0), 0u);
  EXPECT_FALSE(iconOf(home));
}

TEST_F(AttributeActionsTest, FolderLabelChooserAndValue) {
  const fs::path a = file("a");
  EXPECT_EQ(outcome({"folder-label", {a.string()}, std::nullopt, "blue"}), "已完成 颜色标签（1 项）");
  EXPECT_EQ(core.label(a), 4);
  const std::vector<std::pair<int, int>> rows = {{1, 6}, {7, 1}, {0, 0}};  // entry → label number
  for (const auto& [entry, number] : rows) {
    dialogs.choose(entry);
    EXPECT_EQ(outcome({"folder-label", {a.string()}}), "已完成 颜色标签（1 项）");
    EXPECT_EQ(core.label(a), number) << entry;
  }
  EXPECT_EQ(dialogs.shown().back().messageText, "颜色标签");
  EXPECT_EQ(dialogs.shown().back().accessory.at(0).items.size(), 8u);
  dialogs.cancel();
  EXPECT_EQ(outcome({"folder-label", {a.string()}}), cancelled);
}

TEST_F(AttributeActionsTest, FileInfoBlocksAndCopy) {
  const fs::path abc = file("abc.txt", "abc");
  const fs::path dir = folder("dir");
  platform::ui::Pasteboard::general().setString("before");
  dialogs.press(0);
  EXPECT_EQ(outcome({"file-info", {abc.string(), dir.string()}}), "已完成 文件信息与校验值（2 项）");
  const auto alert = dialogs.shown().back();
  EXPECT_EQ(alert.messageText, "文件信息");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"关闭", "拷贝信息"}));
  const std::string expected =
      "abc.txt\n" + abc.string() +
      "\n3 字节\nMD5: 900150983cd24fb0d6963f7d28e17f72\nSHA1: a9993e364706816aba3e25717850c26c9cd0d89d\n"
      "SHA256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
      "SHA512: ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
      "23643ce80e2a9ac94fa54ca49f\n\ndir\n" +
      dir.string() + "\n" + std::to_string(files::itemAttributes(dir.string(), false).size) +
      " 字节\n文件夹／链接不计算校验值";
  EXPECT_EQ(alert.informativeText, expected);
  // "关闭" leaves the pasteboard alone; "拷贝信息" puts the whole text there.
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), "before");
  dialogs.press(1);
  EXPECT_EQ(outcome({"file-info", {abc.string(), dir.string()}}), "已完成 文件信息与校验值（2 项）");
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), expected);
  // Unless the pasteboard cannot be written: then the copy fails.
  spoilPasteboard();
  dialogs.press(1);
  EXPECT_EQ(outcome({"file-info", {abc.string()}}), "failure: 无法写入剪贴板");
  std::filesystem::remove(platform::state::directory() + "/pasteboard.json");

  // A link is never followed for its digests.
  fs::create_symlink(abc, root / "link");
  dialogs.press(0);
  EXPECT_EQ(outcome({"file-info", {(root / "link").string()}}), "已完成 文件信息与校验值（1 项）");
  EXPECT_TRUE(dialogs.shown().back().informativeText.ends_with("文件夹／链接不计算校验值"));

  // A regular file whose reading fails (this process's memory at address 0) ends the request
  // with the read error, before any alert.
  const std::size_t before = dialogs.shown().size();
  EXPECT_EQ(outcome({"file-info", {"/proc/self/mem"}}).rfind("error: ", 0), 0u);
  EXPECT_EQ(dialogs.shown().size(), before);
}

TEST_F(AttributeActionsTest, FileInfoLongerThanTheAlertGoesWholeToThePasteboard) {
  std::vector<std::string> paths;
  for (int i = 0; i < 80; ++i) paths.push_back(file(std::string(180, 'n') + std::to_string(i), "").string());
  dialogs.press(1);
  EXPECT_EQ(outcome({"file-info", paths}), "已完成 文件信息与校验值（80 项）");
  const std::string copied = platform::ui::Pasteboard::general().string().value_or("");
  EXPECT_GT(copied.size(), 16'000u);
  EXPECT_NE(copied.find(paths.back()), std::string::npos);
  EXPECT_LT(dialogs.shown().back().informativeText.size(), copied.size());
}

TEST_F(AttributeActionsTest, HiddenFlipsEachItemOnItsOwn) {
  const fs::path shown = file("shown.txt");
  const fs::path concealed = file("concealed.txt");
  file(".hidden", "other\nconcealed.txt\n");
  EXPECT_EQ(outcome({"hidden", {concealed.string(), shown.string()}}), "已完成 隐藏／显示文件（2 项）");
  EXPECT_FALSE(files::isHidden(concealed.string()));
  EXPECT_TRUE(files::isHidden(shown.string()));
  EXPECT_EQ(content(root / ".hidden"), "other\nshown.txt\n");
  // A leading dot hides whatever the list says.
  const fs::path dot = file(".profile");
  EXPECT_EQ(outcome({"hidden", {dot.string()}}), "已完成 隐藏／显示文件（1 项）");
  EXPECT_TRUE(files::isHidden(dot.string()));
  // A ".hidden" that is a link is never written through.
  const fs::path sub = folder("sub");
  const fs::path elsewhere = file("elsewhere.txt", "keep");
  fs::create_symlink(elsewhere, sub / ".hidden");
  const fs::path inSub = file("sub/x");
  EXPECT_EQ(outcome({"hidden", {inSub.string()}}).rfind("error: ", 0), 0u);
  EXPECT_EQ(content(elsewhere), "keep");
}

TEST_F(AttributeActionsTest, ExtensionHiddenKeepsTheLabel) {
  const fs::path a = file("a.txt");
  const fs::path b = file("b.txt");
  core.setLabel({a}, "red");
  files::setHasHiddenExtension(b.string(), true);
  EXPECT_EQ(outcome({"extension-hidden", {a.string(), b.string()}}), "已完成 隐藏／显示扩展名（2 项）");
  EXPECT_TRUE(files::hasHiddenExtension(a.string()));
  EXPECT_FALSE(files::hasHiddenExtension(b.string()));
  EXPECT_EQ(core.label(a), 6);
  EXPECT_EQ(outcome({"extension-hidden", {a.string()}}), "已完成 隐藏／显示扩展名（1 项）");
  EXPECT_FALSE(files::hasHiddenExtension(a.string()));
  EXPECT_EQ(core.label(a), 6);
  // A link keeps no flags here: the platform's error, the target untouched.
  fs::create_symlink(b, root / "link");
  EXPECT_EQ(outcome({"extension-hidden", {(root / "link").string()}}).rfind("error: ", 0), 0u);
  EXPECT_FALSE(files::hasHiddenExtension(b.string()));
}

TEST_F(AttributeActionsTest, MakeWritableAddsOwnerWriteOnly) {
  struct Row {
    mode_t before;
    mode_t after;
  };
  for (const Row& row : std::vector<Row>{{0444, 0644}, {0400, 0600}, {0555, 0755}, {04511, 04711}, {0644, 0644}}) {
    const fs::path item = file("f");
    ASSERT_EQ(::chmod(item.c_str(), row.before), 0);
    EXPECT_EQ(outcome({"make-writable", {item.string()}}), "已完成 允许本人写入（1 项）");
    EXPECT_EQ(modeOf(item), row.after) << std::oct << row.before;
  }
  const fs::path target = file("target");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  fs::create_symlink(target, root / "link");
  EXPECT_EQ(outcome({"make-writable", {(root / "link").string()}}), "failure: 不修改符号链接目标权限");
  EXPECT_EQ(modeOf(target), 0444u);
}

TEST_F(AttributeActionsTest, MakeWritableNeverReachesALinkSwappedIn) {
  // Another process keeps swapping the item between a file of its own and a link to a file it
  // must never change; every run either changes the file or refuses the link.
  const fs::path target = file("target");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  const fs::path item = root / "item";
  const fs::path plain = root / "plain";
  const fs::path link = root / "link";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      std::ofstream(plain) << "p";
      ::chmod(plain.c_str(), 0444);
      ::rename(plain.c_str(), item.c_str());
      ::symlink(target.c_str(), link.c_str());
      ::rename(link.c_str(), item.c_str());
      ++swaps;
    }
  });
  // On a busy machine the swapper may not run at once: the runs start once the item is there, and
  // go on past the 400 until one of them has met the file or the link.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (swaps == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  int refused = 0, changed = 0;
  for (int i = 0; i < 400 || (refused + changed == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
    const std::string result = outcome({"make-writable", {item.string()}});
    if (result == "failure: 不修改符号链接目标权限") ++refused;
    if (result == "已完成 允许本人写入（1 项）") ++changed;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(modeOf(target), 0444u);
  EXPECT_GT(refused + changed, 0);
}

TEST_F(AttributeActionsTest, RepairNameProposesTheUtf8Name) {
  const fs::path garbled = file("Ã¤.txt", "1");
  const fs::path chinese = file("中文.txt", "2");
  dialogs.cancel().press(0);
  // The first is skipped, the second proposed unchanged (outside Latin-1) and kept.
  EXPECT_EQ(outcome({"repair-name", {garbled.string(), chinese.string()}}), "已完成 修复乱码文件名…（2 项）");
  const auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].messageText, "核对修复后的名称：Ã¤.txt");
  EXPECT_EQ(shown[0].accessory.at(0).text, "ä.txt");
  EXPECT_EQ(shown[1].accessory.at(0).text, "中文.txt");
  EXPECT_TRUE(fs::exists(garbled));
  EXPECT_TRUE(fs::exists(chinese));

  // Cancelling one item still renames the next.
  const fs::path second = file("Ã©tÃ©.txt", "3");
  dialogs.cancel().press(0);
  EXPECT_EQ(outcome({"repair-name", {chinese.string(), second.string()}}), "已完成 修复乱码文件名…（2 项）");
  EXPECT_EQ(content(root / "été.txt"), "3");

  // The proposal goes in under a free name, never over an item there.
  file("ä.txt", "there");
  dialogs.press(0);
  EXPECT_EQ(outcome({"repair-name", {garbled.string()}}), "已完成 修复乱码文件名…（1 项）");
  EXPECT_EQ(content(root / "ä.txt"), "there");
  EXPECT_EQ(content(root / "ä 2.txt"), "1");

  // An answer that is no file name.
  const fs::path other = file("Ã¶.txt");
  dialogs.press(0, {"a/b"});
  EXPECT_EQ(outcome({"repair-name", {other.string()}}), "failure: 文件名无效");
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(AttributeActionsTest, RepairNameOfBytesThatAreNotUtf8) {
  // "ä" stored as its one Latin-1 byte: shown with a replacement character, moved by its bytes.
  const fs::path raw = root / std::string("\xE4.txt");
  std::ofstream(raw) << "raw";
  dialogs.press(0, {"ä.txt"});
  EXPECT_EQ(outcome({"repair-name", {raw.string()}}), "已完成 修复乱码文件名…（1 项）");
  EXPECT_EQ(dialogs.shown().back().messageText, "核对修复后的名称：\xEF\xBF\xBD.txt");
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_EQ(content(root / "ä.txt"), "raw");
}

TEST(RepairSuggestion, Table) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Ã¤.txt", "ä.txt"},
      {"plain.txt", "plain.txt"},
      {"中文.txt", "中文.txt"},                              // outside Latin-1
      {"Ã.txt", "Ã.txt"},                                    // the bytes are no UTF-8
      {"Ã¤Ã¶Ã¼ Ã©", "äöü é"},                                // several
      {"\xE4.txt", "\xE4.txt"},                              // not UTF-8 itself: unchanged
      {"Ã¦\xC2\xAD\xC2\xA3.txt", "Ã¦\xC2\xAD\xC2\xA3.txt"},  // bytes E6 AD A3 would be "正" only as one run
      {"\xC3\xA6\xC2\xAD\xC2\xA3.txt", "正.txt"},
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(repairSuggestion(name), expected) << name;
}

TEST_F(AttributeActionsTest, BatchRenameCancelAndRun) {
  const fs::path a = file("a.txt", "a"), b = file("b.txt", "b");
  dialogs.press(0, {"照片", "7"}).press(0);
  EXPECT_EQ(outcome({"batch-rename", {a.string(), b.string()}}), cancelled);
  EXPECT_EQ(dialogs.shown().back().messageText, "批量重命名预览");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  dialogs.press(0, {"照片", "x"});
  EXPECT_EQ(outcome({"batch-rename", {a.string()}}), "failure: 起始编号必须是整数");
  dialogs.press(0, {"照片", "7"}).press(1);
  EXPECT_EQ(outcome({"batch-rename", {a.string(), b.string()}}), "已完成 批量重命名…（2 项）");
  EXPECT_EQ(content(root / "照片7.txt"), "a");
  EXPECT_EQ(content(root / "照片8.txt"), "b");
}

TEST_F(AttributeActionsTest, BatchRenameInAFolderOfTenThousandItems) {
  const fs::path big = folder("big");
  for (int i = 0; i < 10'000; ++i) std::ofstream(big / ("item" + std::to_string(i) + ".dat")) << i;
  std::vector<std::string> chosen;
  for (int i = 0; i < 256; ++i) chosen.push_back((big / ("item" + std::to_string(i * 39) + ".dat")).string());
  dialogs.press(0, {"n", "1"}).press(1);
  EXPECT_EQ(outcome({"batch-rename", chosen}), "已完成 批量重命名…（256 项）");
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(content(big / ("n" + std::to_string(i + 1) + ".dat")), std::to_string(i * 39));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(big)) ++count;
  EXPECT_EQ(count, 10'000u);
}

TEST_F(AttributeActionsTest, BatchRenameWithNamesChangingUnderIt) {
  const fs::path a = file("a.txt", "a"), b = file("b.txt", "b"), c = file("c.txt", "c");
  // A file changes while the preview is up: nothing is renamed.
  dialogs.press(0, {"r", "1"}).answer([&](const auto&) {
    std::ofstream(b, std::ios::app) << "more";
    platform::ui::DialogResponse response;
    response.button = 1;
    return response;
  });
  EXPECT_EQ(outcome({"batch-rename", {a.string(), b.string(), c.string()}}),
            "failure: 预览后文件发生变化，请重新预览；尚未修改任何文件");
  EXPECT_TRUE(fs::exists(a) && fs::exists(b) && fs::exists(c));

  // A name that appears just before the third rename: the first two are undone.
  static fs::path appearing;
  appearing = root / "r3.txt";
  platform::testing::setBeforeRenameHook([](const std::string& destination) {
    if (destination == appearing.string()) std::ofstream(appearing) << "theirs";
  });
  dialogs.press(0, {"r", "1"}).press(1);
  EXPECT_EQ(outcome({"batch-rename", {a.string(), b.string(), c.string()}})
                .rfind("failure: 批量重命名未完成，已恢复原名称：", 0),
            0u);
  platform::testing::setBeforeRenameHook(nullptr);
  EXPECT_EQ(content(a), "a");
  EXPECT_EQ(content(b), "bmore");
  EXPECT_EQ(content(c), "c");
  EXPECT_EQ(content(appearing), "theirs");
  EXPECT_FALSE(fs::exists(root / "r1.txt"));
}

TEST_F(AttributeActionsTest, FlattenMovesUnderFreeNamesAndTrashesTheEmptyFolder) {
  const fs::path box = folder("box");
  file("box/a.txt", "inner");
  file("box/.dot", "hidden");
  folder("box/sub");
  file("a.txt", "outer");
  dialogs.press(0);
  EXPECT_EQ(outcome({"flatten", {box.string()}}), cancelled);
  EXPECT_EQ(dialogs.shown().back().messageText, "解散文件夹");
  EXPECT_EQ(dialogs.shown().back().buttons, (std::vector<std::string>{"取消", "继续"}));
  EXPECT_TRUE(fs::exists(box / "a.txt"));

  dialogs.press(1);
  EXPECT_EQ(outcome({"flatten", {box.string()}}), "已完成 解散文件夹…（1 项）");
  EXPECT_EQ(content(root / "a.txt"), "outer");
  EXPECT_EQ(content(root / "a 2.txt"), "inner");
  EXPECT_EQ(content(root / ".dot"), "hidden");
  EXPECT_TRUE(fs::is_directory(root / "sub"));
  EXPECT_FALSE(fs::exists(box));
  EXPECT_EQ(trashed("box").size(), 1u);
  EXPECT_TRUE(fs::is_empty(trashFiles() / trashed("box").front()));

  const fs::path plain = file("plain.txt");
  dialogs.press(1);
  EXPECT_EQ(outcome({"flatten", {plain.string()}}), "failure: 请选择一个文件夹");
}

TEST_F(AttributeActionsTest, FlattenLosesNothingWhenAMoveFails) {
  const fs::path box = folder("box");
  file("box/a", "1");
  ASSERT_EQ(::mkfifo((box / "m-pipe").c_str(), 0600), 0);
  file("box/z", "3");
  // Across file systems a pipe cannot be moved: the flattening stops at it.
  platform::testing::forceCrossDeviceMoves(true);
  dialogs.press(1);
  EXPECT_EQ(outcome({"flatten", {box.string()}}).rfind("error: ", 0), 0u);
  platform::testing::forceCrossDeviceMoves(false);
  EXPECT_EQ(content(root / "a"), "1");
  EXPECT_TRUE(fs::is_fifo(box / "m-pipe"));
  EXPECT_EQ(content(box / "z"), "3");
  EXPECT_TRUE(trashed("box").empty());
}

TEST_F(AttributeActionsTest, FlattenAndTrashNeverReplaceANameThatAppears) {
  // Many rounds: each time an item takes the destination name just before the rename, once in
  // the parent folder and once in the trash.
  static std::atomic<int> appeared{0};
  static std::atomic<bool> parentArmed{false}, trashArmed{false};
  static std::string trashPrefix;
  trashPrefix = trashFiles().string() + "/";
  platform::testing::setBeforeRenameHook([](const std::string& destination) {
    std::atomic<bool>& armed = destination.rfind(trashPrefix, 0) == 0 ? trashArmed : parentArmed;
    if (armed.exchange(false) && !files::itemExists(destination, false)) {
      std::ofstream(destination) << "appeared";
      ++appeared;
    }
  });
  for (int round = 0; round < 25; ++round) {
    const fs::path box = folder("box" + std::to_string(round));
    file("box" + std::to_string(round) + "/f", "mine");
    parentArmed = trashArmed = true;
    dialogs.press(1);
    EXPECT_EQ(outcome({"flatten", {box.string()}}), "已完成 解散文件夹…（1 项）") << round;
    EXPECT_FALSE(fs::exists(box));
  }
  EXPECT_EQ(appeared.load(), 50);
  trashArmed = true;
  const fs::path victim = file("victim", "gone to trash");
  dialogs.press(1);
  EXPECT_EQ(outcome({"trash", {victim.string()}}), "已完成 移到废纸篓（1 项）");
  platform::testing::setBeforeRenameHook(nullptr);

  // Every item that appeared is still there as written, and every moved item kept its content.
  int appearedFound = 0, mine = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = content(entry.path());
    if (text == "appeared") ++appearedFound;
    if (text == "mine") ++mine;
  }
  EXPECT_EQ(appearedFound, appeared.load());
  EXPECT_EQ(mine, 25);
  EXPECT_FALSE(fs::exists(victim));
  bool victimInTrash = false;
  for (const std::string& name : trashed("victim")) victimInTrash |= content(trashFiles() / name) == "gone to trash";
  EXPECT_TRUE(victimInTrash);
}

TEST_F(AttributeActionsTest, TrashAndDeleteConfirmFirst) {
  const fs::path a = file("a"), b = folder("b");
  dialogs.press(0);
  EXPECT_EQ(outcome({"trash", {a.string(), b.string()}}), cancelled);
  auto confirm = dialogs.shown().back();
  EXPECT_EQ(confirm.messageText, "移到废纸篓");
  EXPECT_EQ(confirm.informativeText, "共 2 项。可从废纸篓恢复。");
  EXPECT_EQ(confirm.buttons, (std::vector<std::string>{"取消", "移到废纸篓"}));
  dialogs.press(1);
  EXPECT_EQ(outcome({"trash", {a.string(), b.string()}}), "已完成 移到废纸篓（2 项）");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(trashed("a").size(), 1u);
  EXPECT_EQ(trashed("b").size(), 1u);

  const fs::path c = file("c");
  dialogs.press(0);
  EXPECT_EQ(outcome({"delete-permanent", {c.string()}, std::nullopt, std::nullopt, true}), cancelled);
  confirm = dialogs.shown().back();
  ASSERT_EQ(dialogs.shown().size(), 3u);  // no general confirmation before its own list
  EXPECT_EQ(confirm.messageText, "彻底删除…");
  EXPECT_EQ(confirm.informativeText, "共 1 项。无法从废纸篓恢复，请核对完整文件列表。");
  EXPECT_EQ(confirm.buttons, (std::vector<std::string>{"取消", "永久删除"}));
  dialogs.press(1);
  EXPECT_EQ(outcome({"delete-permanent", {c.string()}}), "已完成 彻底删除…（1 项）");
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(trashed("c").empty());
  // The protected home folder.
  dialogs.press(1);
  EXPECT_EQ(outcome({"delete-permanent", {home.string()}}).rfind("failure: ", 0), 0u);
  EXPECT_TRUE(fs::exists(home));
}

TEST_F(AttributeActionsTest, AFailureNamesFoldersByTheirPaths) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Another user's actions on their own items that the system refuses: a trash across file
  // systems from a folder they may not write in, a flatten of a folder they may not read, the
  // extension flag of a file they may not write. The answer names the folder or item as the user
  // knows it, not by the descriptor it was reached through.
  struct Case {
    const char* action;
    const char* folder;  // the user's folder, with `mode`
    mode_t mode;
    const char* item;  // what is selected, below the working folder
    std::string answer;
    mode_t itemMode = 0644;  // of the file "item" in the folder
  };
  const Case cases[] = {
      {"trash", "locked", 0555, "locked/item", "移到废纸篓失败：没有权限（" + (root / "locked").string() + "）"},
      {"flatten", "unreadable", 0333, "unreadable",
       "解散文件夹失败：没有权限（" + (root / "unreadable").string() + "）"},
      {"extension-hidden", "own", 0755, "own/item",
       "隐藏／显示扩展名失败：没有权限（" + (root / "own" / "item").string() + "）", 0444},
  };
  const fs::path data = folder("data");
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  for (const fs::path& way : {home, root}) ASSERT_EQ(::chmod(way.c_str(), 0711), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const fs::path mine = folder(c.folder);
    const fs::path inside = file(std::string(c.folder) + "/item");
    for (const fs::path& path : {mine, inside}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(inside.c_str(), c.itemMode), 0);
    ASSERT_EQ(::chmod(mine.c_str(), c.mode), 0);
    dialogs.press(1);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(answer[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(3);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      platform::testing::forceCrossDeviceMoves(true);
      std::string message = "no failure";
      try {
        run(core, {c.action, {(root / c.item).string()}}, false);
      } catch (const std::exception& error) {
        message = failureMessage(error, c.action);
      }
      (void)!::write(answer[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
      message.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(message, c.answer);
    ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
    EXPECT_EQ(content(inside), "x");
  }
}

TEST_F(AttributeActionsTest, DeletePermanentNeverFollowsLinks) {
  const fs::path outside = folder("outside");
  file("outside/keep", "k");
  const fs::path doomed = folder("doomed");
  file("doomed/own", "o");
  fs::create_directory_symlink(outside, doomed / "into-outside");
  fs::create_directory_symlink(outside, root / "link");
  dialogs.press(1).press(1);
  EXPECT_EQ(outcome({"delete-permanent", {(root / "link").string()}}), "已完成 彻底删除…（1 项）");
  EXPECT_EQ(outcome({"delete-permanent", {doomed.string()}}), "已完成 彻底删除…（1 项）");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_EQ(content(outside / "keep"), "k");
}

TEST_F(AttributeActionsTest, DeletePermanentNeverFollowsALinkSwappedInDuringTheRemoval) {
  const fs::path outside = folder("outside");
  for (int i = 0; i < 20; ++i) file("outside/keep" + std::to_string(i), "k");
  for (int round = 0; round < 20; ++round) {
    const fs::path doomed = folder("doomed");
    for (int d = 0; d < 40; ++d) {
      for (int f = 0; f < 5; ++f) file("doomed/sub" + std::to_string(d) + "/f" + std::to_string(f));
    }
    // Meanwhile another process keeps putting links to the outside folder in place of subfolders.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      for (int d = 0; !stop; d = (d + 1) % 40) {
        const fs::path sub = doomed / ("sub" + std::to_string(d));
        const fs::path aside = root / ("aside" + std::to_string(round) + "-" + std::to_string(d));
        if (::rename(sub.c_str(), aside.c_str()) == 0) ::symlink(outside.c_str(), sub.c_str());
      }
    });
    dialogs.press(1);
    const std::string result = outcome({"delete-permanent", {doomed.string()}});
    stop = true;
    swapper.join();
    EXPECT_TRUE(result == "已完成 彻底删除…（1 项）" || result.rfind("error: ", 0) == 0) << result;
    fs::remove_all(doomed);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(content(outside / ("keep" + std::to_string(i))), "k") << round;
  }
}

TEST_F(AttributeActionsTest, FlattenKeepsAFolderThatGotANewItemMeanwhile) {
  const fs::path box = folder("box");
  file("box/a", "1");
  static fs::path arriving;
  arriving = box / "arrived";
  platform::testing::setBeforeRenameHook([](const std::string&) {
    if (!fs::exists(arriving)) std::ofstream(arriving) << "new";
  });
  dialogs.press(1);
  EXPECT_EQ(outcome({"flatten", {box.string()}}), "failure: 文件夹中仍有项目，未移入废纸篓：box");
  platform::testing::setBeforeRenameHook(nullptr);
  EXPECT_EQ(content(root / "a"), "1");
  EXPECT_EQ(content(arriving), "new");
  EXPECT_TRUE(trashed("box").empty());
}

// A copy or a new file being made inside the folder is someone's work in progress: it is not
// moved up, and the folder it is in stays.
TEST_F(AttributeActionsTest, FlattenLeavesWorkInProgressWithTheFolder) {
  for (const char* name : {".nivola-copy-0123456789ab", ".nivola-new-0123456789ab", ".nivola-move-0123456789ab"}) {
    SCOPED_TRACE(name);
    fs::remove_all(root);
    const fs::path box = folder("box");
    file("box/a", "1");
    file(std::string("box/") + name, "partial");
    dialogs.press(1);
    EXPECT_EQ(outcome({"flatten", {box.string()}}), "failure: 文件夹中仍有项目，未移入废纸篓：box");
    EXPECT_EQ(content(root / "a"), "1");
    EXPECT_EQ(content(box / name), "partial");
    EXPECT_FALSE(fs::exists(root / name));
    EXPECT_TRUE(trashed("box").empty());
  }
}

TEST_F(AttributeActionsTest, FlattenThroughAFolderSwappedForALinkLeadsNowhereElse) {
  // Once flatten has checked the folder and its parent, one of them is swapped for a link to
  // another folder holding items of the same names (or for an empty folder of another user's):
  // the items go from the folder that was checked to the parent that was checked, and the other
  // folder keeps exactly what it held.
  struct Row {
    const char* swapped;
    std::string landed;  // the parent the items are in afterwards
    bool done;           // the emptied folder went to the Trash
    bool byFolder = false;
  };
  const std::vector<Row> rows = {
      // The folder's own name now leads to the link, or to a folder it did not empty: neither is
      // trashed.
      {"work/box", "work", false},
      {"work/box", "work", false, true},
      {"work", "work-moved", true},
  };
  platform::testing::setBeforeRenameHook(nivola::testing::swapArmedFolder);
  for (const bool crossDevice : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.swapped) + (row.byFolder ? " for a folder" : "") +
                   (crossDevice ? " across file systems" : ""));
      fs::remove_all(root);
      const fs::path box = folder("work/box");
      file("work/box/a", "mine a");
      file("work/box/b", "mine b");
      const fs::path other = folder("other");
      file("other/a", "theirs a");
      file("other/b", "theirs b");
      nivola::testing::armFolderSwap(root / row.swapped, row.byFolder ? fs::path() : other);
      platform::testing::forceCrossDeviceMoves(crossDevice);
      dialogs.press(1);
      const std::string result = outcome({"flatten", {box.string()}});
      platform::testing::forceCrossDeviceMoves(false);
      EXPECT_FALSE(nivola::testing::folderSwapArmed()) << "no swap";
      if (row.done) {
        EXPECT_EQ(result, "已完成 解散文件夹…（1 项）");
      } else {
        EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
        if (row.byFolder) {
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / row.swapped)));
          EXPECT_TRUE(fs::is_empty(root / row.swapped));
          EXPECT_TRUE(fs::is_empty(root / (std::string(row.swapped) + "-moved")));
        } else {
          EXPECT_TRUE(fs::is_symlink(root / row.swapped));
        }
      }
      EXPECT_EQ(content(root / row.landed / "a"), "mine a");
      EXPECT_EQ(content(root / row.landed / "b"), "mine b");
      std::vector<std::string> held;
      for (const auto& entry : fs::directory_iterator(other)) held.push_back(entry.path().filename().string());
      std::sort(held.begin(), held.end());
      EXPECT_EQ(held, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(content(other / "a"), "theirs a");
      EXPECT_EQ(content(other / "b"), "theirs b");
    }
  }
  platform::testing::setBeforeRenameHook(nullptr);
}

TEST_F(AttributeActionsTest, FlattenMovesAFolderOrLinkNamedLikeTheHiddenListAsAnyItem) {
  // Only a regular file ".hidden" is the folder's hidden list, whose lines go to the parent's list;
  // a folder or a link of that name moves up like any item, under a free name where the parent has
  // a list of its own.
  enum class Kind { list, folder, link };
  struct Row {
    const char* name;
    Kind kind;
    bool parentList;      // the parent has a ".hidden" list
    std::string movedTo;  // the name it has in the parent, empty for the list
  };
  const std::vector<Row> rows = {
      {"the list", Kind::list, true, ""},
      {"a folder, beside the parent's list", Kind::folder, true, ".hidden 2"},
      {"a folder, the parent without a list", Kind::folder, false, ".hidden"},
      {"a link, beside the parent's list", Kind::link, true, ".hidden 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    const fs::path box = folder("box");
    file("box/secret", "s");
    if (row.kind == Kind::list) file("box/.hidden", "secret\n");
    if (row.kind == Kind::folder) file("box/.hidden/inner", "inside");
    if (row.kind == Kind::link) fs::create_symlink("secret", box / ".hidden");
    if (row.parentList) file(".hidden", "top\n");
    dialogs.press(1);
    EXPECT_EQ(outcome({"flatten", {box.string()}}), "已完成 解散文件夹…（1 项）");
    EXPECT_FALSE(fs::exists(fs::symlink_status(box)));
    EXPECT_EQ(content(root / "secret"), "s");
    if (row.kind == Kind::list) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".hidden 2")));
      EXPECT_EQ(content(root / ".hidden"), "top\nsecret\n");
      EXPECT_TRUE(files::isHidden((root / "secret").string()));
    }
    if (row.kind == Kind::folder) {
      EXPECT_EQ(content(root / row.movedTo / "inner"), "inside");
    }
    if (row.kind == Kind::link) {
      EXPECT_EQ(fs::read_symlink(root / row.movedTo), "secret");
    }
    if (row.kind != Kind::list && row.parentList) {
      EXPECT_EQ(content(root / ".hidden"), "top\n");
    }
  }
}

TEST_F(AttributeActionsTest, EveryItemChangingActionRefusesTheHomeFolderAndALinkToIt) {
  static const std::string kRefused = "failure: 不能对系统目录或整个用户目录执行此操作";
  file("home-item", "stays");
  const fs::path link = root / "home-link";
  fs::create_directory_symlink(home, link);
  // What the home folder and its neighbours hold, with modes and Finder information.
  const auto snapshot = [&] {
    std::vector<std::string> items;
    for (const fs::path& top : {home, home.parent_path() / ".hidden"}) {
      if (!fs::exists(fs::symlink_status(top))) continue;
      items.push_back(top.string() + " " + std::to_string(modeOf(top)) + " " +
                      files::getXattr(top.string(), "com.apple.FinderInfo", false).value_or("-"));
      if (!fs::is_directory(fs::symlink_status(top))) items.push_back(content(top));
    }
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      items.push_back(entry.path().string() + " " + std::to_string(modeOf(entry.path())));
    }
    std::sort(items.begin(), items.end());
    return items;
  };
  struct Row {
    std::string action;
    std::optional<std::string> value;
    std::function<void()> answers;  // the dialogs before the check
    std::string onLink = kRefused;  // a link to a folder is no folder to the folder icon
  };
  const std::vector<Row> rows = {
      {"hidden", std::nullopt, [] {}},
      {"extension-hidden", std::nullopt, [] {}},
      {"make-writable", std::nullopt, [] {}},
      {"repair-name", std::nullopt, [] {}},
      {"flatten", std::nullopt, [&] { dialogs.press(1); }},
      {"trash", std::nullopt, [&] { dialogs.press(1); }},
      {"delete-permanent", std::nullopt, [&] { dialogs.press(1); }},
      {"folder-icon", "red", [] {}, "failure: 请选择文件夹"},
      {"folder-label", "red", [] {}},
      {"batch-rename", std::nullopt,
       [&] {
         dialogs.press(0, {"n", "1"});
       }},
  };
  const std::vector<std::string> before = snapshot();
  for (const Row& row : rows) {
    for (const fs::path& item : {home, link}) {
      row.answers();
      EXPECT_EQ(outcome({row.action, {item.string()}, std::nullopt, row.value}), item == link ? row.onLink : kRefused)
          << row.action << " " << item;
      EXPECT_EQ(dialogs.pending(), 0u) << row.action;
      EXPECT_EQ(snapshot(), before) << row.action << " " << item;
      EXPECT_FALSE(platform::testing::customIconFile(home.string())) << row.action;
    }
  }
  EXPECT_EQ(content(root / "home-item"), "stays");
  EXPECT_TRUE(trashed("").empty());
}

TEST_F(AttributeActionsTest, ALinkOthersCouldHavePutAboveTheItemIsNeverFollowed) {
  // A folder anybody may write in holds a link to a folder of ours: the actions refuse to act
  // through it, so nobody can point them elsewhere by swapping one in.
  const fs::path open = folder("open");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const fs::path target = folder("target");
  const fs::path victim = file("target/victim", "kept");
  ASSERT_EQ(::chmod(victim.c_str(), 0400), 0);
  fs::create_directory_symlink(target, open / "link");
  const fs::path through = open / "link" / "victim";
  for (const std::string action : {"delete-permanent", "make-writable", "hidden", "trash"}) {
    if (action == "delete-permanent" || action == "trash") dialogs.press(1);
    EXPECT_EQ(outcome({action, {through.string()}}).rfind("error: ", 0), 0u) << action;
    EXPECT_EQ(content(victim), "kept") << action;
    EXPECT_EQ(modeOf(victim), 0400u) << action;
    EXPECT_FALSE(fs::exists(target / ".hidden")) << action;
  }
  // Nor is the folder to flatten itself such a link.
  dialogs.press(1);
  EXPECT_EQ(outcome({"flatten", {(open / "link").string()}}).rfind("error: ", 0), 0u);
  EXPECT_EQ(content(victim), "kept");
  EXPECT_FALSE(fs::exists(open / "victim"));
  // A link of our own in a folder of ours is ours to follow.
  fs::create_directory_symlink(target, root / "own-link");
  EXPECT_EQ(outcome({"make-writable", {(root / "own-link" / "victim").string()}}), "已完成 允许本人写入（1 项）");
  EXPECT_EQ(modeOf(victim), 0600u);
}

TEST_F(AttributeActionsTest, HiddenItemsStayHiddenWhenOurActionsMoveThem) {
  // Flattening carries the folder's hidden lines to the parent's list; no ".hidden 2" appears.
  const fs::path box = folder("box");
  file("box/secret", "s");
  file("box/shown", "v");
  file("secret", "already there");
  file("box/.hidden", "secret\n\ngone\n");
  file(".hidden", "top\n");
  dialogs.press(1);
  EXPECT_EQ(outcome({"flatten", {box.string()}}), "已完成 解散文件夹…（1 项）");
  EXPECT_FALSE(fs::exists(box));
  EXPECT_FALSE(fs::exists(root / ".hidden 2"));
  EXPECT_EQ(content(root / "secret 2"), "s");
  EXPECT_TRUE(files::isHidden((root / "secret 2").string()));
  EXPECT_FALSE(files::isHidden((root / "shown").string()));
  EXPECT_FALSE(files::isHidden((root / "secret").string()));
  EXPECT_EQ(content(root / ".hidden"), "top\nsecret 2\n");

  // A batch rename carries the line to the new name.
  dialogs.press(0, {"n", "1"}).press(1);
  EXPECT_EQ(outcome({"batch-rename", {(root / "secret 2").string(), (root / "shown").string()}}),
            "已完成 批量重命名…（2 项）");
  EXPECT_TRUE(files::isHidden((root / "n1").string()));
  EXPECT_FALSE(files::isHidden((root / "n2").string()));
  EXPECT_EQ(content(root / ".hidden"), "top\nn1\n");

  // So does a repaired name, and a move into another folder.
  dialogs.press(0, {"fixed"});
  EXPECT_EQ(outcome({"repair-name", {(root / "n1").string()}}), "已完成 修复乱码文件名…（1 项）");
  EXPECT_EQ(content(root / ".hidden"), "top\nfixed\n");
  const fs::path out = folder("out");
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"move-to", {(root / "fixed").string()}}), "已完成 移动文件到…（1 项）");
  EXPECT_EQ(content(root / ".hidden"), "top\n");
  EXPECT_TRUE(files::isHidden((out / "fixed").string()));
}
