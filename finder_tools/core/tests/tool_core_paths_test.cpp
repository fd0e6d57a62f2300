#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "finder_tools/tool_core.h"
#include "platform/files.h"
#include "test_support.h"
#include "tool_failure.h"

namespace fs = std::filesystem;
using finder_tools::SavedTemplate;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;
using finder_tools::ToolPreferences;
using Paths = std::vector<fs::path>;

namespace {

class ToolCorePathsTest : public ::testing::Test {
 protected:
  // Real paths: the test folder may sit below a link, and resolved results are compared.
  const fs::path home = fs::canonical(nivola::testing::testHome());
  const fs::path root = home / "work";
  ToolCore core{home / "prefs" / "preferences.json"};

  void SetUp() override { fs::create_directories(root); }

  fs::path file(const fs::path& path, const std::string& text = "x") {
    nivola::testing::writeFile(path, text);
    return path;
  }
  fs::path folder(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }
};

using finder_tools::testing::failure;

}  // namespace

TEST_F(ToolCorePathsTest, UrlChecksAndStandardizes) {
  EXPECT_EQ(core.url("/a/./b/../c"), "/a/c");
  EXPECT_EQ(core.url("/a//b/"), "/a/b");
  EXPECT_EQ(core.url("/.."), "/");
  EXPECT_EQ(core.url("/"), "/");
  EXPECT_EQ(core.url("/照片/a b.png"), "/照片/a b.png");
  EXPECT_EQ(core.url("/" + std::string(8191, 'a')).string().size(), 8192u);
  for (const std::string& bad : {std::string("relative/a"), std::string(""), std::string("~/a"),
                                 std::string("/a\0b", 4), "/" + std::string(8192, 'a')}) {
    EXPECT_EQ(failure([&] { core.url(bad); }), "文件路径无效") << bad.size();
  }
  // 8192 bytes counted in UTF-8: 2730 three-byte characters plus "/" and one more byte.
  std::string chinese = "/";
  for (int i = 0; i < 2730; ++i) chinese += "图";
  EXPECT_NO_THROW(core.url(chinese + "a"));
  EXPECT_EQ(failure([&] { core.url(chinese + "ab"); }), "文件路径无效");
}

TEST_F(ToolCorePathsTest, SourceAcceptsItemsAndDanglingLinks) {
  const fs::path present = file(root / "x.txt");
  EXPECT_EQ(core.source((root / "." / "x.txt").string()), present);
  fs::create_symlink(root / "gone", root / "dangling");
  EXPECT_EQ(core.source((root / "dangling").string()), root / "dangling");
  EXPECT_EQ(failure([&] { core.source((root / "missing.txt").string()); }), "文件不存在或尚未下载：missing.txt");
  EXPECT_EQ(failure([&] { core.source("/nivola-no-such-dir/x.txt"); }), "文件不存在或尚未下载：x.txt");
  EXPECT_EQ(failure([&] { core.source("x.txt"); }), "文件路径无效");
}

TEST_F(ToolCorePathsTest, DirectoryResolvesLinksAndRefusesFiles) {
  const fs::path real = folder(root / "real");
  fs::create_directory_symlink(real, root / "link");
  EXPECT_EQ(core.directory((root / "link").string()), real);
  EXPECT_EQ(core.directory((root / "real/../real").string()), real);
  file(root / "f.txt");
  EXPECT_EQ(failure([&] { core.directory((root / "f.txt").string()); }), "请选择一个文件夹");
  fs::create_symlink(root / "gone", root / "dangling");
  EXPECT_EQ(failure([&] { core.directory((root / "dangling").string()); }), "请选择一个文件夹");
  EXPECT_EQ(failure([&] { core.directory((root / "none").string()); }), "文件不存在或尚未下载：none");
}

