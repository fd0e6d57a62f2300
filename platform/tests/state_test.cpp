#include "platform/state.h"
#include "platform/read_scope.h"
#include "platform/runloop.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "sim_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace state = platform::state;

namespace {
std::string home() { return nivola::testing::testHome().string(); }
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}
}  // namespace

TEST(State, FreshMachineHasDefaultsAndPrivateFiles) {
  EXPECT_EQ(state::directory(), home() + "/.local/state/nivola-platform");
  EXPECT_EQ(state::osMajorVersion(), 15);
  EXPECT_FALSE(state::secureInputEnabled());
  EXPECT_EQ(state::systemRoot(), "/");
  EXPECT_EQ(state::systemPath("/Library/Input Methods"), "/Library/Input Methods");
  EXPECT_TRUE(state::areas().empty());

  state::setValue("system", "osMajorVersion", 27);
  state::setValue("system", "secureInput", true);
  state::setValue("system", "root", home() + "/root");
  EXPECT_EQ(state::osMajorVersion(), 27);
  EXPECT_TRUE(state::secureInputEnabled());
  EXPECT_EQ(state::systemPath("/Library/Input Methods"), home() + "/root/Library/Input Methods");
  EXPECT_EQ(state::systemPath("/"), home() + "/root");
  EXPECT_EQ(modeOf(state::directory()), 0700u);
  EXPECT_EQ(modeOf(state::directory() + "/system.json"), 0600u);
  EXPECT_EQ(state::areas(), std::vector<std::string>{"system"});

  state::unsetValue("system", "osMajorVersion");
  EXPECT_EQ(state::osMajorVersion(), 15);
}

TEST(State, KeysAreCheckedAndBadStoredValuesReadAsDefaults) {
  EXPECT_THROW(state::setValue("system", "osMajorVersion", "27"), std::invalid_argument);
  EXPECT_THROW(state::setValue("system", "osMajorVersion", 27.5), std::invalid_argument);
  // An int holds the major version; a larger number is refused, never cut down to "27".
  for (long long big : {2147483648LL, 4294967323LL, -2147483649LL, 9223372036854775807LL}) {
    SCOPED_TRACE(big);
    EXPECT_THROW(state::setValue("system", "osMajorVersion", big), std::invalid_argument);
    state::write("system", {{"osMajorVersion", big}});
    EXPECT_EQ(state::osMajorVersion(), 15);
    EXPECT_EQ(state::value("system", "osMajorVersion"), 15);
  }
  state::write("system", nivola::json::parse("{\"osMajorVersion\":18446744073709551615}").value());
  EXPECT_EQ(state::osMajorVersion(), 15);
  state::setValue("system", "osMajorVersion", 2147483647);
  EXPECT_EQ(state::osMajorVersion(), 2147483647);
  EXPECT_THROW(state::setValue("system", "nope", 1), std::invalid_argument);
  EXPECT_THROW(state::read("../escape"), std::invalid_argument);
  EXPECT_THROW(state::write("system", nivola::json::Value::array()), std::invalid_argument);
  // Written by hand with the wrong types: the defaults hold.
  state::write("system", {{"osMajorVersion", "x"}, {"secureInput", 1}, {"root", "relative"}});
  EXPECT_EQ(state::osMajorVersion(), 15);
  EXPECT_FALSE(state::secureInputEnabled());
  EXPECT_EQ(state::systemRoot(), "/");
  // A damaged file reads as an empty area and is replaced by the next change.
  platform::files::writeFileAtomic(state::directory() + "/system.json", "{not json");
  EXPECT_EQ(state::read("system"), nivola::json::Value::object());
  state::setValue("system", "secureInput", true);
  EXPECT_TRUE(state::secureInputEnabled());
}

TEST(State, AnUpdateNeverWipesAnAreaItCannotRead) {
  // Larger than the state files' cap: reads as empty, so writing back would lose it all.
  std::string big = "{\"keep\":\"" + std::string(16 * 1024 * 1024, 'x') + "\"}";
  state::ensureDirectory();
  std::string file = state::directory() + "/big.json";
  platform::files::writeFileAtomic(file, big);
  EXPECT_THROW(state::update("big", [](nivola::json::Value& v) { v["added"] = 1; }), platform::files::FileError);
  EXPECT_EQ(platform::files::itemAttributes(file, false).size, big.size());
  state::remove("big");
}

