#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "finder_tools/tool_core.h"
#include "platform/files.h"
#include "platform/testing.h"
#include "test_support.h"
#include "tool_failure.h"

namespace fs = std::filesystem;
using finder_tools::CutItem;
using finder_tools::RenameStep;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;
using Paths = std::vector<fs::path>;

namespace {

// Paths at which the next rename of moveItem/copyItem finds an item that appeared just before it.
std::set<std::string>& plantedPaths() {
  static std::set<std::string> paths;
  return paths;
}

void plantBeforeRename(const std::string& destination) {
  if (plantedPaths().erase(destination) == 0) return;
  std::ofstream(destination) << "planted";
}

class ToolCoreFilesTest : public ::testing::Test {
 protected:
  const fs::path home = fs::canonical(nivola::testing::testHome());
  const fs::path root = home / "files";
  ToolCore core{home / "prefs" / "preferences.json"};

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
    plantedPaths().clear();
    platform::testing::setBeforeRenameHook(plantBeforeRename);
  }
  void TearDown() override {
    platform::testing::setBeforeRenameHook(nullptr);
    platform::testing::forceCrossDeviceMoves(false);
  }

  fs::path file(const fs::path& path, const std::string& text = "x") {
    nivola::testing::writeFile(path, text);
    return path;
  }
  fs::path folder(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }
  static std::string content(const fs::path& path) { return nivola::testing::readFile(path); }
  static void touch(const fs::path& path, int secondsLater) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(secondsLater));
  }
};

using finder_tools::testing::failure;

}  // namespace

TEST_F(ToolCoreFilesTest, CreateWritesUnderAFreeNameAndNeverReplaces) {
  const fs::path made = core.create(root, "a.md", "# hi\n");
  EXPECT_EQ(made, root / "a.md");
  EXPECT_EQ(content(made), "# hi\n");
  const fs::path second = core.create(root, "a.md", "");
  EXPECT_EQ(second, root / "a 2.md");
  EXPECT_EQ(content(second), "");
  EXPECT_EQ(content(root / "a.md"), "# hi\n");
  EXPECT_EQ(failure([&] { core.create(root, "a/b", "x"); }), "文件名无效");
}

struct TransferCase {
  const char* name;
  bool move;
  // Items made below the root: "name" a file, "name/" a folder.
  std::vector<std::string> make;
  std::vector<std::string> items;
  std::string folder;
  std::vector<std::string> expected;  // results below the root; empty with a failure
  std::string message;                // expected ToolFailure, empty when none
  std::vector<std::string> present;   // items below the root afterwards
  std::vector<std::string> absent;
};

TEST_F(ToolCoreFilesTest, TransferTable) {
  const std::vector<TransferCase> cases = {
      {"copy to another folder", false, {"a.txt", "out/"}, {"a.txt"}, "out", {"out/a.txt"}, "", {"a.txt"}, {}},
      {"move to another folder", true, {"a.txt", "out/"}, {"a.txt"}, "out", {"out/a.txt"}, "", {}, {"a.txt"}},
      {"copy beside itself numbers", false, {"d/r.pdf"}, {"d/r.pdf"}, "d", {"d/r 2.pdf"}, "", {"d/r.pdf"}, {}},
      {"move into own folder is left", true, {"d/r.pdf"}, {"d/r.pdf"}, "d", {"d/r.pdf"}, "", {}, {"d/r 2.pdf"}},
      {"name taken gets a number", true, {"a.txt", "out/a.txt"}, {"a.txt"}, "out", {"out/a 2.txt"}, "", {}, {"a.txt"}},
      {"folder into its subfolder (copy)",
       false,
       {"p/q/"},
       {"p"},
       "p/q",
       {},
       "不能将文件夹放入自身",
       {"p/q"},
       {"p/q/p"}},
      {"folder into itself (move)", true, {"p/"}, {"p"}, "p", {}, "不能将文件夹放入自身", {"p"}, {}},
      {"second of three fails, first stays moved",
       true,
       {"one", "x/", "three", "x/in/"},
       {"one", "x", "three"},
       "x/in",
       {},
       "不能将文件夹放入自身",
       {"x/in/one", "three"},
       {"one", "x/in/three"}},
      {"second of three fails, first stays copied",
       false,
       {"one", "x/", "three", "x/in/"},
       {"one", "x", "three"},
       "x/in",
       {},
       "不能将文件夹放入自身",
       {"one", "x/in/one", "three"},
       {"x/in/three"}},
      {"destination must be a folder", false, {"a.txt", "f"}, {"a.txt"}, "f", {}, "请选择一个文件夹", {}, {"f 2"}},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    for (const std::string& made : c.make) {
      if (made.back() == '/') {
        folder(root / made.substr(0, made.size() - 1));
      } else {
        file(root / made, made);
      }
    }
    Paths items;
    for (const std::string& item : c.items) items.push_back(root / item);
    if (c.message.empty()) {
      Paths expected;
      for (const std::string& e : c.expected) expected.push_back(root / e);
      EXPECT_EQ(core.transfer(items, root / c.folder, c.move), expected);
    } else {
      EXPECT_EQ(failure([&] { core.transfer(items, root / c.folder, c.move); }), c.message);
    }
    for (const std::string& p : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(root / p))) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(root / p))) << p;
  }
}

