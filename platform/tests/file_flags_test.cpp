// The item flags of files.h: the desktop's ".hidden" list, the hidden-extension flag and the
// owner-write change that never goes through a link.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace platform::files;

namespace {

class FileFlagsTest : public ::testing::Test {
 protected:
  const fs::path root = fs::canonical(nivola::testing::testHome()) / "flags";
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  fs::path file(const std::string& name, const std::string& text = "x") {
    std::ofstream(root / name) << text;
    return root / name;
  }
  static std::string read(const fs::path& path) { return nivola::testing::readFile(path); }
  static int errorOf(const std::function<void()>& work) {
    try {
      work();
    } catch (const FileError& error) {
      return error.errorNumber();
    }
    return 0;
  }
};

}  // namespace

TEST(HiddenNames, Table) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"\n\na\n\n", {"a"}},
      {"a\na\nb\na", {"a", "b"}},
      {" spaced \nIcon\r\n", {" spaced ", "Icon\r"}},
  };
  for (const auto& [content, names] : rows) EXPECT_EQ(hiddenNames(content), names) << content;
}

TEST_F(FileFlagsTest, HiddenByNameOrList) {
  const fs::path a = file("a"), b = file("b"), dot = file(".dot");
  EXPECT_FALSE(isHidden(a.string()));
  EXPECT_TRUE(isHidden(dot.string()));
  setHidden(a.string(), true);
  EXPECT_TRUE(isHidden(a.string()));
  EXPECT_EQ(read(root / ".hidden"), "a\n");
  EXPECT_EQ(fs::status(root / ".hidden").permissions(), fs::perms(0644));
  // Other lines, empty ones too, and the list's own mode, stay as they were.
  std::ofstream(root / ".hidden") << "keep\n\na\nalso kept";
  ::chmod((root / ".hidden").c_str(), 0600);
  setHidden(b.string(), true);
  setHidden(a.string(), false);
  EXPECT_EQ(read(root / ".hidden"), "keep\n\nalso kept\nb\n");
  EXPECT_EQ(fs::status(root / ".hidden").permissions(), fs::perms(0600));
  EXPECT_FALSE(isHidden(a.string()));
  EXPECT_TRUE(isHidden(b.string()));
  // A dot name stays hidden; setting it changes no list.
  setHidden(dot.string(), false);
  EXPECT_TRUE(isHidden(dot.string()));
}

TEST_F(FileFlagsTest, HiddenListFailures) {
  const fs::path item = file("item");
  EXPECT_EQ(errorOf([&] { setHidden((root / "missing").string(), true); }), ENOENT);
  const fs::path odd = file("two\nlines");
  EXPECT_EQ(errorOf([&] { setHidden(odd.string(), true); }), EINVAL);
  // A list that is a link is neither read nor written through.
  const fs::path elsewhere = file("elsewhere", "item\n");
  fs::create_symlink(elsewhere, root / ".hidden");
  EXPECT_FALSE(isHidden(item.string()));
  EXPECT_EQ(errorOf([&] { setHidden(item.string(), true); }), ELOOP);
  EXPECT_EQ(read(elsewhere), "item\n");
  fs::remove(root / ".hidden");
  // A list too long to be rewritten whole is left alone.
  std::ofstream(root / ".hidden") << std::string(kMaxHiddenListBytes + 1, 'n');
  EXPECT_EQ(errorOf([&] { setHidden(item.string(), true); }), EFBIG);
  EXPECT_EQ(fs::file_size(root / ".hidden"), kMaxHiddenListBytes + 1);
}

TEST_F(FileFlagsTest, HiddenExtensionKeepsTheRestOfTheFinderInformation) {
  const fs::path item = file("report.txt");
  EXPECT_FALSE(hasHiddenExtension(item.string()));
  std::string info(32, '\0');
  info[9] = 0x0C;  // a label
  info[20] = 0x7F;
  setXattr(item.string(), "com.apple.FinderInfo", info, false);
  setHasHiddenExtension(item.string(), true);
  EXPECT_TRUE(hasHiddenExtension(item.string()));
  std::string expected = info;
  expected[9] = 0x1C;
  EXPECT_EQ(getXattr(item.string(), "com.apple.FinderInfo", false), expected);
  setHasHiddenExtension(item.string(), false);
  EXPECT_EQ(getXattr(item.string(), "com.apple.FinderInfo", false), info);
  // Nothing else set: the attribute goes away.
  removeXattr(item.string(), "com.apple.FinderInfo", false);
  setHasHiddenExtension(item.string(), true);
  setHasHiddenExtension(item.string(), false);
  EXPECT_EQ(getXattr(item.string(), "com.apple.FinderInfo", false), std::nullopt);
}

TEST_F(FileFlagsTest, AddPermissionsOnTheItemItself) {
  const fs::path item = file("item");
  ::chmod(item.c_str(), 0444);
  EXPECT_EQ(addPermissions(item.string(), S_IWUSR), 0644u);
  EXPECT_EQ(fs::status(item).permissions(), fs::perms(0644));
  const fs::path dir = root / "dir";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0555);
  EXPECT_EQ(addPermissions(dir.string(), S_IWUSR), 0755u);
  fs::create_symlink(item, root / "link");
  ::chmod(item.c_str(), 0444);
  EXPECT_EQ(errorOf([&] { addPermissions((root / "link").string(), S_IWUSR); }), ELOOP);
  EXPECT_EQ(fs::status(item).permissions(), fs::perms(0444));
  EXPECT_EQ(errorOf([&] { addPermissions((root / "missing").string(), S_IWUSR); }), ENOENT);
}