// A file at an area's path that is not a private regular file of ours (planted by someone else,
// or made by hand) is never replaced, written through or removed; it reads as an empty area.
TEST(State, ForeignAreaFilesAreLeftAlone) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& file, const std::string& elsewhere);
    bool needsRoot = false;  // to give the file away
  };
  const std::string kept = "{\"keep\":\"me\",\"osMajorVersion\":27}";
  const Case cases[] = {
      {"readable by others", [](const std::string& file, const std::string&) { ::chmod(file.c_str(), 0644); }},
      {"writable by the group", [](const std::string& file, const std::string&) { ::chmod(file.c_str(), 0620); }},
      {"a link to a private file",
       [](const std::string& file, const std::string& elsewhere) {
         ::rename(file.c_str(), elsewhere.c_str());
         ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
       }},
      {"another user's",
       [](const std::string& file, const std::string&) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, true},
      {"a folder",
       [](const std::string& file, const std::string&) {
         ::unlink(file.c_str());
         ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
       }},
  };
  state::ensureDirectory();
  const std::string file = state::directory() + "/system.json";
  const std::string elsewhere = home() + "/elsewhere.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    platform::files::writeFileAtomic(file, kept);
    c.plant(file, elsewhere);
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);

    EXPECT_EQ(state::read("system"), nivola::json::Value::object());
    EXPECT_EQ(state::osMajorVersion(), 15);
    EXPECT_THROW(state::update("system", [](nivola::json::Value& v) { v = {{"b", 2}}; }), platform::files::FileError);
    EXPECT_THROW(state::write("system", {{"b", 2}}), platform::files::FileError);
    EXPECT_THROW(state::setValue("system", "osMajorVersion", 30), platform::files::FileError);
    EXPECT_THROW(state::unsetValue("system", "keep"), platform::files::FileError);
    EXPECT_THROW(state::remove("system"), platform::files::FileError);

    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(after.st_mode) || S_ISLNK(after.st_mode)) {
      EXPECT_EQ(platform::files::readFile(file), kept);
    }

    fs::remove(file);
    fs::remove(elsewhere);
    // Once it is gone the area works again.
    state::setValue("system", "osMajorVersion", 30);
    EXPECT_EQ(state::osMajorVersion(), 30);
    state::remove("system");
  }
}

TEST(State, XdgStateHomeMovesTheFolder) {
  setenv("XDG_STATE_HOME", (home() + "/xdg").c_str(), 1);
  EXPECT_EQ(state::directory(), home() + "/xdg/nivola-platform");
  state::update("registry", [](nivola::json::Value& v) { v["sources"] = {"a"}; });
  EXPECT_TRUE(platform::files::itemExists(home() + "/xdg/nivola-platform/registry.json", false));
  unsetenv("XDG_STATE_HOME");
  EXPECT_TRUE(state::read("registry").empty());
}

TEST(State, ConcurrentUpdatesFromSeveralProcessesAreNotLost) {
  constexpr int kChildren = 4, kEach = 40;
  state::ensureDirectory();
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        state::update("counter", [](nivola::json::Value& v) { v["n"] = v.value("n", 0) + 1; });
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(state::read("counter").value("n", 0), kChildren * kEach);
  state::remove("counter");
  EXPECT_TRUE(state::read("counter").empty());
}