TEST_F(ToolCoreFilesTest, TransferRefusesProtectedMovesButCopiesThem) {
  file(root / "src" / "a");
  fs::create_directory_symlink(root / "src", root / "via");
  fs::create_directory_symlink("/", root / "up");
  struct Case {
    fs::path item;
    fs::path folder;
    bool move;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/usr/bin", root, true, "不能对系统目录或整个用户目录执行此操作"},
      {home, root, true, "不能对系统目录或整个用户目录执行此操作"},
      {"/", root, true, "不能对系统目录或整个用户目录执行此操作"},
      // Every folder lies inside the root folder.
      {"/", root, false, "不能将文件夹放入自身"},
      {root / "up", root / "src", false, "不能将文件夹放入自身"},
      // Resolved through the link, the folder still lies inside the item.
      {root / "via", root / "src", false, "不能将文件夹放入自身"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { core.transfer({c.item}, c.folder, c.move); }), c.message) << c.item << " " << c.move;
  }
}

TEST_F(ToolCoreFilesTest, CopyOfALinkCopiesTheLink) {
  file(root / "target.txt", "t");
  fs::create_symlink("target.txt", root / "link");
  folder(root / "out");
  const Paths result = core.transfer({root / "link"}, root / "out", false);
  ASSERT_EQ(result, Paths{root / "out" / "link"});
  EXPECT_TRUE(fs::is_symlink(root / "out" / "link"));
  EXPECT_EQ(fs::read_symlink(root / "out" / "link"), "target.txt");
}

TEST_F(ToolCoreFilesTest, ANameTakenJustBeforeTheRenameIsNeverReplaced) {
  for (const bool move : {true, false}) {
    for (const bool crossDevice : {false, true}) {
      SCOPED_TRACE(std::string(move ? "move" : "copy") + (crossDevice ? " across devices" : ""));
      fs::remove_all(root);
      file(root / "f", "mine");
      folder(root / "out");
      platform::testing::forceCrossDeviceMoves(crossDevice);
      plantedPaths().insert((root / "out" / "f").string());
      EXPECT_EQ(core.transfer({root / "f"}, root / "out", move), Paths{root / "out" / "f 2"});
      EXPECT_EQ(content(root / "out" / "f"), "planted");
      EXPECT_EQ(content(root / "out" / "f 2"), "mine");
      EXPECT_EQ(fs::exists(root / "f"), !move);
      // No hidden partial copy is left beside the destination.
      EXPECT_EQ(std::distance(fs::directory_iterator(root / "out"), fs::directory_iterator()), 2);
    }
  }
}

TEST_F(ToolCoreFilesTest, MoveAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path away = shm / ("nivola-tools-test-" + std::to_string(::getpid()));
  fs::remove_all(away);
  fs::create_directories(away / "tree" / "sub");
  std::ofstream(away / "tree" / "sub" / "deep.txt") << "deep";
  fs::create_symlink("sub/deep.txt", away / "tree" / "link");
  ::chmod((away / "tree" / "sub").c_str(), 0750);
  const Paths moved = core.transfer({away / "tree"}, root, true);
  ASSERT_EQ(moved, Paths{root / "tree"});
  EXPECT_FALSE(fs::exists(away / "tree"));
  EXPECT_EQ(content(root / "tree" / "sub" / "deep.txt"), "deep");
  EXPECT_EQ(fs::read_symlink(root / "tree" / "link"), "sub/deep.txt");
  EXPECT_EQ(nivola::testing::fileMode(root / "tree" / "sub"), 0750u);
  // And back again, into a folder holding the name already.
  fs::create_directories(away / "tree");
  EXPECT_EQ(core.transfer({root / "tree"}, away, true), Paths{away / "tree 2"});
  EXPECT_EQ(content(away / "tree 2" / "sub" / "deep.txt"), "deep");
  fs::remove_all(away);
}