TEST_F(ToolCorePathsTest, OperationLocation) {
  const fs::path a = folder(root / "a");
  const fs::path b = folder(root / "b");
  const fs::path target = folder(root / "target");
  const fs::path f = file(a / "f.txt");
  const fs::path g = file(target / "g.txt");

  EXPECT_EQ(core.operationLocation({a}, target.string()), a);  // one folder wins over the target
  EXPECT_EQ(core.operationLocation({f}, target.string()), target);
  EXPECT_EQ(core.operationLocation({f}, g.string()), target);  // a file target gives its folder
  EXPECT_EQ(core.operationLocation({f}, std::nullopt), a);
  EXPECT_EQ(core.operationLocation({a, b}, std::nullopt), root);
  EXPECT_EQ(core.operationLocation({a, b}, target.string()), target);
  EXPECT_EQ(core.operationLocation({}, std::nullopt), std::nullopt);
  EXPECT_EQ(core.operationLocation({}, target.string()), target);
  EXPECT_EQ(failure([&] { core.operationLocation({f}, (root / "nowhere").string()); }),
            "文件不存在或尚未下载：nowhere");
  EXPECT_EQ(failure([&] { core.operationLocation({}, "relative"); }), "文件路径无效");
  // The selected item's own failure is forgotten when it is alone, reported otherwise.
  EXPECT_EQ(core.operationLocation({root / "gone" / "x"}, target.string()), target);
  EXPECT_EQ(failure([&] {
              core.operationLocation({root / "gone" / "x", a}, std::nullopt);
            }),
            "文件不存在或尚未下载：gone");
}

TEST_F(ToolCorePathsTest, BuiltinDestinations) {
  EXPECT_EQ(core.destination("builtin:home"), home);
  const fs::path desktop = folder(platform::files::userFolder(platform::files::UserFolder::desktop));
  EXPECT_EQ(core.destination("builtin:desktop"), desktop);
  const fs::path documents = platform::files::userFolder(platform::files::UserFolder::documents);
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", documents);
  EXPECT_EQ(core.destination("builtin:documents"), root / "elsewhere");  // links resolved
  const fs::path downloads = platform::files::userFolder(platform::files::UserFolder::downloads);
  EXPECT_EQ(failure([&] { core.destination("builtin:downloads"); }),
            "文件不存在或尚未下载：" + downloads.filename().string());
  const std::string invalid = "目录选项无效，请从已保存的常用目录或系统目录中选择";
  for (const char* value : {"builtin:trash", "builtin:", "builtin:x:desktop", "builtin:desktop:", "builtin::desktop",
                            "Builtin:home", "builtin:Desktop", "builtin:home ", "", "home", "/tmp", "favorites:/a"}) {
    EXPECT_EQ(failure([&] { core.destination(value); }), invalid) << value;
  }
}

TEST_F(ToolCorePathsTest, FavoriteDestinations) {
  const fs::path work = folder(root / "Work");
  const fs::path old = folder(root / "Old");
  ToolPreferences preferences;
  preferences.favorites = {"relative/skipped", old.string(), work.string()};
  core.save(preferences);

  EXPECT_EQ(core.destination("favorite:" + (root / "Work/../Work").string()), work);
  EXPECT_EQ(core.destination("favorite:" + work.string() + "/"), work);
  EXPECT_EQ(failure([&] { core.destination("favorite:" + (root / "Other").string()); }),
            "该常用目录已移除，请重新选择");
  EXPECT_EQ(failure([&] { core.destination("favorite:relative/skipped"); }), "文件路径无效");
  EXPECT_EQ(failure([&] { core.destination("favorite:"); }), "文件路径无效");

  fs::remove(old);
  EXPECT_EQ(failure([&] { core.destination("favorite:" + old.string()); }), "文件不存在或尚未下载：Old");
  file(old, "now a file");
  EXPECT_EQ(failure([&] { core.destination("favorite:" + old.string()); }), "请选择一个文件夹");

  preferences.favorites = {old.string()};
  core.save(preferences);
  EXPECT_EQ(failure([&] { core.destination("favorite:" + work.string()); }), "该常用目录已移除，请重新选择");
}