TEST(PlatformSim, ReadsAndWritesTheSameState) {
  EXPECT_EQ(sim({"path"}).out, state::directory() + "\n");
  EXPECT_EQ(sim({"set", "system", "osMajorVersion", "27"}).code, 0);
  EXPECT_EQ(sim({"set", "system", "root", home() + "/sysroot"}).code, 0);
  EXPECT_EQ(state::osMajorVersion(), 27);
  EXPECT_EQ(state::systemRoot(), home() + "/sysroot");
  EXPECT_EQ(sim({"system-path", "/Library/Input Methods"}).out, home() + "/sysroot/Library/Input Methods\n");

  state::setValue("system", "secureInput", true);
  EXPECT_EQ(sim({"get", "system", "secureInput"}).out, "true\n");
  EXPECT_EQ(sim({"get", "system", "osMajorVersion"}).out, "27\n");
  EXPECT_EQ(sim({"write", "registry", "{\"sources\":[]}"}).code, 0);
  EXPECT_EQ(state::read("registry"), (nivola::json::Value{{"sources", nivola::json::Value::array()}}));
  EXPECT_EQ(sim({"areas"}).out, "registry\nsystem\n");

  // Refusals: wrong type, unknown key, not an object, usage.
  EXPECT_EQ(sim({"set", "system", "osMajorVersion", "abc"}).code, 1);
  EXPECT_EQ(sim({"set", "system", "osMajorVersion", "4294967323"}).code, 1);
  EXPECT_EQ(sim({"set", "system", "nope", "1"}).code, 1);
  EXPECT_EQ(sim({"write", "registry", "[1]"}).code, 1);
  EXPECT_EQ(sim({"frobnicate"}).code, 2);
  EXPECT_EQ(sim({}).code, 2);
  EXPECT_EQ(state::osMajorVersion(), 27);

  // A file whose name is no area's is not listed, and does not stop a reset of the others.
  for (const char* stray : {"Notes.json", "registry.bak.json"})
    platform::files::writeFileAtomic(state::directory() + "/" + stray, "{}");
  EXPECT_EQ(sim({"areas"}).out, "registry\nsystem\n");
  EXPECT_EQ(sim({"reset"}).code, 0);
  EXPECT_TRUE(state::areas().empty());
  EXPECT_EQ(state::osMajorVersion(), 15);
}

// Reads made while the folder does not exist yet (or only part of the way to it does) keep
// answering defaults, and the first read after another process makes it sees what it wrote.
TEST(State, AFolderMadeByAnotherProcessAfterReadsWithoutItIsSeen) {
  for (const char* made : {"", "/.local", "/.local/state"}) {
    SCOPED_TRACE(std::string("made beforehand: ") + made);
    std::filesystem::remove_all(home() + "/.local");
    if (*made) std::filesystem::create_directories(home() + made);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(state::secureInputEnabled());
    EXPECT_EQ(sim({"set", "system", "secureInput", "true"}).code, 0);
    EXPECT_TRUE(state::secureInputEnabled());
    EXPECT_EQ(sim({"set", "system", "secureInput", "false"}).code, 0);
    EXPECT_FALSE(state::secureInputEnabled());
  }
  // The missing step made as a link to a folder that holds state, then taken away.
  if (std::getenv("XDG_STATE_HOME")) GTEST_SKIP() << "the state folder is not under the home";
  std::filesystem::remove_all(home() + "/.local");
  std::filesystem::remove_all(home() + "/elsewhere");
  std::filesystem::create_directories(home() + "/elsewhere/state/nivola-platform");
  fs::permissions(home() + "/elsewhere/state/nivola-platform", fs::perms::owner_all);
  nivola::testing::writeFile(home() + "/elsewhere/state/nivola-platform/system.json", "{\"secureInput\":true}", 0600);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(state::secureInputEnabled());
  fs::create_directory_symlink(home() + "/elsewhere", home() + "/.local");
  EXPECT_TRUE(state::secureInputEnabled());
  fs::remove(home() + "/.local");
  EXPECT_FALSE(state::secureInputEnabled());
  std::filesystem::remove_all(home() + "/elsewhere");
}

TEST(State, AReadAgainSeesEveryChangeOfTheFileWhateverMadeIt) {
  const std::string file = state::directory() + "/cached.json";
  EXPECT_EQ(state::read("cached"), nivola::json::Value::object());  // never written
  state::write("cached", {{"n", 1}});
  EXPECT_EQ(state::read("cached"), (nivola::json::Value{{"n", 1}}));
  EXPECT_EQ(state::read("cached"), (nivola::json::Value{{"n", 1}}));
  // Replaced by another writer with content of the same length.
  platform::files::writeFileAtomic(file, "{\"n\":2}", {.mode = 0600});
  EXPECT_EQ(state::read("cached"), (nivola::json::Value{{"n", 2}}));
  // Rewritten in place, same length, same inode.
  {
    std::FILE* f = std::fopen(file.c_str(), "r+");
    ASSERT_TRUE(f);
    std::fputs("{\"n\":3}", f);
    std::fclose(f);
  }
  EXPECT_EQ(state::read("cached"), (nivola::json::Value{{"n", 3}}));
  // No longer counting, then counting again.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(state::read("cached"), nivola::json::Value::object());
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(state::read("cached"), (nivola::json::Value{{"n", 3}}));
  state::remove("cached");
  EXPECT_EQ(state::read("cached"), nivola::json::Value::object());
}