namespace {
// Files saved into the source folder once the move has copied it.
int gSavedMeanwhile = 0;
fs::path gSaveInto;
void saveMeanwhile(const std::string&) {
  for (int i = 1; i <= gSavedMeanwhile; ++i) std::ofstream(gSaveInto / ("new" + std::to_string(i))) << "new";
}
}  // namespace

TEST_F(ToolCoreFilesTest, AMoveThatLeavesItemsBehindNamesThem) {
  // What was saved into a folder while it moved across file systems stays there; the move then
  // fails with the copy in place and names at most ten of the items left.
  struct Case {
    int saved;
    std::vector<std::string> named;
    std::string more;
  };
  const Case cases[] = {
      {1, {"new1"}, ""},
      {12, {"new1", "new10", "new11", "new12", "new2", "new3", "new4", "new5", "new6", "new7"}, "\n……另有 2 项"},
  };
  platform::testing::setBeforeRenameHook(saveMeanwhile);
  platform::testing::forceCrossDeviceMoves(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    fs::remove_all(root);
    file(root / "d" / "kept", "kept");
    folder(root / "out");
    gSavedMeanwhile = c.saved;
    gSaveInto = root / "d";
    std::string expected = "移动未完成：已复制到 " + (root / "out" / "d").string() + "，以下项目仍留在原处，请核对：";
    for (const std::string& name : c.named) expected += "\n" + (root / "d" / name).string();
    expected += c.more;
    EXPECT_EQ(failure([&] { core.transfer({root / "d", root / "other"}, root / "out", true); }), expected);
    EXPECT_EQ(content(root / "out" / "d" / "kept"), "kept");
    EXPECT_FALSE(fs::exists(root / "d" / "kept"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "d"), fs::directory_iterator()), c.saved);
    EXPECT_FALSE(fs::exists(root / "out" / "d" / "new1"));
  }
}

TEST_F(ToolCoreFilesTest, AFolderSwappedForALinkAfterTheChecksLeadsNowhereElse) {
  // Between the checks and the move, the item's folder or the destination is swapped for a link to
  // another folder that holds an item of the same name: the item leaves the folder that was checked
  // and lands in the one that was checked, and the other folder keeps exactly what it held.
  struct Row {
    const char* name;
    std::function<void()> act;  // on src/item, into out
    const char* swapped;        // "src" or "out"
    std::string landed;         // where the item is afterwards
    std::string left;           // where it was, when it stays there ("" when it is gone)
  };
  const fs::path src = root / "src", out = root / "out";
  const auto moveTo = [&] { core.transfer({src / "item"}, out, true); };
  const auto copyTo = [&] { core.transfer({src / "item"}, out, false); };
  const auto paste = [&] {
    core.cut({src / "item"});
    core.paste(out);
  };
  const auto rename = [&] { core.applyRename(core.renamePlan({src / "item"}, "n", 1)); };
  const std::vector<Row> rows = {
      {"move, its folder swapped", moveTo, "src", "out/item", ""},
      {"move, the destination swapped", moveTo, "out", "out-moved/item", ""},
      // A copy has read its source by the time the swap comes: these rows only hold it to the
      // destination that was checked.
      {"copy, its folder swapped", copyTo, "src", "out/item", "src-moved/item"},
      {"copy, the destination swapped", copyTo, "out", "out-moved/item", "src/item"},
      {"paste, its folder swapped", paste, "src", "out/item", ""},
      {"paste, the destination swapped", paste, "out", "out-moved/item", ""},
      {"batch rename, its folder swapped", rename, "src", "src-moved/n1", ""},
  };
  platform::testing::setBeforeRenameHook(nivola::testing::swapArmedFolder);
  for (const bool crossDevice : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (crossDevice ? " across file systems" : ""));
      fs::remove_all(root);
      file(src / "item", "mine");
      folder(out);
      const fs::path other = folder(root / "other");
      file(other / "item", "theirs");
      nivola::testing::armFolderSwap(root / row.swapped, other);
      platform::testing::forceCrossDeviceMoves(crossDevice);
      row.act();
      platform::testing::forceCrossDeviceMoves(false);
      EXPECT_FALSE(nivola::testing::folderSwapArmed()) << "no swap";
      EXPECT_EQ(content(root / row.landed), "mine");
      if (!row.left.empty()) {
        EXPECT_EQ(content(root / row.left), "mine");
      }
      const fs::path from = root / (std::string(row.swapped) == "src" ? "src-moved" : "src");
      EXPECT_EQ(fs::exists(from / "item"), !row.left.empty());
      std::vector<std::string> held;
      for (const auto& entry : fs::directory_iterator(other)) held.push_back(entry.path().filename().string());
      EXPECT_EQ(held, std::vector<std::string>{"item"});
      EXPECT_EQ(content(other / "item"), "theirs");
    }
  }
}

