#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "finder_tools/tool_core.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process.h"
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

class FileActionsTest : public nivola_tools::testing::ToolsFixture {
 protected:
  FileActionsTest() : ToolsFixture("actions") {}

  // An application bundle that Launch Services knows.
  fs::path installApplication(const std::string& name, const std::string& identifier) {
    const fs::path bundle = root / "Applications" / (name + ".app");
    fs::create_directories(bundle / "Contents" / "MacOS");
    platform::bundle::writePropertyList((bundle / "Contents" / "Info.plist").string(),
                                        {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", name}},
                                        platform::bundle::PlistFormat::xml);
    EXPECT_EQ(platform::workspace::registerURL(bundle.string(), false), 0);
    return bundle;
  }

  static std::string content(const fs::path& path) { return nivola::testing::readFile(path); }
};

}  // namespace

TEST_F(FileActionsTest, NewFileOfBuiltinFormats) {
  const fs::path dir = folder("d");
  file("d/未命名.md", "old");
  dialogs.press(0);  // the name as proposed
  EXPECT_EQ(outcome({"new-file", {}, dir.string(), "md"}), "已创建 未命名 2.md");
  EXPECT_EQ(dialogs.shown().back().messageText, "文件名称");
  EXPECT_EQ(dialogs.shown().back().accessory.at(0).text, "未命名.md");
  EXPECT_EQ(content(dir / "未命名 2.md"), "");
  EXPECT_EQ(content(dir / "未命名.md"), "old");

  const std::vector<std::pair<std::string, std::string>> contents = {
      {"txt", ""},
      {"json", "{}\n"},
      {"xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>\n"},
      {"rtf", "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Helvetica;}}\\f0\\fs24 }"},
      {"html",
       "<!doctype html>\n<html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>未命名</title><body></body></html>\n"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\"/>\n"},
  };
  for (const auto& [format, expected] : contents) {
    dialogs.press(0, {"new." + format});
    EXPECT_EQ(outcome({"new-file", {}, dir.string(), format}), "已创建 new." + format);
    EXPECT_EQ(content(dir / ("new." + format)), expected) << format;
  }
  // Without a value the format is chosen; cancelling the name changes nothing.
  dialogs.choose(1).cancel();
  EXPECT_EQ(outcome({"new-file", {}, dir.string()}), cancelled);
  const auto choice = dialogs.shown()[dialogs.shown().size() - 2];
  EXPECT_EQ(choice.messageText, "选择文件格式");
  EXPECT_EQ(choice.accessory.at(0).items.size(), 15u);
  // The office formats are real documents: ZIP packages with their main part.
  const std::pair<std::string, std::string> office[] = {
      {"docx", "word/document.xml"}, {"xlsx", "xl/workbook.xml"}, {"pptx", "ppt/presentation.xml"}};
  for (const auto& [format, part] : office) {
    dialogs.press(0);
    EXPECT_EQ(outcome({"new-file", {}, dir.string(), format}), "已创建 未命名." + format);
    const auto listing = nivola::testing::runProgram({"/usr/bin/unzip", "-Z1", (dir / ("未命名." + format)).string()});
    EXPECT_NE(listing.out.find("\n" + part + "\n"), std::string::npos) << listing.out;
  }
}

TEST_F(FileActionsTest, NewFileFromATemplate) {
  const fs::path dir = folder("d");
  const fs::path templ = file("templates/周报.docx", "template bytes");
  finder_tools::ToolPreferences preferences;
  preferences.templates = {{"周报", templ.string()}};
  core.save(preferences);
  // The choice text of a saved template picks it without asking for the format.
  dialogs.press(0);
  EXPECT_EQ(outcome({"new-file", {}, dir.string(), "周报（模板）"}), "已创建 周报.docx");
  EXPECT_EQ(content(dir / "周报.docx"), "template bytes");
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].accessory.at(0).text, "周报.docx");
  // And by its identifier, under a free name.
  dialogs.press(0);
  EXPECT_EQ(outcome({"new-file", {}, dir.string(), core.templateIdentifier(preferences.templates[0])}),
            "已创建 周报 2.docx");
  // A template whose file is gone.
  fs::remove(templ);
  dialogs.press(0);
  EXPECT_EQ(outcome({"new-file", {}, dir.string(), "周报（模板）"}), "failure: 文件不存在或尚未下载：周报.docx");
}

