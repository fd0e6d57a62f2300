// The settings-file watch: after a look, every change that can alter what the path names must end
// "unchanged"; changes elsewhere in the folder must not; paths it cannot watch are never trusted.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_stamp/file_watch.h"
#include "platform/runloop.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder deeper than the home, so that changes above the file's own folder can be made.
    folder_ = fs::canonical(nivola::testing::testHome()) / "watched" / "inner";
    fs::remove_all(folder_.parent_path());
    fs::create_directories(folder_);
    path_ = (folder_ / "preferences.json").string();
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  // Over the file's first bytes: no event for the write itself, only for letting the file go.
  static void writeThroughMapping(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::memcpy(mapped, text.data(), text.size());
    ::munmap(mapped, text.size());
    ::close(fd);
  }

  fs::path folder_;
  std::string path_;
};

TEST_F(FileWatchTest, ChangesToTheFileEndUnchanged) {
  struct Case {
    const char* name;
    bool fileFirst;  // the file exists when it is looked at
    std::function<void(const fs::path& folder, const std::string& path)> change;
  };
  const Case cases[] = {
      {"rewritten in place", true, [](const fs::path&, const std::string& p) { write(p, "{\"a\":2}"); }},
      {"written through a shared mapping", true,
       [](const fs::path&, const std::string& p) { writeThroughMapping(p, "{\"a\":2}"); }},
      {"replaced by a rename", true,
       [](const fs::path& f, const std::string& p) {
         write(f / "new.json", "{}");
         fs::rename(f / "new.json", p);
       }},
      {"removed", true, [](const fs::path&, const std::string& p) { fs::remove(p); }},
      {"created", false, [](const fs::path&, const std::string& p) { write(p, "{}"); }},
      {"permissions changed", true, [](const fs::path&, const std::string& p) { ::chmod(p.c_str(), 0600); }},
      {"renamed away", true, [](const fs::path& f, const std::string& p) { fs::rename(p, f / "old.json"); }},
      {"the folder removed", true, [](const fs::path& f, const std::string&) { fs::remove_all(f); }},
      {"the folder renamed", true,
       [](const fs::path& f, const std::string&) { fs::rename(f, f.parent_path() / "moved"); }},
      {"a folder above renamed", true,
       [](const fs::path& f, const std::string&) {
         fs::rename(f.parent_path(), f.parent_path().parent_path() / "above-moved");
       }},
      {"linked from another folder", true,
       [](const fs::path& f, const std::string& p) {
         fs::create_hard_link(p, f.parent_path().parent_path() / "elsewhere.json");
       }},
      {"a folder above replaced", true,
       [](const fs::path& f, const std::string& p) {
         fs::rename(f.parent_path(), f.parent_path().parent_path() / "above-moved");
         fs::create_directories(f);
         write(p, "{\"a\":3}");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.parent_path() / "moved");
    fs::remove_all(folder_.parent_path().parent_path() / "above-moved");
    fs::remove(folder_.parent_path().parent_path() / "elsewhere.json");
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (c.fileFirst) write(path_, "{\"a\":1}");
    QKFileWatch watch;
    EXPECT_FALSE(watch.unchanged(path_)) << "never looked at";
    watch.lookingAt(path_);
    EXPECT_TRUE(watch.unchanged(path_));
    EXPECT_TRUE(watch.unchanged(path_)) << "asking again changes nothing";
    c.change(folder_, path_);
    EXPECT_FALSE(watch.unchanged(path_));
    EXPECT_FALSE(watch.unchanged(path_)) << "until it is looked at again";
  }
}

// A name in a folder that is not watched reaches the same file: a write through it changes
// what the path names too.
TEST_F(FileWatchTest, AWriteThroughAnotherNameEndsUnchanged) {
  struct Way {
    const char* name;
    void (*write)(const fs::path&, const std::string&);
  };
  for (const Way way : {Way{"written", write}, Way{"written through a shared mapping", writeThroughMapping}}) {
    SCOPED_TRACE(way.name);
    const fs::path elsewhere = folder_.parent_path().parent_path() / "elsewhere.json";
    fs::remove(elsewhere);
    write(path_, "{\"a\":1}");
    fs::create_hard_link(path_, elsewhere);
    QKFileWatch watch;
    watch.lookingAt(path_);
    ASSERT_TRUE(watch.unchanged(path_));
    way.write(elsewhere, "{\"a\":2}");
    EXPECT_FALSE(watch.unchanged(path_));
    fs::remove(elsewhere);
  }
}

// One scene tick reads the queue of events once, as it begins: its looks answer as of that read,
// and the next batch sees what happened meanwhile.
TEST_F(FileWatchTest, ABatchAnswersAsOfItsFirstLook) {
  const std::string other = (folder_ / "scene-command.json").string();
  write(path_, "{}");
  write(other, "{}");
  QKFileWatch first, second;
  first.lookingAt(path_);
  second.lookingAt(other);
  {
    const QKFileWatch::Batch batch;
    EXPECT_TRUE(first.unchanged(path_));
    write(other, "{\"id\":\"1\"}");
    EXPECT_TRUE(second.unchanged(other)) << "a change after the batch began";
  }
  {
    const QKFileWatch::Batch batch;
    EXPECT_TRUE(first.unchanged(path_));
    EXPECT_FALSE(second.unchanged(other)) << "seen by the next batch";
  }
  EXPECT_TRUE(second.mayHaveChanged(other)) << "so the caller looks again";
  EXPECT_FALSE(second.mayHaveChanged(other)) << "and then trusts that look";
  write(path_, "{\"b\":1}");
  EXPECT_TRUE(first.mayHaveChanged(path_));
  EXPECT_FALSE(first.mayHaveChanged(path_));
}

// What a batch looked at still holds while nothing it watches changed, every watch is still
// there with its folders watched, and no look is due again; the looks of one batch fall due
// together. In a callback of the main run loop the loop's wait stands for the read of the queue.
TEST_F(FileWatchTest, TheLooksOfABatchHoldUntilSomethingTheyWatchChanges) {
  const std::string other = (folder_ / "scene-command.json").string();
  write(path_, "{}");
  struct Case {
    const char* name;
    std::function<void(std::optional<QKFileWatch>& second)> change;
    bool holds;
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, true},
      {"another file of the folder", [this](auto&) { write(folder_ / "scene-state.json", "{}"); }, true},
      {"the file rewritten", [this](auto&) { write(path_, "{\"a\":1}"); }, false},
      {"the other file made", [&](auto&) { write(other, "{}"); }, false},
      {"a watch gone", [](auto& second) { second.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(other);
    QKFileWatch first;
    std::optional<QKFileWatch> second(std::in_place);
    QKFileWatch::Looks looks;
    for (int batches = 0; batches < 2; ++batches) {
      const QKFileWatch::Batch batch;
      first.mayHaveChanged(path_);
      second->mayHaveChanged(other);
      looks = batch.looks();
      // The first batch set the watches up: its looks do not hold until a batch found them standing.
      if (batches == 0) {
        EXPECT_FALSE(QKFileWatch::stillHold(looks));
      }
    }
    EXPECT_EQ(looks.watches.size(), 2u);
    EXPECT_TRUE(QKFileWatch::stillHold(looks));
    c.change(second);
    EXPECT_EQ(QKFileWatch::stillHold(looks), c.holds);
    EXPECT_EQ(first.unchanged(path_), c.holds || std::string(c.name) != "the file rewritten");
  }

  // A path it cannot watch is looked at every time: its looks never hold.
  const fs::path linked = folder_.parent_path() / "linked";
  fs::remove(linked);
  fs::create_directory_symlink(folder_, linked);
  QKFileWatch unwatched;
  QKFileWatch::Looks looks;
  {
    const QKFileWatch::Batch batch;
    unwatched.mayHaveChanged((linked / "preferences.json").string());
    looks = batch.looks();
  }
  EXPECT_FALSE(QKFileWatch::stillHold(looks));

  // Looks of one batch, a second later, are due together.
  QKFileWatch a, b;
  {
    const QKFileWatch::Batch batch;
    a.mayHaveChanged(path_);
    b.mayHaveChanged(other);
    looks = batch.looks();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_FALSE(QKFileWatch::stillHold(looks)) << "a look is due";
  {
    const QKFileWatch::Batch batch;
    EXPECT_TRUE(a.mayHaveChanged(path_));
    EXPECT_TRUE(b.mayHaveChanged(other)) << "due in the same batch";
    looks = batch.looks();
  }
  EXPECT_TRUE(QKFileWatch::stillHold(looks));

  // On the main loop: a change made before its wait is taken by the loop; one made after it is
  // left for its next turn.
  auto& loop = platform::runloop::RunLoop::main();
  std::vector<bool> answers;
  const auto ask = [&](std::function<void()> then = {}) {
    const std::size_t asked = answers.size();
    loop.post([&, then] {
      answers.push_back(QKFileWatch::stillHold(looks));
      if (then) then();
    });
    ASSERT_TRUE(loop.runUntil([&] { return answers.size() > asked; }, 10));
  };
  write(path_, "{\"b\":1}");
  ask();
  EXPECT_FALSE(answers.back()) << "the change before the wait";
  for (int batches = 0; batches < 2; ++batches) {
    const QKFileWatch::Batch batch;
    EXPECT_EQ(a.mayHaveChanged(path_), batches == 0);
    EXPECT_FALSE(b.mayHaveChanged(other));
    looks = batch.looks();
  }
  ask([&] {
    write(path_, "{\"b\":2}");
    answers.push_back(QKFileWatch::stillHold(looks));
  });
  EXPECT_TRUE(answers[answers.size() - 2]);
  EXPECT_TRUE(answers.back()) << "a change after the wait waits for the next turn";
  ask();
  EXPECT_FALSE(answers.back());
}

TEST_F(FileWatchTest, OtherFilesOfTheFolderLeaveItUnchanged) {
  write(path_, "{}");
  QKFileWatch watch;
  watch.lookingAt(path_);
  write(folder_ / "scene-state.json", "{\"visible\":true}");
  fs::create_directories(folder_ / "skins" / "x");
  write(folder_ / "skins" / "x" / "frame.png", "png");
  fs::remove(folder_ / "scene-state.json");
  write(folder_.parent_path() / "beside.json", "{}");
  fs::create_directories(folder_.parent_path() / "beside");
  EXPECT_TRUE(watch.unchanged(path_)) << "other items of the folder and of the folders above say nothing";
  EXPECT_FALSE(watch.unchanged(path_ + ".other")) << "another path was not looked at";
}

TEST_F(FileWatchTest, ALookAfterAChangeIsTrustedAgain) {
  write(path_, "{}");
  QKFileWatch watch;
  watch.lookingAt(path_);
  write(path_, "{\"b\":1}");
  ASSERT_FALSE(watch.unchanged(path_));
  watch.lookingAt(path_);
  EXPECT_TRUE(watch.unchanged(path_));
  watch.forget();
  EXPECT_FALSE(watch.unchanged(path_)) << "a forgotten look";
  // The folder made again after it was removed.
  watch.lookingAt(path_);
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  ASSERT_FALSE(watch.unchanged(path_));
  watch.lookingAt(path_);
  EXPECT_TRUE(watch.unchanged(path_));
  write(path_, "{}");
  EXPECT_FALSE(watch.unchanged(path_));
}

TEST_F(FileWatchTest, WatchesOfOneFolderStayApart) {
  const std::string other = (folder_ / "skin-selection.json").string();
  write(path_, "{}");
  QKFileWatch first, second;
  first.lookingAt(path_);
  {
    QKFileWatch third;
    third.lookingAt(other);
    second.lookingAt(other);
    write(other, "{}");
    EXPECT_TRUE(first.unchanged(path_)) << "a change of the other file";
    EXPECT_FALSE(second.unchanged(other));
    EXPECT_FALSE(third.unchanged(other));
  }
  // The third watch has ended: the folder's watch still serves the others.
  second.lookingAt(other);
  write(path_, "{\"c\":1}");
  EXPECT_FALSE(first.unchanged(path_));
  EXPECT_TRUE(second.unchanged(other));
}

// Another watch naming a folder on this one's way adds its own events to that folder's watch;
// it must not narrow the events this one needs there.
TEST_F(FileWatchTest, AWatchOfTheFolderItselfLeavesTheFileWatchWhole) {
  QKFileWatch file, folder;
  file.lookingAt(path_);
  folder.lookingAt(folder_.string());
  ASSERT_TRUE(folder.unchanged(folder_.string()));
  ASSERT_TRUE(file.unchanged(path_));
  write(folder_.parent_path() / "incoming.json", "{}");
  fs::rename(folder_.parent_path() / "incoming.json", path_);
  EXPECT_FALSE(file.unchanged(path_)) << "the file was moved in";
}

TEST_F(FileWatchTest, PathsItCannotWatchAreNeverTrusted) {
  write(folder_ / "target.json", "{}");
  fs::create_symlink(folder_ / "target.json", folder_ / "link.json");
  fs::create_directories(folder_ / "real");
  fs::create_directory_symlink(folder_ / "real", folder_ / "linked");
  const std::string cases[] = {
      (folder_ / "link.json").string(),                    // the file is a link: its target may change unseen
      (folder_ / "linked" / "preferences.json").string(),  // its folder is reached through a link
      "preferences.json",                                  // relative
      (folder_ / "real" / ".." / "preferences.json").string(),
      "",
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    QKFileWatch watch;
    watch.lookingAt(path);
    EXPECT_FALSE(watch.unchanged(path));
  }
}

}  // namespace
}  // namespace orvane
