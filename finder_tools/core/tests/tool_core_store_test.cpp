#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "finder_tools/tool_core.h"
#include "platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;
using finder_tools::ToolPreferences;

namespace {

fs::path storeFolder() { return nivola::testing::testHome() / "store" / "Nivola" / "FinderTools"; }

unsigned mode(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

ToolPreferences sample() {
  ToolPreferences preferences;
  preferences.favorites = {"/Users/u/Work"};
  preferences.templates = {{"合同.docx", "/t/合同.docx"}};
  preferences.cut = {{"/b", 12, 1700000000.5}};
  preferences.menu = {"grouped", false, true, {"airdrop"}};
  return preferences;
}

void expectDefaults(const ToolPreferences& preferences) {
  EXPECT_TRUE(preferences.favorites.empty());
  EXPECT_TRUE(preferences.templates.empty());
  EXPECT_TRUE(preferences.cut.empty());
  EXPECT_EQ(preferences.menu, finder_tools::FinderMenuPreferences{});
}

}  // namespace

TEST(ToolCoreStoreTest, PreferencesFileLivesInApplicationSupport) {
  const fs::path url = finder_tools::toolPreferencesURL();
  EXPECT_EQ(url.filename(), "preferences.json");
  EXPECT_EQ(url.parent_path().filename(), "FinderTools");
  EXPECT_EQ(url.parent_path().parent_path().filename(), "Nivola");
  EXPECT_EQ(url.string().rfind(nivola::testing::testHome().string() + "/", 0), 0u) << url;
}

TEST(ToolCoreStoreTest, ConstructionTouchesNothing) {
  const ToolCore core(storeFolder() / "preferences.json");
  EXPECT_EQ(core.store, storeFolder() / "preferences.json");
  EXPECT_FALSE(core.webpEncoder);
  EXPECT_FALSE(fs::exists(nivola::testing::testHome() / "store"));
}

TEST(ToolCoreStoreTest, UnusableFilesLoadAsDefaults) {
  const fs::path store = storeFolder() / "preferences.json";
  const ToolCore core(store);
  expectDefaults(core.load());  // missing
  for (const char* text : {"", "{", "null", "[]", "{\"favorites\":[\"/a\"],\"cut\":[{\"path\":\"/b\",\"size\":1}]}"}) {
    nivola::testing::writeFile(store, text);
    expectDefaults(core.load());
  }
  fs::remove(store);
  fs::create_directories(store);  // a folder where the file belongs
  expectDefaults(core.load());
}

TEST(ToolCoreStoreTest, SaveCreatesFoldersAndRoundTrips) {
  const ToolCore core(storeFolder() / "preferences.json");
  core.save(sample());
  const ToolPreferences back = core.load();
  EXPECT_EQ(back.favorites, sample().favorites);
  ASSERT_EQ(back.templates.size(), 1u);
  EXPECT_EQ(back.templates[0].path, "/t/合同.docx");
  ASSERT_EQ(back.cut.size(), 1u);
  EXPECT_EQ(back.cut[0].modified, 1700000000.5);
  EXPECT_EQ(back.menu, sample().menu);
  EXPECT_EQ(nivola::testing::readFile(core.store), sample().encode());
  EXPECT_EQ(mode(core.store), 0600u);
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(storeFolder()), fs::directory_iterator()), 1);
}

TEST(ToolCoreStoreTest, SaveGivesMode0600AndReplacesWhole) {
  const fs::path store = storeFolder() / "preferences.json";
  nivola::testing::writeFile(store, ToolPreferences{}.encode() + std::string(4096, ' '));
  fs::permissions(store, fs::perms(0644));
  const ToolCore core(store);
  core.save(sample());
  EXPECT_EQ(mode(store), 0600u);
  EXPECT_EQ(nivola::testing::readFile(store), sample().encode());
}

