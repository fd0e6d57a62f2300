// Engine start-up on the real deployed data: deployment cases, maintenance depth, the
// dictionary check, logging and new sessions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include <rime_api.h>

#include "engine/engine.h"
#include "engine_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace orvane::testing;

const std::string kRevision = "rev-1";

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class EngineStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::is_directory(distDir() / "data" / "build")); }
  fs::path home = nivola::testing::testHome();
  fs::path userRoot = home / "user" / "nested";
};

TEST_F(EngineStartupTest, FreshStartCopiesPrebuiltFilesAndRecordsTheRevision) {
  const fs::path app = makeApplicationRoot(home / "app", kRevision);
  const fs::path source = app / "data" / "build";
  // A subfolder is not copied; the links in the fixture are copied as plain files.
  writeFile(source / "sub" / "inner.bin", "inner");
  seedBuildTime(userRoot);

  Engine engine;
  engine.initialize(app, userRoot);

  EXPECT_NE(engine.api, nullptr);
  EXPECT_TRUE(engine.initialized);
  EXPECT_NE(engine.session, 0u);
  EXPECT_TRUE(fs::is_directory(userRoot / "logs"));
  EXPECT_EQ(fs::status(userRoot).permissions() & fs::perms::all, fs::perms::owner_all);

  std::set<std::string> expected;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (fs::is_symlink(entry.symlink_status())) expected.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(expected.empty());
  for (const std::string& name : expected) {
    const fs::path copied = userRoot / "build" / name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copied))) << name;
    EXPECT_EQ(fs::file_size(copied), fs::file_size(source / name)) << name;
  }
  EXPECT_FALSE(fs::exists(userRoot / "build" / "sub"));
  for (const auto& entry : fs::directory_iterator(userRoot / "build")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "temporary copy left: " << entry.path();
  }

  EXPECT_EQ(readFile(userRoot / "orvane-data-version"), kRevision);
  EXPECT_FALSE(fs::exists(userRoot / "orvane-data-version.tmp"));
  EXPECT_FALSE(fullMaintenanceRan(userRoot)) << "fresh prebuilt data needs only a quick check";
}

TEST_F(EngineStartupTest, SameRevisionCopiesNothingAndKeepsTheRevisionFile) {
  const fs::path app = makeApplicationRoot(home / "app", kRevision);
  writeFile(app / "data" / "build" / "extra.bin", "new");
  ASSERT_TRUE(startInChild([&] { Engine().initialize(app, userRoot); }));
  writeFile(userRoot / "build" / "extra.bin", "old");
  // Only the first word counts, so a trailing newline still matches.
  writeFile(userRoot / "orvane-data-version", kRevision + "\n");
  const ino_t revisionInode = inodeOf(userRoot / "orvane-data-version");
  seedBuildTime(userRoot);

  Engine second;
  second.initialize(app, userRoot);

  EXPECT_EQ(readFile(userRoot / "build" / "extra.bin"), "old");
  EXPECT_EQ(readFile(userRoot / "orvane-data-version"), kRevision + "\n");
  EXPECT_EQ(inodeOf(userRoot / "orvane-data-version"), revisionInode);
  EXPECT_FALSE(fullMaintenanceRan(userRoot));
}

TEST_F(EngineStartupTest, ChangedRevisionRecopiesTablesAndRunsAFullCheck) {
  const fs::path app = makeApplicationRoot(home / "app", kRevision);
  writeFile(app / "data" / "build" / "extra.bin", "new");
  writeFile(app / "data" / "build" / "extra.txt", "packaged");
  writeFile(app / "data" / "build" / "added.txt", "packaged");
  writeFile(app / "data" / "build" / "linked.txt", "packaged");
  ASSERT_TRUE(startInChild([&] { Engine().initialize(app, userRoot); }));
  writeFile(userRoot / "build" / "extra.bin", "old");
  writeFile(userRoot / "build" / "extra.txt", "edited by the user");
  fs::remove(userRoot / "build" / "added.txt");
  // A link to nothing is no existing file.
  fs::remove(userRoot / "build" / "linked.txt");
  fs::create_symlink(userRoot / "gone.txt", userRoot / "build" / "linked.txt");
  writeFile(app / "manifest.json", R"({"dataRevision": "rev-2", "other": [1, 2]})");
  seedBuildTime(userRoot);

  Engine second;
  second.initialize(app, userRoot);

  EXPECT_EQ(readFile(userRoot / "build" / "extra.bin"), "new");
  EXPECT_EQ(readFile(userRoot / "build" / "extra.txt"), "edited by the user");
  EXPECT_EQ(readFile(userRoot / "build" / "added.txt"), "packaged");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(userRoot / "build" / "linked.txt")));
  EXPECT_EQ(readFile(userRoot / "build" / "linked.txt"), "packaged");
  EXPECT_EQ(readFile(userRoot / "orvane-data-version"), "rev-2");
  EXPECT_TRUE(fullMaintenanceRan(userRoot));
}