namespace {

// Rewrites the file in place with content of the same length, after a read that left `before`
// (of the same length again) in the cache, until the rewrite keeps every time the file had: two
// changes within one tick of the clock the file system stamps with. False when no try did (a
// file system with fine times).
bool rewriteWithinOneTick(const std::string& path, const std::string& before, const std::string& after) {
  return nivola::testing::rewriteWithinOneTick(path, before, after,
                                               [&] { EXPECT_EQ(state::read("watched"), nivola::json::parse(before)); });
}

// Reads of an area that did not change open nothing once its file's times are two seconds old;
// every change, by whoever and however made, is seen by the very next read. The state folder lies
// below `home` (the HOME of the test). Counts in `withinOneTick` the rows that made two changes
// within one tick of the file system's clock.
void checkTheChangeTable(const std::string& home, int& withinOneTick) {
  const std::string file = state::ensureDirectory() + "/watched.json";
  const std::string linked = home + "/watched-link.json";
  auto rewrite = [](const std::string& path, const char* content) {
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_TRUE(f);
    std::fputs(content, f);
    std::fclose(f);
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    nivola::json::Value expected;
  };
  const Change changes[] = {
      {"another process",
       [] {
         ASSERT_EQ(sim({"write", "watched", "{\"n\":1}"}).code, 0);
       },
       {{"n", 1}}},
      {"replaced by hand, same length",
       [&] { platform::files::writeFileAtomic(file, "{\"n\":2}", {.mode = 0600}); },
       {{"n", 2}}},
      {"rewritten in place", [&] { rewrite(file, "{\"n\":3}"); }, {{"n", 3}}},
      // Identity, size and times all as they were: only the event tells.
      {"rewritten in place within one tick",
       [&] { withinOneTick += rewriteWithinOneTick(file, "{\"n\":0}", "{\"n\":4}"); },
       {{"n", 4}}},
      // No event for the writes, only for letting the file go.
      {"written through a shared mapping",
       [&] {
         const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         void* mapped = ::mmap(nullptr, 7, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(mapped, MAP_FAILED);
         std::memcpy(mapped, "{\"n\":3}", 7);
         ::munmap(mapped, 7);
         ::close(fd);
       },
       {{"n", 3}}},
      {"given a second link outside the folder",
       [&] {
         ASSERT_EQ(::link(file.c_str(), linked.c_str()), 0);
         rewrite(file, "{\"n\":4}");
       },
       {{"n", 4}}},
      // Out of the watch's sight: a file with two links is looked at on every read.
      {"rewritten through the other link", [&] { rewrite(linked, "{\"n\":5}"); }, {{"n", 5}}},
      // Its identity as it was, and no event: only the times' age tells. A new file, first read
      // with its second link in place, so that no watch of its inode (as the earlier rows left on
      // the file before) reports the rewrites.
      {"rewritten through the other link within one tick",
       [&] {
         const std::string other = home + "/watched-fresh.json";
         const std::string staged = state::directory() + "/watched-staged";
         nivola::testing::writeFile(other, "{\"n\":0}", 0600);
         ASSERT_EQ(::link(other.c_str(), staged.c_str()), 0);
         ASSERT_EQ(::rename(staged.c_str(), file.c_str()), 0);
         withinOneTick += rewriteWithinOneTick(other, "{\"n\":0}", "{\"n\":5}");
       },
       {{"n", 5}}},
      {"no longer counting", [&] { ASSERT_EQ(::chmod(file.c_str(), 0644), 0); }, nivola::json::Value::object()},
      {"counting again", [&] { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); }, {{"n", 5}}},
      {"removed by another process", [] { ASSERT_EQ(sim({"reset"}).code, 0); }, nivola::json::Value::object()},
      {"written through the state",
       [] {
         state::write("watched", {{"n", 6}});
       },
       {{"n", 6}}},
      // A link made after the read tells only the file's inode, not the folder.
      {"linked outside the folder and rewritten through the link",
       [&] {
         const std::string other = home + "/watched-link-2.json";
         ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
         rewrite(other, "{\"n\":7}");
       },
       {{"n", 7}}},
      {"written through the state again",
       [] {
         state::write("watched", {{"n", 8}});
       },
       {{"n", 8}}},
      {"linked inside the folder and rewritten through the link",
       [&] {
         const std::string other = state::directory() + "/alias.json";
         ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
         rewrite(other, "{\"n\":9}");
       },
       {{"n", 9}}},
      {"written through the state once more",
       [] {
         state::write("watched", {{"n", 1}});
       },
       {{"n", 1}}},
      // The folder's own inode never moves when a folder above is swapped for another.
      {"a folder above renamed and replaced by a changed copy",
       [&] {
         const fs::path local = fs::path(home) / ".local";
         if (std::getenv("XDG_STATE_HOME")) GTEST_SKIP() << "the state folder is not under the home";
         fs::rename(local, fs::path(home) / ".local-old");
         fs::create_directories(fs::path(file).parent_path());
         fs::permissions(fs::path(file).parent_path(), fs::perms::owner_all);
         platform::files::writeFileAtomic(file, "{\"n\":3}", {.mode = 0600});
       },
       {{"n", 3}}},
  };
  EXPECT_EQ(state::read("watched"), nivola::json::Value::object());  // never written
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // The real clock while the change is made and first read: its times are young.
    platform::testing::resetClock();
    c.make();
    EXPECT_EQ(state::read("watched"), c.expected);
    // Once they are two seconds old, a read settles what the file holds, and reads open nothing.
    platform::testing::setWallClockMillis(platform::clock::wallClockMillis() + 3000);
    EXPECT_EQ(state::read("watched"), c.expected);
    const auto opens = platform::testing::stateFileOpens();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(state::read("watched"), c.expected);
    EXPECT_EQ(platform::testing::stateFileOpens(), opens);
  }
  platform::testing::resetClock();
  // The counter counts: a change through the state opens its lock and a new copy, the read after
  // it the file.
  const auto opens = platform::testing::stateFileOpens();
  state::setValue("system", "secureInput", true);
  EXPECT_TRUE(state::secureInputEnabled());
  EXPECT_GE(platform::testing::stateFileOpens(), opens + 3);
}

}  // namespace