TEST_F(ToolCorePathsTest, TerminalApplicationLookup) {
  EXPECT_EQ(core.terminalApplication("terminal").displayName, "终端");
  EXPECT_EQ(core.terminalApplication("terminal").bundleIdentifier, "com.apple.Terminal");
  EXPECT_EQ(core.terminalApplication("emacs").bundleIdentifier, "org.gnu.Emacs");
  for (const char* bad : {"Terminal", "", "code", "com.apple.Terminal"}) {
    EXPECT_EQ(failure([&] { core.terminalApplication(bad); }), "终端或编辑器选项无效") << bad;
  }
}

TEST_F(ToolCorePathsTest, TemplateIdentifiers) {
  // SHA-256 of the UTF-8 text "/t/a.txt".
  EXPECT_EQ(core.templateIdentifier({"a.txt", "/t/a.txt"}),
            "template:97ab8dda69c7e0eb588c17ef8b5c7890d5a3a7e06384e90a3267adb29e51b811");
  EXPECT_EQ(core.templateIdentifier({"other name", "/t/a.txt"}), core.templateIdentifier({"a.txt", "/t/a.txt"}));
  EXPECT_NE(core.templateIdentifier({"a.txt", "/t/b.txt"}), core.templateIdentifier({"a.txt", "/t/a.txt"}));
}

TEST_F(ToolCorePathsTest, SavedTemplates) {
  const fs::path kept = file(home / "prefs" / "Templates" / "合同.docx");
  const fs::path gone = home / "prefs" / "Templates" / "旧.txt";
  ToolPreferences preferences;
  preferences.templates = {{"合同.docx", kept.string()}, {"again", kept.string()}, {"旧.txt", gone.string()}};
  core.save(preferences);

  const SavedTemplate found = core.savedTemplate(core.templateIdentifier({"", kept.string()}));
  EXPECT_EQ(found.name, "合同.docx");  // the first with that identifier
  EXPECT_EQ(found.path, kept.string());
  EXPECT_EQ(failure([&] {
              core.savedTemplate(core.templateIdentifier({"", gone.string()}));
            }),
            "文件不存在或尚未下载：旧.txt");
  EXPECT_EQ(failure([&] {
              core.savedTemplate(core.templateIdentifier({"", "/elsewhere"}));
            }),
            "模板已移除，请重新选择");
  EXPECT_EQ(failure([&] { core.savedTemplate("template:"); }), "模板已移除，请重新选择");
}

TEST_F(ToolCorePathsTest, EditableRefusesProtectedPaths) {
  const std::string refused = "不能对系统目录或整个用户目录执行此操作";
  fs::create_directory_symlink("/usr", root / "to-usr");
  fs::create_directory_symlink(home, root / "to-home");
  fs::create_symlink("/bin/sh", root / "to-shell");
  for (const fs::path& path :
       {fs::path("/"), fs::path("/System"), fs::path("/System/Library"), fs::path("/Library"),
        fs::path("/Applications"), fs::path("/Users"), fs::path("/Volumes"), fs::path("/private"), fs::path("/usr"),
        fs::path("/usr/local/bin/tool"), fs::path("/bin"), fs::path("/bin/sh"), fs::path("/sbin"), home,
        root / "to-usr", root / "to-home", root / "to-shell"}) {
    EXPECT_EQ(failure([&] { core.editable(path); }), refused) << path;
  }
  for (const fs::path& path : {fs::path("/Applications/Nivola.app"), fs::path("/Library/Fonts"), fs::path("/Users/u"),
                               fs::path("/Volumes/Disk"), fs::path("/private/tmp"), fs::path("/Systems"),
                               fs::path("/usrlocal"), file(home / "notes.txt"), root, root / "not-yet-there"}) {
    EXPECT_NO_THROW(core.editable(path)) << path;
  }
}