// Without a usable revision every start is a full check and no revision file is written.
class EngineWithoutRevisionTest : public EngineStartupTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EngineWithoutRevisionTest, EveryStartIsAFullCheck) {
  const fs::path app = makeApplicationRoot(home / "app", std::nullopt);
  if (GetParam()) writeFile(app / "manifest.json", GetParam());
  ASSERT_TRUE(startInChild([&] { Engine().initialize(app, userRoot); }));
  EXPECT_FALSE(fs::exists(userRoot / "orvane-data-version"));
  seedBuildTime(userRoot);

  Engine engine;
  engine.initialize(app, userRoot);
  EXPECT_TRUE(fullMaintenanceRan(userRoot));
  EXPECT_FALSE(fs::exists(userRoot / "orvane-data-version"));
}

std::string manifestCaseName(const ::testing::TestParamInfo<const char*>& info) {
  static const char* const names[] = {"Missing", "NoMember", "NotAString", "NotAnObject", "Comment", "NotJson"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Manifests, EngineWithoutRevisionTest,
                         ::testing::Values(nullptr, R"({"version": 3})", R"({"dataRevision": 5})", R"("dataRevision")",
                                           "{\"dataRevision\": \"x\" // comment\n}", "not json"),
                         manifestCaseName);

TEST_F(EngineStartupTest, UnreadableManifestCountsAsNoRevision) {
  const fs::path app = makeApplicationRoot(home / "app", std::nullopt);
  // Opens, but every read fails.
  fs::create_directory(app / "manifest.json");
  seedBuildTime(userRoot);

  Engine engine;
  engine.initialize(app, userRoot);

  EXPECT_NE(engine.session, 0u);
  EXPECT_TRUE(fullMaintenanceRan(userRoot));
  EXPECT_FALSE(fs::exists(userRoot / "orvane-data-version"));
}

TEST_F(EngineStartupTest, MissingTableFailsStartUpAndLeavesTheRevisionFileAlone) {
  const fs::path app = makeApplicationRoot(home / "app", kRevision);
  // Neither the prebuilt table nor its source: maintenance cannot produce it.
  fs::remove(app / "data" / "build" / "orvane_phrases.table.bin");
  fs::remove(app / "data" / "orvane_phrases.dict.yaml");

  Engine engine;
  // librime logs the failed dictionary as an error: it goes to the log files, never to the
  // process's standard error, which belongs to the program hosting the engine.
  const fs::path errors = home / "stderr";
  const int savedStderr = ::dup(2);
  const int captured = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(captured, 0);
  ::dup2(captured, 2);
  ::close(captured);
  try {
    engine.initialize(app, userRoot);
    ADD_FAILURE() << "start-up succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Input dictionaries were not deployed");
  }
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  EXPECT_EQ(readFile(errors), "");
  std::string logged;
  for (const auto& entry : fs::directory_iterator(userRoot / "logs")) {
    if (entry.path().filename().string().find(".log.ERROR.") != std::string::npos) logged += readFile(entry.path());
  }
  EXPECT_NE(logged.find("orvane_phrases"), std::string::npos) << "no error was logged:\n" << logged;

  EXPECT_TRUE(engine.initialized);
  EXPECT_EQ(engine.session, 0u);
  EXPECT_FALSE(fs::exists(userRoot / "orvane-data-version"));
  EXPECT_FALSE(fs::exists(userRoot / "orvane-data-version.tmp"));
}

TEST_F(EngineStartupTest, NewSessionsStartWithLearningOffAndChineseMode) {
  const fs::path app = makeApplicationRoot(home / "app", kRevision);
  Engine engine;
  engine.initialize(app, userRoot);

  const std::uint64_t other = engine.openSession();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, engine.session);
  for (std::uint64_t id : {engine.session, other}) {
    EXPECT_TRUE(engine.api->get_option(id, "incognito_mode"));
    EXPECT_FALSE(engine.api->get_option(id, "ascii_mode"));
    char schema[128] = {};
    ASSERT_TRUE(engine.api->get_current_schema(id, schema, sizeof schema));
    EXPECT_STREQ(schema, "orvane");
  }
}

TEST(DeployedDictionariesTest, AllFourTablesOfAnyKindMustBePresent) {
  const fs::path dir = nivola::testing::testHome() / "build";
  fs::create_directories(dir);
  EXPECT_FALSE(Engine::deployedDictionariesPresent(dir));
  EXPECT_FALSE(Engine::deployedDictionariesPresent(dir / "missing"));
  writeFile(dir / "luna_pinyin.table.bin", "");
  writeFile(dir / "orvane_english.table.bin", "");
  fs::create_directory(dir / "orvane_phrases.table.bin");
  EXPECT_FALSE(Engine::deployedDictionariesPresent(dir));
  fs::create_symlink(dir / "nowhere", dir / "orvane_english_words.table.bin");
  EXPECT_TRUE(Engine::deployedDictionariesPresent(dir));
  fs::remove(dir / "luna_pinyin.table.bin");
  EXPECT_FALSE(Engine::deployedDictionariesPresent(dir));
}

}  // namespace
}  // namespace orvane