TEST(State, AnUnchangedAreaIsAnsweredWithoutOpeningItsFile) {
  int withinOneTick = 0;
  checkTheChangeTable(home(), withinOneTick);
}

// The same on a file system whose times come from the kernel's coarse clock (as Debian's kernel
// stamps most file systems, and some in whole seconds): a change soon after the last read can
// leave identity, size and times as they were.
TEST(State, AnUnchangedAreaIsAnsweredWithoutOpeningItsFileOnCoarseTimes) {
  const nivola::testing::RamFolder ram;
  if (!ram.mounted()) GTEST_SKIP() << "mounting a ramfs takes root";
  const std::string ramHome = (ram.path() / "home").string();
  ASSERT_EQ(::mkdir(ramHome.c_str(), 0700), 0);
  ::setenv("HOME", ramHome.c_str(), 1);
  int withinOneTick = 0;
  checkTheChangeTable(ramHome, withinOneTick);
  ::setenv("HOME", home().c_str(), 1);
  // Rows that made their two changes within one tick are the ones only this file system shows.
  if (withinOneTick == 0) GTEST_SKIP() << "this kernel stamps ramfs files finely";
}

// Inside a read scope the watch is polled once for every read of every area; changes this
// process makes are still seen at once, and whatever others changed is seen by the first read
// after the scope, or by the next scope.
TEST(State, AReadScopePollsTheWatchOnceAndTheNextReadSeesOthersChanges) {
  const std::string file = state::ensureDirectory() + "/scoped.json";
  state::write("scoped", {{"n", 1}});
  state::setValue("system", "osMajorVersion", 26);
  ASSERT_EQ(state::read("scoped"), (nivola::json::Value{{"n", 1}}));
  // Outside a scope every read polls.
  auto polls = platform::testing::stateWatchPolls();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state::read("scoped"), (nivola::json::Value{{"n", 1}}));
    EXPECT_EQ(state::osMajorVersion(), 26);
  }
  EXPECT_EQ(platform::testing::stateWatchPolls(), polls + 6);

  struct Change {
    const char* what;
    std::function<void()> make;
    nivola::json::Value expected;
  };
  const Change others[] = {
      {"another process",
       [] {
         ASSERT_EQ(sim({"write", "scoped", "{\"n\":2}"}).code, 0);
       },
       {{"n", 2}}},
      {"replaced by hand", [&] { platform::files::writeFileAtomic(file, "{\"n\":3}", {.mode = 0600}); }, {{"n", 3}}},
      {"removed by another process", [] { ASSERT_EQ(sim({"reset"}).code, 0); }, nivola::json::Value::object()},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.what);
    c.make();
    polls = platform::testing::stateWatchPolls();
    platform::testing::withStateReadScope([&] {
      // Made before the scope opened: seen by its first read.
      EXPECT_EQ(state::read("scoped"), c.expected);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(state::read("scoped"), c.expected);
        state::osMajorVersion();
      }
      // Nested scopes join the outer one, the product code's scope among them.
      platform::testing::withStateReadScope([&] { EXPECT_EQ(state::read("scoped"), c.expected); });
      {
        const platform::SystemReadScope system;
        EXPECT_EQ(state::read("scoped"), c.expected);
      }
    });
    EXPECT_EQ(platform::testing::stateWatchPolls(), polls + 1);
  }

  // This process's own changes, through the state, are seen inside the scope at once.
  platform::testing::withStateReadScope([&] {
    EXPECT_EQ(state::read("scoped"), nivola::json::Value::object());
    state::write("scoped", {{"n", 4}});
    EXPECT_EQ(state::read("scoped"), (nivola::json::Value{{"n", 4}}));
    state::setValue("system", "osMajorVersion", 27);
    EXPECT_EQ(state::osMajorVersion(), 27);
    state::remove("scoped");
    EXPECT_EQ(state::read("scoped"), nivola::json::Value::object());
  });

  // The product code's scope on its own polls once, and a change made between two of them is seen
  // by the second.
  for (int n : {7, 8}) {
    ASSERT_EQ(sim({"write", "scoped", "{\"n\":" + std::to_string(n) + "}"}).code, 0);
    polls = platform::testing::stateWatchPolls();
    {
      const platform::SystemReadScope system;
      EXPECT_EQ(state::read("scoped"), (nivola::json::Value{{"n", n}}));
      EXPECT_EQ(state::read("scoped"), (nivola::json::Value{{"n", n}}));
      state::osMajorVersion();
    }
    EXPECT_EQ(platform::testing::stateWatchPolls(), polls + 1);
  }

  // A change by another process while a scope is open is seen by the first read after it.
  state::write("scoped", {{"n", 5}});
  platform::testing::withStateReadScope([&] {
    EXPECT_EQ(state::read("scoped"), (nivola::json::Value{{"n", 5}}));
    platform::files::writeFileAtomic(file, "{\"n\":6}", {.mode = 0600});
  });
  EXPECT_EQ(state::read("scoped"), (nivola::json::Value{{"n", 6}}));
}

