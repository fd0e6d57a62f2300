#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/testing.h"
#include "scene_files/scene_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace scene = orvane::scene;
using nivola::json::Value;

namespace {

class SceneStateWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(scene::sharedDirectory());
    fs::create_directories(scene::sharedDirectory());
  }
  void TearDown() override { platform::testing::setAtomicWriteHook(nullptr); }

  const std::string path = scene::sceneStatePath();
};

Value sessionMetadata(double time, std::uint64_t pulse) {
  return {{"visible", true},
          {"time", time},
          {"status", 137},
          {"pulse", pulse},
          {"group", 0},
          {"zone", 1},
          {"context", 42},
          {"commitCount", 0},
          {"processIdentifier", 7},
          {"desktopAllowed", true},
          {"statusOwnerProtocol", 2},
          {"keyBubbleProtocol", 3}};
}

Value fileContent(const std::string& path) {
  auto parsed = nivola::json::parse(nivola::testing::readFile(path));
  return parsed ? *parsed : Value();
}

std::vector<std::string> folderNames(const std::string& folder) { return platform::files::directoryContents(folder); }

}  // namespace

// The timer fires every 0.1 s, and the uptimes it reads do not add up to exact tenths.
TEST_F(SceneStateWriter, UnchangedMetadataIsWrittenEveryFifthTick) {
  scene::SceneStateWriter writer(path);
  double uptime = 1234.56;
  double time = 1765000000000.0;
  std::vector<int> written;
  for (int tick = 0; tick <= 30; ++tick, uptime += 0.1, time += 100) {
    if (writer.tick(sessionMetadata(time, 5), uptime)) written.push_back(tick);
  }
  EXPECT_EQ(written, (std::vector<int>{0, 5, 10, 15, 20, 25, 30}));
  // The last write carries the time of its tick.
  EXPECT_EQ(fileContent(path), sessionMetadata(time - 100, 5));
}

TEST_F(SceneStateWriter, AChangedCounterIsWrittenOnItsTick) {
  scene::SceneStateWriter writer(path);
  double uptime = 50.0;
  std::vector<int> written;
  for (int tick = 0; tick <= 12; ++tick, uptime += 0.1) {
    std::uint64_t pulse = tick < 2 ? 1 : tick < 3 ? 2 : 3;  // changes on ticks 2 and 3
    if (writer.tick(sessionMetadata(1000.0 + tick, pulse), uptime)) written.push_back(tick);
    if (tick == 2) {
      EXPECT_EQ(fileContent(path)["pulse"], 2);
    }
  }
  EXPECT_EQ(written, (std::vector<int>{0, 2, 3, 8}));
}

TEST_F(SceneStateWriter, RefreshesAtHalfASecondNotBefore) {
  scene::SceneStateWriter writer(path);
  EXPECT_TRUE(writer.tick(sessionMetadata(1, 0), 10.0));
  EXPECT_FALSE(writer.tick(sessionMetadata(2, 0), 10.4999));
  EXPECT_TRUE(writer.tick(sessionMetadata(3, 0), 10.5));
  EXPECT_FALSE(writer.tick(sessionMetadata(4, 0), 10.9));
  // Right after boot the uptime is below the refresh period: the first tick still writes.
  scene::SceneStateWriter fresh(path);
  EXPECT_TRUE(fresh.tick(sessionMetadata(5, 0), 0.05));
  EXPECT_FALSE(fresh.tick(sessionMetadata(6, 0), 0.15));
}

TEST_F(SceneStateWriter, WritesCompactJsonOfTheWholeMetadata) {
  scene::SceneStateWriter writer(path);
  Value metadata = sessionMetadata(1765000000000.5, 3);
  metadata["statusOwner"] = "0F6C1E1A-3D2B-4E5F-8A9B-0C1D2E3F4A5B";
  metadata["keyBubbleShown"] = {{"context", 42}, {"pulse", 3}, {"group", 0}};
  ASSERT_TRUE(writer.tick(metadata, 1.0));
  const std::string text = nivola::testing::readFile(path);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  EXPECT_EQ(fileContent(path), metadata);
}