TEST_F(ToolCoreFilesTest, FingerprintReadsTheItemItself) {
  const fs::path f = file(root / "a", "12345");
  const CutItem print = core.fingerprint(f);
  EXPECT_EQ(print.path, f.string());
  EXPECT_EQ(print.size, 5u);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_DOUBLE_EQ(print.modified, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
  fs::create_symlink("nowhere", root / "dangling");
  EXPECT_EQ(core.fingerprint(root / "dangling").size, 7u);  // the link's own size
  EXPECT_THROW(core.fingerprint(root / "missing"), platform::files::FileError);
}

TEST_F(ToolCoreFilesTest, RenamePlanNamesAndLimits) {
  file(root / "a.JPG");
  folder(root / "photos.2024");
  file(root / "noext");
  const auto names = [](const std::vector<RenameStep>& plan) {
    std::vector<std::string> result;
    for (const RenameStep& step : plan) result.push_back(step.destination.filename().string());
    return result;
  };
  const Paths three = {root / "a.JPG", root / "photos.2024", root / "noext"};
  EXPECT_EQ(names(core.renamePlan(three, "p-", 0)), (std::vector<std::string>{"p-0.JPG", "p-1", "p-2"}));
  EXPECT_EQ(names(core.renamePlan({root / "noext"}, "n", 9'999'999)), std::vector<std::string>{"n9999999"});
  const RenameStep step = core.renamePlan({root / "a.JPG"}, "", 7).front();
  EXPECT_EQ(step.source, root / "a.JPG");
  EXPECT_EQ(step.fingerprint.size, 1u);

  struct Bad {
    Paths items;
    std::string prefix;
    std::int64_t start;
    std::string message;
  };
  const std::string count = "批量命名的文件数量或起始编号无效";
  const std::vector<Bad> bad = {
      {{}, "p", 1, count},
      {{root / "a.JPG", root / "noext"}, "p", 9'999'999, count},
      {{root / "noext"}, "p", 10'000'000, count},
      {{root / "noext"}, "p", -1, count},
      {Paths(257, root / "noext"), "p", 0, count},
      {{root / "noext"}, "a/", 1, "文件名无效"},
      {{root / "noext"}, std::string(240, 'p'), 1, "文件名无效"},
      {{root / "a.JPG"}, std::string(236, 'p'), 1, "目标名称重复或过长"},  // 236 + "1" + ".JPG"
      {{"/usr"}, "p", 1, "不能对系统目录或整个用户目录执行此操作"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(failure([&] { core.renamePlan(b.items, b.prefix, b.start); }), b.message) << b.prefix.size();
  }
  EXPECT_NO_THROW(core.renamePlan({root / "noext"}, std::string(239, 'p'), 1));
  file(root / "p3.JPG");
  EXPECT_EQ(failure([&] { core.renamePlan({root / "a.JPG"}, "p", 3); }),
            "目标文件已存在：p3.JPG。请更改名称或编号，原文件尚未修改。");
  // A dangling link occupies its name too.
  fs::create_symlink("nowhere", root / "q1");
  EXPECT_EQ(failure([&] { core.renamePlan({root / "noext"}, "q", 1); }),
            "目标文件已存在：q1。请更改名称或编号，原文件尚未修改。");
}

TEST_F(ToolCoreFilesTest, ApplyRenameSkipsUnchangedNamesAndRenamesTheRest) {
  file(root / "s1.txt", "one");
  file(root / "b.txt", "two");
  const auto plan = core.renamePlan({root / "s1.txt", root / "b.txt"}, "s", 1);
  EXPECT_EQ(plan[0].destination, root / "s1.txt");
  EXPECT_EQ(core.applyRename(plan), (Paths{root / "s1.txt", root / "s2.txt"}));
  EXPECT_EQ(content(root / "s1.txt"), "one");
  EXPECT_EQ(content(root / "s2.txt"), "two");
  EXPECT_FALSE(fs::exists(root / "b.txt"));
}

TEST_F(ToolCoreFilesTest, ApplyRenameVerifiesEverythingFirst) {
  const std::string changed = "预览后文件发生变化，请重新预览；尚未修改任何文件";
  const std::vector<std::pair<const char*, std::function<void(const std::vector<RenameStep>&)>>> spoilers = {
      {"touched", [&](const auto&) { touch(root / "c", 5); }},
      {"grown", [&](const auto&) { std::ofstream(root / "c", std::ios::app) << "more"; }},
      {"destination taken", [&](const auto&) { file(root / "n3", "other"); }},
      {"source gone", [&](const auto&) { fs::remove(root / "c"); }},
  };
  for (const auto& [name, spoil] : spoilers) {
    SCOPED_TRACE(name);
    fs::remove_all(root);
    for (const char* item : {"a", "b", "c"}) file(root / item, item);
    const auto plan = core.renamePlan({root / "a", root / "b", root / "c"}, "n", 1);
    spoil(plan);
    try {
      core.applyRename(plan);
      ADD_FAILURE() << "no failure";
    } catch (const ToolFailure& error) {
      EXPECT_EQ(error.message, changed);
    } catch (const platform::files::FileError&) {
      EXPECT_STREQ(name, "source gone");
    }
    EXPECT_TRUE(fs::exists(root / "a"));
    EXPECT_TRUE(fs::exists(root / "b"));
    EXPECT_FALSE(fs::exists(root / "n1"));
  }
  // A step whose folders differ is refused as well.
  file(root / "a", "a");
  auto plan = core.renamePlan({root / "a"}, "m", 1);
  plan[0].destination = home / "m1";
  EXPECT_EQ(failure([&] { core.applyRename(plan); }), changed);
}

TEST_F(ToolCoreFilesTest, ApplyRenameRollsBack) {
  const std::vector<std::string> originals = {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"};
  const auto setUp = [&] {
    fs::remove_all(root);
    Paths items;
    for (const std::string& name : originals) items.push_back(file(root / name, name));
    return core.renamePlan(items, "r", 1);
  };

  // The third rename fails; both earlier ones are undone.
  {
    const auto plan = setUp();
    plantedPaths().insert((root / "r3.txt").string());
    const std::string message = failure([&] { core.applyRename(plan); });
    EXPECT_EQ(message.rfind("批量重命名未完成，已恢复原名称：", 0), 0u) << message;
    EXPECT_NE(message.find("r3.txt"), std::string::npos) << message;
    EXPECT_EQ(message.find("move "), std::string::npos) << "the reason in the tools' words: " << message;
    for (const std::string& name : originals) EXPECT_EQ(content(root / name), name);
    EXPECT_FALSE(fs::exists(root / "r1.txt"));
  }
  // The fourth fails and undoing the first fails too: the first keeps its new name.
  {
    const auto plan = setUp();
    plantedPaths().insert((root / "r4.txt").string());
    plantedPaths().insert((root / "f1.txt").string());
    EXPECT_EQ(failure([&] { core.applyRename(plan); }),
              "批量重命名被中断。以下文件保留新名称，请核对：\n" + (root / "r1.txt").string());
    EXPECT_EQ(content(root / "r1.txt"), "f1.txt");
    for (const char* name : {"f2.txt", "f3.txt", "f4.txt", "f5.txt"}) EXPECT_EQ(content(root / name), name);
  }
  // Two undo failures are listed most recent first.
  {
    const auto plan = setUp();
    plantedPaths().insert((root / "r5.txt").string());
    plantedPaths().insert((root / "f1.txt").string());
    plantedPaths().insert((root / "f3.txt").string());
    EXPECT_EQ(failure([&] { core.applyRename(plan); }), "批量重命名被中断。以下文件保留新名称，请核对：\n" +
                                                            (root / "r3.txt").string() + "\n" +
                                                            (root / "r1.txt").string());
  }
}

namespace {
// Another user who may write the folder, at `when` (a rename's destination, just before it is
// made): our first renamed item goes to "elsewhere", a file of theirs takes its new name, and
// the third rename's name is taken.
struct Interloper {
  std::string when, first, elsewhere, third;
};
Interloper& interloper() {
  static Interloper planned;
  return planned;
}
void interfere(const std::string& destination) {
  Interloper& planned = interloper();
  if (destination == planned.third) std::ofstream(planned.third) << "planted";
  if (destination != planned.when) return;
  planned.when.clear();
  fs::rename(planned.first, planned.elsewhere);
  std::ofstream(planned.first) << "theirs";
}
}  // namespace

TEST_F(ToolCoreFilesTest, ApplyRenameRollsBackOnlyWhatItRenamed) {
  // The third rename fails. Before the rollback, or at the moment it renames, another user's file
  // takes the first item's new name: it stays there and is named; our own second item goes back.
  struct Case {
    const char* name;
    std::string when;  // the destination at whose rename the user acts
  };
  const Case cases[] = {
      {"before the rollback", (root / "r3.txt").string()},
      {"as the rollback renames", (root / "f1.txt").string()},
  };
  platform::testing::setBeforeRenameHook(interfere);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    Paths items;
    for (const char* name : {"f1.txt", "f2.txt", "f3.txt"}) items.push_back(file(root / name, name));
    const auto plan = core.renamePlan(items, "r", 1);
    interloper() = {c.when, (root / "r1.txt").string(), (root / "elsewhere").string(), (root / "r3.txt").string()};
    EXPECT_EQ(failure([&] { core.applyRename(plan); }),
              "批量重命名被中断。以下文件保留新名称，请核对：\n" + (root / "r1.txt").string());
    EXPECT_EQ(content(root / "r1.txt"), "theirs");
    EXPECT_EQ(content(root / "elsewhere"), "f1.txt");
    EXPECT_FALSE(fs::exists(root / "f1.txt"));
    EXPECT_EQ(content(root / "f2.txt"), "f2.txt");
    EXPECT_EQ(content(root / "f3.txt"), "f3.txt");
    EXPECT_FALSE(fs::exists(root / "r2.txt"));
  }
}

TEST_F(ToolCoreFilesTest, CutThenPaste) {
  const fs::path out = folder(root / "out");
  const fs::path a = file(root / "a", "a");
  const fs::path b = file(root / "b", "b");
  const fs::path c = file(root / "c", "c");
  EXPECT_EQ(failure([&] { core.paste(out); }), "尚未剪切文件");

  core.cut({a});
  core.cut({a, b, c});  // replaces the first cut
  ASSERT_EQ(core.load().cut.size(), 3u);
  std::ofstream(b, std::ios::app) << "grown";
  EXPECT_EQ(failure([&] { core.paste(out); }), "剪切后文件已发生变化，请重新选择：b");
  EXPECT_TRUE(fs::exists(out / "a"));
  EXPECT_TRUE(fs::exists(b));
  const auto left = core.load().cut;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].path, b.string());
  EXPECT_EQ(left[1].path, c.string());

  core.cut({b, c});
  EXPECT_EQ(core.paste(out), (Paths{out / "b", out / "c"}));
  EXPECT_TRUE(core.load().cut.empty());
  EXPECT_EQ(content(out / "b"), "bgrown");

  // A cut item that is gone ends the paste with the item's name.
  const fs::path d = file(root / "d");
  core.cut({d});
  fs::remove(d);
  EXPECT_EQ(failure([&] { core.paste(out); }), "文件不存在或尚未下载：d");
  EXPECT_EQ(core.load().cut.size(), 1u);
  // Nothing is saved when one item of a cut is refused.
  EXPECT_EQ(failure([&] { core.cut({out / "a", "/usr"}); }), "不能对系统目录或整个用户目录执行此操作");
  EXPECT_EQ(core.load().cut.front().path, d.string());
}