// The change count moves with every change of the state, by whoever made it, and stays while
// nothing changes. An area whose file has another link is read from the file every time: no count.
// In a callback of the main run loop the count as of its wait takes no look of its own.
TEST(State, TheChangeCountMovesWithEveryChangeAndOnlyThen) {
  const std::string file = state::ensureDirectory() + "/counted.json";
  state::write("counted", {{"n", 1}});
  ASSERT_EQ(state::read("counted"), (nivola::json::Value{{"n", 1}}));
  const auto count = platform::SystemReadScope::changeCount();
  ASSERT_TRUE(count);
  EXPECT_EQ(platform::SystemReadScope::changeCount(), count) << "nothing changed";
  EXPECT_EQ(state::read("counted"), (nivola::json::Value{{"n", 1}}));
  EXPECT_EQ(platform::SystemReadScope::changeCount(), count) << "a read is no change";

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"this process", [] { state::setValue("system", "secureInput", true); }},
      {"another process",
       [] {
         ASSERT_EQ(sim({"write", "counted", "{\"n\":2}"}).code, 0);
       }},
      {"replaced by hand", [&] { platform::files::writeFileAtomic(file, "{\"n\":3}", {.mode = 0600}); }},
      {"another area's file made by hand",
       [] { platform::files::writeFileAtomic(state::directory() + "/other.json", "{}", {.mode = 0600}); }},
  };
  auto last = count;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto now = platform::SystemReadScope::changeCount();
    ASSERT_TRUE(now);
    EXPECT_NE(now, last);
    EXPECT_EQ(platform::SystemReadScope::changeCount(), now);
    last = now;
  }

  // Inside a turn of the main loop: the count as of the wait, with no poll of its own.
  auto& loop = platform::runloop::RunLoop::main();
  std::optional<std::uint64_t> asOfWait;
  std::uint64_t polls = 0;
  bool done = false;
  loop.post([&] {
    const auto before = platform::testing::stateWatchPolls();
    const platform::SystemReadScope scope;
    asOfWait = platform::SystemReadScope::changeCountAsOfWait();
    EXPECT_EQ(state::read("counted"), (nivola::json::Value{{"n", 3}}));
    polls = platform::testing::stateWatchPolls() - before;
    done = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return done; }, 10));
  EXPECT_EQ(asOfWait, last);
  EXPECT_EQ(polls, 0u) << "the loop took the news at its wait";
  // Another process's change reaches the loop's next wait.
  ASSERT_EQ(sim({"write", "counted", "{\"n\":4}"}).code, 0);
  done = false;
  loop.post([&] {
    asOfWait = platform::SystemReadScope::changeCountAsOfWait();
    done = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return done; }, 10));
  EXPECT_NE(asOfWait, last);

  const std::string linked = home() + "/counted-link.json";
  ::unlink(linked.c_str());
  ASSERT_EQ(::link(file.c_str(), linked.c_str()), 0);
  state::read("counted");
  EXPECT_FALSE(platform::SystemReadScope::changeCount()) << "a change through the other link would go unseen";
  ::unlink(linked.c_str());
  state::remove("counted");
  state::read("counted");
  EXPECT_TRUE(platform::SystemReadScope::changeCount());
  state::setValue("system", "secureInput", false);
  ::unlink((state::directory() + "/other.json").c_str());
}