TEST_F(SceneStateWriter, TheFileIsPrivateFromItsFirstByte) {
  static mode_t tempMode = 0;
  static std::string tempFolder;
  platform::testing::setAtomicWriteHook([](const std::string& temp) {
    struct stat st {};
    tempMode = ::lstat(temp.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
    tempFolder = platform::files::parentPath(temp);
  });
  const mode_t old = ::umask(0);
  scene::SceneStateWriter writer(path);
  bool wrote = writer.tick(sessionMetadata(1, 0), 1.0);
  ::umask(old);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(tempMode, 0600u);
  EXPECT_EQ(tempFolder, scene::sharedDirectory());
  EXPECT_EQ(nivola::testing::fileMode(path), 0600u);
  EXPECT_EQ(folderNames(scene::sharedDirectory()), std::vector<std::string>{"scene-state.json"});
}

TEST_F(SceneStateWriter, WhatWasAtThePathIsReplacedNotWrittenThrough) {
  // A readable file left by someone else.
  nivola::testing::writeFile(path, "old content", 0644);
  scene::SceneStateWriter writer(path);
  ASSERT_TRUE(writer.tick(sessionMetadata(1, 0), 1.0));
  EXPECT_EQ(nivola::testing::fileMode(path), 0600u);
  EXPECT_EQ(fileContent(path), sessionMetadata(1, 0));

  // A link to another file: the link goes, its target stays as it was.
  const fs::path victim = nivola::testing::testHome() / "victim.txt";
  nivola::testing::writeFile(victim, "keep me", 0644);
  fs::remove(path);
  fs::create_symlink(victim, path);
  scene::SceneStateWriter second(path);
  ASSERT_TRUE(second.tick(sessionMetadata(2, 0), 1.0));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(nivola::testing::fileMode(path), 0600u);
  EXPECT_EQ(nivola::testing::readFile(victim), "keep me");
  EXPECT_EQ(nivola::testing::fileMode(victim), 0644u);
}

TEST_F(SceneStateWriter, AFailedWriteIsTriedAgainOnTheNextTick) {
  // A folder in the way: the rename fails and nothing is remembered.
  fs::create_directory(path);
  scene::SceneStateWriter writer(path);
  EXPECT_FALSE(writer.tick(sessionMetadata(1, 0), 1.0));
  EXPECT_FALSE(writer.tick(sessionMetadata(2, 0), 1.1));
  EXPECT_EQ(folderNames(scene::sharedDirectory()), std::vector<std::string>{"scene-state.json"});
  fs::remove(path);
  // Same metadata, 0.1 s later: written because the last attempt failed.
  EXPECT_TRUE(writer.tick(sessionMetadata(3, 0), 1.2));
  EXPECT_EQ(fileContent(path), sessionMetadata(3, 0));
  EXPECT_FALSE(writer.tick(sessionMetadata(4, 0), 1.3));

  // The shared folder gone, then back.
  fs::remove_all(scene::sharedDirectory());
  scene::SceneStateWriter other(path);
  EXPECT_FALSE(other.tick(sessionMetadata(5, 0), 2.0));
  fs::create_directories(scene::sharedDirectory());
  EXPECT_TRUE(other.tick(sessionMetadata(6, 0), 2.1));
}

TEST_F(SceneStateWriter, TextThatIsNotUtf8IsNotWritten) {
  scene::SceneStateWriter writer(path);
  Value bad = sessionMetadata(1, 0);
  bad["statusOwner"] = "\xff";
  EXPECT_FALSE(writer.tick(bad, 1.0));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(writer.tick(sessionMetadata(2, 0), 1.1));
}

// Without a session the file holds the default metadata and the keys added to it.
TEST_F(SceneStateWriter, NoSessionStateFile) {
  scene::SceneStateWriter writer(path);
  Value metadata = scene::currentSceneMetadata(true, scene::defaultSceneMetadata(1765000000000.0));
  ASSERT_TRUE(writer.tick(metadata, 1.0));
  Value expected = {{"visible", false},        {"status", 0},
                    {"time", 1765000000000.0}, {"processIdentifier", static_cast<std::int64_t>(::getpid())},
                    {"desktopAllowed", true},  {"statusOwnerProtocol", 2},
                    {"keyBubbleProtocol", 3}};
  EXPECT_EQ(fileContent(path), expected);
}

// A refresh of unchanged metadata puts the new "time" into the text it wrote before: the file must
// still hold exactly what serialising the whole metadata gives, wherever "time" falls among the
// keys and whatever the other values are.
TEST_F(SceneStateWriter, ARefreshWritesTheWholeMetadataAsText) {
  Value withOwner = sessionMetadata(1765000000000.0, 3);
  withOwner["statusOwner"] = "0F6C1E1A-3D2B-4E5F-8A9B-0C1D2E3F4A5B";
  withOwner["keyBubbleVisible"] = true;
  withOwner["keyBubbleShown"] = {{"context", 42}, {"pulse", 3}, {"group", 0}};
  struct Case {
    const char* name;
    Value metadata;
    std::vector<Value> times;  // one per write, the first one included
  };
  const Case cases[] = {
      {"a session's", sessionMetadata(0, 5), {1765000000000.0, 1765000000100.0, 1765000000200.5}},
      {"owner and key bubble", withOwner, {1765000000000.0, 1765000000512.25}},
      {"time first", {{"time", 0}, {"visible", false}}, {1.0, 2.5, -3.0}},
      {"time last", {{"status", 0}, {"processIdentifier", 7}, {"time", 0}}, {1.0, 1e300}},
      {"time alone", {{"time", 0}}, {0.5, 7.0}},
      {"an integral time", {{"status", 0}, {"time", 0}, {"visible", false}}, {1765000000000, 1765000000500}},
      {"a text", {{"status", "\"quoted\" \u4e2d\\"}, {"time", 0}}, {1.0, 2.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene::SceneStateWriter writer(path);
    double uptime = 10;
    for (const Value& time : c.times) {
      Value metadata = c.metadata;
      metadata["time"] = time;
      ASSERT_TRUE(writer.tick(metadata, uptime));
      EXPECT_EQ(nivola::testing::readFile(path), nivola::json::dumpCompact(metadata));
      uptime += scene::SceneStateWriter::kRefreshSeconds;
    }
  }
}

// Without "time" the text is the metadata alone; a "time" that comes later is written with the
// next refresh, and one that goes again is left out of it.
TEST_F(SceneStateWriter, ARefreshFollowsTimeComingAndGoing) {
  scene::SceneStateWriter writer(path);
  const Value bare = {{"status", 0}, {"visible", false}};
  Value timed = bare;
  timed["time"] = 1765000000000.0;
  ASSERT_TRUE(writer.tick(bare, 10.0));
  EXPECT_EQ(nivola::testing::readFile(path), nivola::json::dumpCompact(bare));
  EXPECT_FALSE(writer.tick(timed, 10.1)) << "the same apart from the time";
  ASSERT_TRUE(writer.tick(timed, 10.5));
  EXPECT_EQ(nivola::testing::readFile(path), nivola::json::dumpCompact(timed));
  ASSERT_TRUE(writer.tick(bare, 11.0));
  EXPECT_EQ(nivola::testing::readFile(path), nivola::json::dumpCompact(bare));
}

// A quiet tick's refresh: the last metadata with a new time, written when the period is up and
// byte for byte what a tick of that metadata writes. Never over a write that failed: the file
// would hold what an earlier tick wrote.
TEST_F(SceneStateWriter, ARefreshWritesTheLastMetadataWithTheNewTime) {
  scene::SceneStateWriter writer(path);
  EXPECT_FALSE(writer.current());
  EXPECT_FALSE(writer.refresh(1765000000000.0, 10.0)) << "nothing written yet";
  ASSERT_TRUE(writer.tick(sessionMetadata(1765000000000.0, 3), 10.0));
  EXPECT_TRUE(writer.current());
  EXPECT_FALSE(writer.refresh(1765000000100.0, 10.1)) << "the period is not up";
  ASSERT_TRUE(writer.refresh(1765000000500.0, 10.5));
  EXPECT_EQ(nivola::testing::readFile(path), nivola::json::dumpCompact(sessionMetadata(1765000000500.0, 3)));
  EXPECT_FALSE(writer.tick(sessionMetadata(1765000000600.0, 3), 10.6)) << "the refresh counts as a write";

  // A changed tick whose write fails: no refresh until a tick wrote again.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(writer.tick(sessionMetadata(1765000001000.0, 4), 11.0));
  EXPECT_FALSE(writer.current());
  fs::remove(path);
  EXPECT_FALSE(writer.refresh(1765000001100.0, 11.1));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(writer.tick(sessionMetadata(1765000001200.0, 4), 11.2));
  EXPECT_TRUE(writer.current());
  EXPECT_EQ(fileContent(path), sessionMetadata(1765000001200.0, 4));
}