TEST_F(ToolCoreFilesTest, Labels) {
  const std::vector<std::pair<std::string, int>> table = {{"default", 0}, {"gray", 1},   {"green", 2}, {"purple", 3},
                                                          {"blue", 4},    {"yellow", 5}, {"red", 6},   {"orange", 7}};
  for (const auto& [name, number] : table) EXPECT_EQ(core.labelNumber(name), number) << name;
  for (const char* bad : {"pink", "Blue", ""}) EXPECT_EQ(failure([&] { core.labelNumber(bad); }), "标签颜色无效");

  const fs::path a = file(root / "a");
  const fs::path b = folder(root / "b");
  EXPECT_EQ(failure([&] { core.setLabel({a, b}, "pink"); }), "标签颜色无效");
  EXPECT_EQ(core.label(a), 0);
  core.setLabel({a, b}, "blue");
  EXPECT_EQ(core.label(a), 4);
  EXPECT_EQ(core.label(b), 4);
  core.setLabel({a}, "orange");
  EXPECT_EQ(core.label(a), 7);

  // Other Finder information is kept when the label changes or goes.
  std::string info(32, '\0');
  info[8] = 0x40;
  info[9] = static_cast<char>(0x01 | (6 << 1));
  platform::files::setXattr(b.string(), "com.apple.FinderInfo", info);
  EXPECT_EQ(core.label(b), 6);
  core.setLabel({b}, "default");
  EXPECT_EQ(core.label(b), 0);
  const auto kept = platform::files::getXattr(b.string(), "com.apple.FinderInfo");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[8], 0x40);
  EXPECT_EQ((*kept)[9], 0x01);
  core.setLabel({a}, "default");
  EXPECT_FALSE(platform::files::getXattr(a.string(), "com.apple.FinderInfo"));

  // The first refused item ends the call; earlier items keep their new label.
  EXPECT_EQ(failure([&] { core.setLabel({a, "/usr"}, "red"); }), "不能对系统目录或整个用户目录执行此操作");
  EXPECT_EQ(core.label(a), 6);
}