TEST_F(FileActionsTest, CopyToAsksForTheDestination) {
  const fs::path a = file("a");
  const fs::path b = file("b");
  EXPECT_EQ(outcome({"copy-to", {a.string(), b.string()}}), cancelled);
  EXPECT_EQ(dialogs.shown().back().messageText, "复制文件到…");
  const fs::path out = folder("out");
  dialogs.open({out.string()});
  EXPECT_EQ(outcome({"copy-to", {a.string(), b.string()}}), "已完成 复制文件到…（2 项）");
  EXPECT_TRUE(fs::exists(out / "a"));
  EXPECT_TRUE(fs::exists(a));
  // A destination that is a file.
  dialogs.open({a.string()});
  EXPECT_EQ(outcome({"move-to", {b.string()}}), "failure: 请选择一个文件夹");
  EXPECT_TRUE(fs::exists(b));
}

TEST_F(FileActionsTest, CopyToOfAnotherUsersSetIdProgramDropsTheSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to copy as another user";
  // root's set-user-ID and set-group-ID program, copied by nobody, whose copy is nobody's.
  const fs::path program = file("program", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 06755), 0);
  const fs::path out = folder("out");
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  for (const fs::path& way : {home, root}) ASSERT_EQ(::chmod(way.c_str(), 0711), 0);
  dialogs.open({out.string()});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(3);
    _exit(outcome({"copy-to", {program.string()}}) == "已完成 复制文件到…（1 项）" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat copied {};
  ASSERT_EQ(::lstat((out / "program").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_uid, 65534u);
  EXPECT_EQ(copied.st_mode & 07777, 0755u);

  // Copied by root, owner and group are kept and so are the bits.
  dialogs.open({out.string()});
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(program.c_str(), 06755), 0);
  EXPECT_EQ(outcome({"copy-to", {program.string()}}), "已完成 复制文件到…（1 项）");
  struct stat kept {};
  ASSERT_EQ(::lstat((out / "program 2").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, 65534u);
  EXPECT_EQ(kept.st_mode & 07777, 06755u);
}

TEST_F(FileActionsTest, CutAndPaste) {
  const fs::path a = file("a");
  const fs::path out = folder("out");
  EXPECT_EQ(outcome({"paste", {}, out.string()}), "failure: 尚未剪切文件");
  EXPECT_EQ(outcome({"cut", {a.string()}}), "已完成 剪切文件（1 项）");
  EXPECT_EQ(outcome({"paste", {}, out.string()}), "已移动 1 项");
  EXPECT_TRUE(fs::exists(out / "a"));
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(FileActionsTest, CopyNameAndPathWriteThePasteboard) {
  const fs::path a = file("a b.txt");
  const fs::path b = folder("照片");
  EXPECT_EQ(outcome({"copy-name", {a.string(), b.string()}}), "已完成 拷贝文件名称（2 项）");
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), "a b.txt\n照片");
  EXPECT_EQ(outcome({"copy-path", {a.string(), b.string()}}), "已完成 拷贝路径（2 项）");
  EXPECT_EQ(platform::ui::Pasteboard::general().string(), a.string() + "\n" + b.string());

  // A pasteboard that cannot be written is a failure, not a copy.
  spoilPasteboard();
  for (const char* action : {"copy-name", "copy-path"})
    EXPECT_EQ(outcome({action, {a.string()}}), "failure: 无法写入剪贴板") << action;
}