TEST_F(ToolCorePathsTest, UniqueFindsAFreeName) {
  file(root / "a.txt");
  file(root / "a 2.txt");
  EXPECT_EQ(core.unique(root, "a.txt"), root / "a 3.txt");
  EXPECT_EQ(core.unique(root, "b.txt"), root / "b.txt");
  file(root / "README");
  EXPECT_EQ(core.unique(root, "README"), root / "README 2");
  file(root / "archive.tar.gz");
  EXPECT_EQ(core.unique(root, "archive.tar.gz"), root / "archive.tar 2.gz");
  file(root / ".profile");
  EXPECT_EQ(core.unique(root, ".profile"), root / ".profile 2");
  folder(root / "photos.2024");
  EXPECT_EQ(core.unique(root, "photos.2024"), root / "photos 2.2024");
  fs::create_symlink(root / "gone", root / "link.txt");  // a dangling link occupies its name
  EXPECT_EQ(core.unique(root, "link.txt"), root / "link 2.txt");
  EXPECT_FALSE(fs::exists(root / "a 3.txt"));  // nothing is created
}

TEST_F(ToolCorePathsTest, UniqueRefusesBadNames) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "文";
  EXPECT_EQ(core.unique(root, eighty), root / eighty);  // exactly 240 bytes
  file(root / eighty);
  EXPECT_EQ(core.unique(root, eighty), root / (eighty + " 2"));  // numbered names may be longer
  for (const std::string& bad : {std::string(""), std::string("a:b"), std::string("a/b"), std::string("."),
                                 std::string(".."), std::string("a\0b", 3), eighty + "a", std::string(241, 'a')}) {
    EXPECT_EQ(failure([&] { core.unique(root, bad); }), "文件名无效") << bad;
  }
}

TEST_F(ToolCorePathsTest, UniqueGivesUpAfterTenThousandVariants) {
  const fs::path crowded = folder(root / "crowded");
  // Dangling links are the cheapest way to take a name.
  fs::create_symlink("x", crowded / "n.md");
  for (int number = 2; number <= 10000; ++number) {
    fs::create_symlink("x", crowded / ("n " + std::to_string(number) + ".md"));
  }
  EXPECT_EQ(core.unique(crowded, "n.md"), crowded / "n 10001.md");
  fs::create_symlink("x", crowded / "n 10001.md");
  EXPECT_EQ(failure([&] { core.unique(crowded, "n.md"); }), "重名文件过多");
}

TEST_F(ToolCorePathsTest, SelectedDropsRepeatsAndNestedItems) {
  const fs::path a = folder(root / "a");
  const fs::path ab = folder(root / "ab");
  const fs::path b = file(a / "b");
  const fs::path c = folder(a / "c");
  const fs::path d = file(c / "d");
  const fs::path f = file(root / "f");
  fs::create_directory_symlink(a, root / "la");

  EXPECT_EQ(core.selected({a.string(), b.string(), a.string()}), (Paths{a}));
  EXPECT_EQ(core.selected({b.string(), a.string()}), (Paths{a}));
  EXPECT_EQ(core.selected({ab.string(), a.string()}), (Paths{ab, a}));
  EXPECT_EQ(core.selected({d.string(), c.string(), f.string(), (a / "./c").string()}), (Paths{c, f}));
  EXPECT_EQ(core.selected({d.string(), a.string(), c.string()}), (Paths{a}));
  // A link to a folder is no folder of its own: what is named below it stays.
  EXPECT_EQ(core.selected({(root / "la").string(), (root / "la" / "b").string()}),
            (Paths{root / "la", root / "la" / "b"}));
  EXPECT_EQ(core.selected({}), Paths{});
}

TEST_F(ToolCorePathsTest, SelectedFailures) {
  const fs::path f = file(root / "f");
  EXPECT_EQ(core.selected(std::vector<std::string>(256, f.string())), (Paths{f}));
  EXPECT_EQ(failure([&] { core.selected(std::vector<std::string>(257, f.string())); }), "一次最多处理256个文件");
  EXPECT_EQ(failure([&] { core.selected(std::vector<std::string>(257, "relative")); }), "一次最多处理256个文件");
  EXPECT_EQ(failure([&] {
              core.selected({f.string(), (root / "one").string(), "relative"});
            }),
            "文件不存在或尚未下载：one");
  EXPECT_EQ(failure([&] { core.selected({f.string(), "relative", (root / "one").string()}); }), "文件路径无效");
}