TEST_F(ToolCoreFilesTest, FolderIconPreset) {
  namespace graphics = platform::graphics;
  EXPECT_FALSE(core.folderIconPreset("default"));
  for (const char* bad : {"pink", "brown", "Blue", ""}) {
    EXPECT_EQ(failure([&] { core.folderIconPreset(bad); }), "文件夹图标颜色无效") << bad;
  }
  for (const char* name : {"red", "orange", "yellow", "green", "blue", "purple", "gray"}) {
    const auto picture = core.folderIconPreset(name);
    ASSERT_TRUE(picture) << name;
    EXPECT_EQ(picture->size, (graphics::Size{128, 128}));
    EXPECT_TRUE(picture->originBottomLeft);
    graphics::RecordingCanvas canvas;
    picture->draw(canvas);
    const graphics::Color front = *graphics::systemColor(name);
    const graphics::Color dark = front.blended(0.25, {0, 0, 0, 1});
    const auto& operations = canvas.operations();
    ASSERT_EQ(operations.size(), 3u) << canvas.describe();
    EXPECT_EQ(operations[0].path, graphics::Path::roundedRect({7, 23, 114, 80}, 9, 9));
    EXPECT_EQ(operations[1].path, graphics::Path::roundedRect({7, 84, 54, 23}, 7, 7));
    EXPECT_EQ(operations[2].path, graphics::Path::roundedRect({7, 20, 114, 72}, 9, 9));
    EXPECT_EQ(operations[0].colour, dark);
    EXPECT_EQ(operations[1].colour, dark);
    EXPECT_EQ(operations[2].colour, front);
    EXPECT_NEAR(dark.red, front.red * 0.75, 1e-9);
  }

  // Rasterised at two resolutions: transparent around it, the tab and the back darker than the
  // front. Pixels are counted from the top left; the picture's y grows upwards.
  const auto blue = *core.folderIconPreset("blue");
  for (const double scale : {1.0, 2.0}) {
    const auto bitmap = blue.render(scale);
    ASSERT_EQ(bitmap.width, static_cast<std::uint32_t>(128 * scale));
    ASSERT_EQ(bitmap.height, static_cast<std::uint32_t>(128 * scale));
    const auto at = [&](double x, double y) {
      return bitmap.pixel(static_cast<std::uint32_t>(x * scale), static_cast<std::uint32_t>((128 - y) * scale));
    };
    EXPECT_EQ(at(2, 2)[3], 0);       // background
    EXPECT_EQ(at(125, 120)[3], 0);   // right of the tab, above the back
    const auto* front = at(64, 50);  // the front
    const auto* tab = at(30, 104);   // the tab alone
    const auto* back = at(100, 98);  // the back above the front
    for (const auto* pixel : {front, tab, back}) EXPECT_EQ(pixel[3], 255);
    EXPECT_GT(front[2], tab[2] + 40);
    EXPECT_GT(front[2], back[2] + 40);
    EXPECT_EQ(tab[2], back[2]);
  }
}