TEST(ToolCoreStoreTest, DamagedFileIsKeptAsideNotOverwritten) {
  const fs::path store = storeFolder() / "preferences.json";
  const std::string damaged = "{\"favorites\":[\"/Users/u/Work\"],\"cut\":[{\"path\":\"/b\",\"size\":1}]}";
  nivola::testing::writeFile(store, damaged);
  const ToolCore core(store);
  expectDefaults(core.load());

  core.save(sample());
  EXPECT_EQ(nivola::testing::readFile(store), sample().encode());
  EXPECT_EQ(nivola::testing::readFile(storeFolder() / "preferences.damaged.json"), damaged);

  // A second damaged file never replaces the first one kept.
  nivola::testing::writeFile(store, "not json");
  core.save(sample());
  EXPECT_EQ(nivola::testing::readFile(storeFolder() / "preferences.damaged.json"), damaged);
  EXPECT_EQ(nivola::testing::readFile(storeFolder() / "preferences.damaged 2.json"), "not json");

  // A sound or empty file is simply replaced.
  core.save(ToolPreferences{});
  nivola::testing::writeFile(store, "");
  core.save(sample());
  EXPECT_FALSE(fs::exists(storeFolder() / "preferences.damaged 3.json"));
  EXPECT_EQ(nivola::testing::readFile(store), sample().encode());
}

// Preferences past the read limit are never taken in whole: such a file is damaged, and the
// tools never write one.
TEST(ToolCoreStoreTest, OversizedFileCountsAsDamaged) {
  const fs::path store = storeFolder() / "preferences.json";
  const ToolCore core(store);
  const std::string sound = sample().encode();
  const std::string limit = sound + std::string(finder_tools::maxPreferencesBytes - sound.size(), ' ');
  nivola::testing::writeFile(store, limit);
  EXPECT_EQ(core.load().favorites, sample().favorites);
  nivola::testing::writeFile(store, limit + " ");
  expectDefaults(core.load());

  core.save(sample());
  EXPECT_EQ(nivola::testing::readFile(store), sound);
  EXPECT_EQ(fs::file_size(storeFolder() / "preferences.damaged.json"), finder_tools::maxPreferencesBytes + 1);

  ToolPreferences huge;
  huge.favorites.assign(2, "/" + std::string(finder_tools::maxPreferencesBytes / 2, 'f'));
  try {
    core.save(huge);
    ADD_FAILURE() << "saved preferences load() would not read";
  } catch (const platform::files::FileError& error) {
    EXPECT_EQ(error.errorNumber(), EFBIG);
  }
  EXPECT_EQ(nivola::testing::readFile(store), sound);
}

TEST(ToolCoreStoreTest, SaveFailuresArePlatformErrors) {
  nivola::testing::writeFile(nivola::testing::testHome() / "blocker", "a file where a folder is needed");
  const ToolCore core(nivola::testing::testHome() / "blocker" / "FinderTools" / "preferences.json");
  EXPECT_THROW(core.save(sample()), platform::files::FileError);
}

// A read that fails for a passing reason (here: no file descriptor left) says nothing about the
// file's content: the sound file must stay where it is, not be moved aside.
TEST(ToolCoreStoreTest, PassingReadFailureKeepsTheFileInPlace) {
  const fs::path store = storeFolder() / "preferences.json";
  nivola::testing::writeFile(store, sample().encode());
  const ToolCore core(store);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    while (::dup(0) >= 0) {
    }
    try {
      core.save(ToolPreferences{});
    } catch (const platform::files::FileError& error) {
      ::_exit(error.errorNumber() == EMFILE ? 0 : 11);
    } catch (...) {
      ::_exit(12);
    }
    ::_exit(13);  // the write needs a descriptor too, so the save cannot succeed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(nivola::testing::readFile(store), sample().encode());
  EXPECT_FALSE(fs::exists(storeFolder() / "preferences.damaged.json"));
}

// Permissions do not bind root, so this runs in a child that has become an unprivileged user.
TEST(ToolCoreStoreTest, UnreadableFileLoadsAsDefaultsAndIsKeptOnSave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const fs::path folder = nivola::testing::testHome() / "nobody";
  const fs::path store = folder / "preferences.json";
  nivola::testing::writeFile(store, sample().encode());
  ::chmod(store.c_str(), 0200);
  ::chmod(nivola::testing::testHome().c_str(), 0711);  // the child must reach its folder
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    const ToolCore core(store);
    if (!core.load().favorites.empty()) ::_exit(11);
    try {
      core.save(ToolPreferences{});
    } catch (...) {
      ::_exit(12);
    }
    ::_exit(core.load().favorites.empty() ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(nivola::testing::readFile(folder / "preferences.damaged.json"), sample().encode());
  EXPECT_EQ(nivola::testing::readFile(store), ToolPreferences{}.encode());
  EXPECT_EQ(mode(store), 0600u);
}