// A forked child shares the parent's descriptors: what it reads must not hide from the parent a
// change it saw first.
TEST(State, AForkedChildDoesNotTakeTheParentsNewsOfAChange) {
  state::write("forked", {{"n", 1}});
  ASSERT_EQ(state::read("forked"), (nivola::json::Value{{"n", 1}}));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform::files::writeFileAtomic(state::directory() + "/forked.json", "{\"n\":2}", {.mode = 0600});
    const bool seen = state::read("forked") == nivola::json::Value{{"n", 2}};
    _exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(state::read("forked"), (nivola::json::Value{{"n", 2}}));
}

// A test that moves HOME gets a fresh machine: nothing cached for the old folder answers.
TEST(State, AnotherFolderIsAnotherMachine) {
  state::setValue("system", "osMajorVersion", 27);
  EXPECT_EQ(state::osMajorVersion(), 27);
  const std::string saved = home();
  const std::string other = home() + "/other-home";
  fs::create_directories(other);
  setenv("HOME", other.c_str(), 1);
  EXPECT_EQ(state::osMajorVersion(), 15);
  state::setValue("system", "osMajorVersion", 26);
  EXPECT_EQ(state::osMajorVersion(), 26);
  setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(state::osMajorVersion(), 27);
}

// The framework-shaped calls product code makes read the simulated machine's system area.
TEST(State, TheFrameworkCallsAnswerFromTheSystemArea) {
  EXPECT_FALSE(platform::events::isSecureEventInputEnabled());
  EXPECT_EQ(platform::process::operatingSystemVersion().majorVersion, 15);
  EXPECT_EQ(platform::files::fixedSystemPath("/Library/Input Methods"), "/Library/Input Methods");
  ASSERT_EQ(sim({"set", "system", "secureInput", "true"}).code, 0);
  ASSERT_EQ(sim({"set", "system", "osMajorVersion", "27"}).code, 0);
  ASSERT_EQ(sim({"set", "system", "root", home() + "/sysroot"}).code, 0);
  EXPECT_TRUE(platform::events::isSecureEventInputEnabled());
  const auto version = platform::process::operatingSystemVersion();
  EXPECT_EQ(version.majorVersion, 27);
  EXPECT_EQ(version.minorVersion, 0);
  EXPECT_EQ(version.patchVersion, 0);
  EXPECT_EQ(platform::files::fixedSystemPath("/Library//Input Methods/"), home() + "/sysroot/Library/Input Methods");
  EXPECT_EQ(platform::files::fixedSystemPath("relative/x"), "relative/x");
}