TEST_F(FileActionsTest, Favorites) {
  const fs::path fav = folder("fav");
  EXPECT_EQ(outcome({"favorites"}), cancelled);
  EXPECT_EQ(dialogs.shown().back().accessory.at(0).items, (std::vector<std::string>{"添加常用目录…", "移除常用目录…"}));
  dialogs.choose(0).open({fav.string()});
  EXPECT_EQ(outcome({"favorites"}), "已完成");
  EXPECT_EQ(core.load().favorites, std::vector<std::string>{fav.string()});
  EXPECT_FALSE(dialogs.shown().back().canChooseFiles);
  // Adding it again saves nothing; a cancelled picker or remove chooser answers "已完成".
  dialogs.choose(0).open({fav.string()});
  EXPECT_EQ(outcome({"favorites"}), "已完成");
  dialogs.choose(0).cancel();
  EXPECT_EQ(outcome({"favorites"}), "已完成");
  dialogs.choose(1).cancel();
  EXPECT_EQ(outcome({"favorites"}), "已完成");
  EXPECT_EQ(core.load().favorites, std::vector<std::string>{fav.string()});
  // Opening one.
  dialogs.choose(2);
  EXPECT_EQ(outcome({"favorites"}), "已完成");
  const auto records = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["kind"], "url");
  // Removing it.
  dialogs.choose(1).choose(0);
  EXPECT_EQ(outcome({"favorites"}), "已完成");
  EXPECT_TRUE(core.load().favorites.empty());
}

TEST_F(FileActionsTest, OpenDirectory) {
  const fs::path fav = folder("my folder");
  core.save({{fav.string()}});
  EXPECT_EQ(outcome({"open-directory", {}, {}, "favorite:" + fav.string()}), "已打开目录");
  const auto records = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["kind"], "url");
  EXPECT_NE(records.back().dump().find("my%20folder"), std::string::npos) << records.back().dump();
  EXPECT_EQ(outcome({"open-directory"}), cancelled);
  // The workspace refusing to open it.
  platform::testing::failNextURLOpens(1);
  EXPECT_EQ(outcome({"open-directory", {}, {}, "favorite:" + fav.string()}), "failure: 无法打开该目录");
  EXPECT_EQ(platform::testing::workspaceOpenRecords().size(), records.size());
}

TEST_F(FileActionsTest, TerminalAndOpenWith) {
  const fs::path dir = folder("d");
  // Nothing installed: no chooser, cancelled.
  EXPECT_EQ(outcome({"terminal", {}, dir.string()}), cancelled);
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_EQ(outcome({"terminal", {}, dir.string(), "iterm"}), "failure: 尚未安装 iTerm2");

  const fs::path terminal = installApplication("Terminal", "com.apple.Terminal");
  platform::testing::scriptWorkspaceOpens({{{"answer", "none"}}});
  dialogs.choose(0);
  EXPECT_EQ(outcome({"terminal", {}, dir.string()}), "已打开");
  EXPECT_EQ(dialogs.shown().back().accessory.at(0).items, std::vector<std::string>{"终端"});
  auto records = platform::testing::workspaceOpenRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["urls"], nivola::json::Value::array({dir.string()}));

  // open-with: the application comes from a picker limited to application bundles.
  const fs::path a = file("a.txt");
  platform::testing::scriptWorkspaceOpens(
      {{{"answer", "error"}, {"domain", "NSOSStatusErrorDomain"}, {"code", -10811}}});
  dialogs.open({terminal.string()});
  EXPECT_NE(outcome({"open-with", {a.string()}}).find("-10811"), std::string::npos);
  EXPECT_EQ(dialogs.shown().back().allowedContentTypes, std::vector<std::string>{"com.apple.application-bundle"});
  EXPECT_EQ(outcome({"open-with", {a.string()}}), cancelled);

  EXPECT_EQ(outcome({"extract", {a.string()}}), "failure: 找不到系统归档实用工具");
  EXPECT_EQ(outcome({"airdrop", {a.string()}}), "failure: 设备不支持隔空投送");
}

TEST_F(FileActionsTest, FolderFromName) {
  const fs::path photo = file("photo.jpg");
  const fs::path archive = file("archive.tar.gz");
  EXPECT_EQ(outcome({"folder-from-name", {photo.string(), archive.string()}}), "已完成 根据文件名新建文件夹（2 项）");
  EXPECT_TRUE(fs::is_directory(root / "photo"));
  EXPECT_TRUE(fs::is_directory(root / "archive.tar"));
  EXPECT_EQ(outcome({"folder-from-name", {photo.string()}}), "已完成 根据文件名新建文件夹（1 项）");
  EXPECT_TRUE(fs::is_directory(root / "photo 2"));
  EXPECT_TRUE(fs::is_regular_file(photo));
}