TEST_F(FileFlagsTest, HiddenListKeepsLinesWrittenAtTheSameTime) {
  // Another program appends lines while items are hidden and shown again, and a second hider
  // works in the same folder: every line either of them wrote is still there at the end.
  const fs::path mine = file("mine");
  const fs::path list = root / ".hidden";
  std::ofstream(list) << "first\n";
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    for (int i = 0; i < 1500; ++i) {
      const int fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) continue;
      const std::string line = "w" + std::to_string(i) + "\n";
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
    }
  });
  std::thread hider([&] {
    for (int i = 0; i < 100; ++i) setHidden(file("h" + std::to_string(i)).string(), true);
    stop = true;
  });
  for (int round = 0; !stop || round < 100; ++round) setHidden(mine.string(), round % 2 == 0);
  appender.join();
  hider.join();
  setHidden(mine.string(), false);
  const std::vector<std::string> names = hiddenNames(read(list));
  const std::set<std::string> listed(names.begin(), names.end());
  std::vector<std::string> lost;
  for (int i = 0; i < 1500; ++i)
    if (!listed.count("w" + std::to_string(i))) lost.push_back("w" + std::to_string(i));
  for (int i = 0; i < 100; ++i)
    if (!listed.count("h" + std::to_string(i))) lost.push_back("h" + std::to_string(i));
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost, first " << lost.front();
  EXPECT_TRUE(listed.count("first"));
  EXPECT_FALSE(listed.count("mine"));
}

namespace {
// Another program holding a folder locked (flock) for a minute; it ends with the object.
class FolderLockHolder {
 public:
  explicit FolderLockHolder(const fs::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      // Whoever may read the folder can do this: drop to another account where we can.
      if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
        ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::sleep(60);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~FolderLockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};
}  // namespace

TEST_F(FileFlagsTest, AFolderLockedByAnotherProgramStopsNoChangeOfTheList) {
  // Hiding, showing, renaming and moving hidden items each answer within seconds while another
  // program keeps the folder locked, and every line of the list is right afterwards. The lock is
  // waited for once, not again at every later rewrite of the folder's list (showing ten items).
  const fs::path out = root / "out";
  fs::create_directory(out);
  const fs::path a = file("a"), b = file("b"), c = file("c");
  std::string list = "keep\nb\nc\n";
  std::vector<fs::path> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(file("t" + std::to_string(i)));
    list += "t" + std::to_string(i) + "\n";
  }
  std::ofstream(root / ".hidden") << list;
  const FolderLockHolder holder(root);
  ASSERT_TRUE(holder.holding());
  using Clock = std::chrono::steady_clock;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"hide", [&] { setHidden(a.string(), true); }},
      {"show", [&] { setHidden(a.string(), false); }},
      {"rename", [&] { renameItem(holdItem(c.string()), "c2"); }},
      {"move", [&] { moveItem(holdItem(b.string()), holdItem((out / "b").string())); }},
      {"show ten",
       [&] {
         for (const fs::path& item : ten) setHidden(item.string(), false);
       }},
  };
  const auto begin = Clock::now();
  for (const auto& [what, step] : steps) {
    const auto start = Clock::now();
    step();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << what;
  }
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(12));
  EXPECT_EQ(read(root / ".hidden"), "keep\nc2\n");
  EXPECT_EQ(read(out / ".hidden"), "b\n");
  EXPECT_TRUE(isHidden((out / "b").string()));
  EXPECT_FALSE(isHidden(a.string()));
}

TEST_F(FileFlagsTest, HiddenListKeepsItsOwnerAndANewOneIsTheFoldersOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act in another user's folder";
  // root hides items in a folder of another user: the user can still edit the list after.
  const fs::path folder = root / "theirs";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  std::ofstream(folder / "a") << "a";
  std::ofstream(folder / "b") << "b";
  struct stat st {};
  setHidden((folder / "a").string(), true);
  ASSERT_EQ(::lstat((folder / ".hidden").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // An existing list of theirs, with a mode of its own, stays theirs when it is written anew.
  ASSERT_EQ(::chmod((folder / ".hidden").c_str(), 0640), 0);
  setHidden((folder / "b").string(), true);
  setHidden((folder / "a").string(), false);
  ASSERT_EQ(::lstat((folder / ".hidden").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read(folder / ".hidden"), "b\n");
}

TEST_F(FileFlagsTest, CarriedHiddenLinesFollowTheItem) {
  const fs::path other = root / "other";
  fs::create_directory(other);
  std::ofstream(root / ".hidden") << "x\n\nsecret\ny\n";
  // Renamed in its folder: the line keeps its place under the new name.
  carryHiddenLine(root.string(), "secret", root.string(), "renamed");
  EXPECT_EQ(read(root / ".hidden"), "x\n\nrenamed\ny\n");
  // Moved to another folder: the line goes along.
  carryHiddenLine(root.string(), "renamed", other.string(), "moved");
  EXPECT_EQ(read(root / ".hidden"), "x\n\ny\n");
  EXPECT_EQ(read(other / ".hidden"), "moved\n");
  // An item the list does not name changes no list.
  carryHiddenLine(root.string(), "plain", other.string(), "plain");
  EXPECT_EQ(read(other / ".hidden"), "moved\n");
}