TEST_F(FileActionsTest, DesktopAliasIsALinkUnderAFreeName) {
  const fs::path desktop = platform::files::userFolder(platform::files::UserFolder::desktop);
  fs::create_directories(desktop);
  const fs::path a = file("a.txt");
  const fs::path d = folder("dir");
  std::ofstream(desktop / "a.txt 替身") << "taken";
  EXPECT_EQ(outcome({"desktop-alias", {a.string(), d.string()}}), "已完成 发送替身到桌面（2 项）");
  // The number goes before the extension as the platform reads it ("txt 替身").
  EXPECT_EQ(fs::read_symlink(desktop / "a 2.txt 替身"), a);
  EXPECT_EQ(fs::read_symlink(desktop / "dir 替身"), d);
  EXPECT_EQ(content(desktop / "a.txt 替身"), "taken");
}

TEST_F(FileActionsTest, CompressArchivesEveryItemByItsOwnName) {
  const fs::path dash = file("src/-", "dash bytes");
  const fs::path option = file("src/-r", "option-like");
  const fs::path sub = file("src/sub/inner.txt", "inner");
  const fs::path link = root / "src" / "link";
  fs::create_symlink("-", link);
  file("src/归档.zip", "an older archive");
  const fs::path tmp = platform::files::temporaryDirectory();
  const auto tmpBefore = std::distance(fs::directory_iterator(tmp), fs::directory_iterator());

  EXPECT_EQ(outcome({"compress", {dash.string(), option.string(), sub.parent_path().string(), link.string()}}),
            "已完成 压缩为 ZIP（4 项）");
  const fs::path archive = root / "src" / "归档 2.zip";
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(content(root / "src" / "归档.zip"), "an older archive");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), tmpBefore);

  const auto unzip = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/unzip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return nivola::testing::runProgram(argv, {.input = ""});
  };
  EXPECT_EQ(unzip({"-p", archive.string(), "-"}).out, "dash bytes");
  EXPECT_EQ(unzip({"-p", archive.string(), "-r"}).out, "option-like");
  EXPECT_EQ(unzip({"-p", archive.string(), "sub/inner.txt"}).out, "inner");
  const std::string listing = unzip({"-Z1", archive.string()}).out;
  EXPECT_NE(listing.find("link\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("./"), std::string::npos) << listing;
}

TEST_F(FileActionsTest, CompressRefusesTwoFoldersAndCleansUpAFailure) {
  const fs::path a = file("one/a");
  const fs::path b = file("two/b");
  EXPECT_EQ(outcome({"compress", {a.string(), b.string()}}), "failure: 请在同一文件夹中选择要压缩的文件");
  EXPECT_FALSE(fs::exists(root / "one" / "归档.zip"));
  // zip fails when every item vanished after the selection: its message, nothing left behind.
  const fs::path tmp = platform::files::temporaryDirectory();
  const auto tmpBefore = std::distance(fs::directory_iterator(tmp), fs::directory_iterator());
  ActionCall call{{"compress", {a.string()}}, {root / "one" / "gone"}};
  const auto* handler = actionHandlers().find("compress");
  ASSERT_NE(handler, nullptr);
  try {
    (*handler)(core, call);
    ADD_FAILURE() << "no failure";
  } catch (const finder_tools::ToolFailure&) {
    // zip says "nothing to do" on its standard output; the failure carries its empty standard error.
  }
  EXPECT_FALSE(fs::exists(root / "one" / "归档.zip"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), tmpBefore);
}

namespace {
std::string plantedArchive;
void plantArchive(const std::string& destination) {
  if (destination != plantedArchive) return;
  std::ofstream(destination) << "appeared";
  plantedArchive.clear();
}
}  // namespace

TEST_F(FileActionsTest, CompressNeverReplacesAnArchiveThatAppearsMeanwhile) {
  const fs::path a = file("src/a", "a");
  plantedArchive = (root / "src" / "归档.zip").string();
  platform::testing::setBeforeRenameHook(plantArchive);
  const std::string result = outcome({"compress", {a.string()}});
  platform::testing::setBeforeRenameHook(nullptr);
  EXPECT_EQ(result, "已完成 压缩为 ZIP（1 项）");
  EXPECT_EQ(content(root / "src" / "归档.zip"), "appeared");
  EXPECT_EQ(nivola::testing::runProgram({"/usr/bin/unzip", "-p", (root / "src" / "归档 2.zip").string(), "a"}).out,
            "a");
}

namespace {
// The private folders of ours that stand in the temporary folder.
std::vector<std::string> privateFolders() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(platform::files::temporaryDirectory())) {
    if (entry.path().filename().string().starts_with(".nivola-private-")) found.push_back(entry.path().string());
  }
  return found;
}
}  // namespace

// Nobody else may read the archive before it is in place (it may hold a private folder): it is
// made in a fresh folder of this process's own, which goes with the request.
TEST_F(FileActionsTest, CompressMakesItsArchiveInAPrivateFolderThatGoesWithIt) {
  const fs::path a = file("src/a", "secret");
  const fs::path seen = root / "seen";
  nivola::testing::writeFile(root / "zip",
                             "#!/bin/sh\nstat -c '%a %u' \"$(dirname \"$3\")\" > '" + seen.string() +
                                 "'\ndirname \"$(dirname \"$3\")\" >> '" + seen.string() +
                                 "'\nexec /usr/bin/zip \"$@\"\n",
                             0755);
  core.systemTools["/usr/bin/zip"] = root / "zip";
  EXPECT_EQ(outcome({"compress", {a.string()}}), "已完成 压缩为 ZIP（1 项）");
  EXPECT_EQ(content(seen), "700 " + std::to_string(::geteuid()) + "\n" + platform::files::temporaryDirectory() + "\n");
  EXPECT_EQ(nivola::testing::runProgram({"/usr/bin/unzip", "-p", (root / "src" / "归档.zip").string(), "a"}).out,
            "secret");
  EXPECT_TRUE(privateFolders().empty());
}

// A tools process killed while zip runs takes zip with it; the folder it left is removed by the
// next one that makes a private folder.
TEST_F(FileActionsTest, AKilledCompressEndsItsZipAndTheNextRunSweepsWhatItLeft) {
  const fs::path a = file("src/a", "a");
  const fs::path pidFile = root / "zip.pid";
  const fs::path folderFile = root / "zip.folder";
  nivola::testing::writeFile(root / "zip",
                             "#!/bin/sh\necho partial > \"$3\"\ndirname \"$3\" > '" + folderFile.string() +
                                 "'\necho $$ > '" + pidFile.string() + "'\nexec sleep 60\n",
                             0755);
  core.systemTools["/usr/bin/zip"] = root / "zip";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ActionCall call{{"compress", {a.string()}}, {a}};
    try {
      (*actionHandlers().find("compress"))(core, call);
    } catch (...) {
    }
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(fs::exists(pidFile) && fs::file_size(pidFile) > 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(pidFile) && fs::file_size(pidFile) > 0);
  const pid_t zip = std::stoi(content(pidFile));
  const auto zipProcess = platform::process::ProcessHandle::open(zip);
  ASSERT_TRUE(zipProcess);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(zipProcess->waitForExit(20)) << "zip outlived the process that started it";
  if (!zipProcess->exited()) zipProcess->signal(SIGKILL);

  std::string left = content(folderFile);
  left.pop_back();
  EXPECT_TRUE(fs::is_directory(left));
  EXPECT_EQ(privateFolders(), std::vector<std::string>{left});
  // The next request sweeps it and leaves nothing of its own.
  core.systemTools["/usr/bin/zip"] = "/usr/bin/zip";
  EXPECT_EQ(outcome({"compress", {a.string()}}), "已完成 压缩为 ZIP（1 项）");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(privateFolders().empty());
}
