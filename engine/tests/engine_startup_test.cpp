// Engine start-up on the real deployed data: deployment cases, maintenance depth, the
// dictionary check, logging and new sessions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <rime_api.h>

#include "engine/engine.h"
#include "engine_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace orvane::testing;
using nlohmann::json;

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

  EXPECT_TRUE(engine.initialized());
  EXPECT_NE(engine.session().id(), 0u);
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

  EXPECT_NE(engine.session().id(), 0u);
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

  EXPECT_TRUE(engine.initialized());
  EXPECT_EQ(engine.session().id(), 0u);
  EXPECT_FALSE(fs::exists(userRoot / "orvane-data-version"));
  EXPECT_FALSE(fs::exists(userRoot / "orvane-data-version.tmp"));
}

TEST_F(EngineStartupTest, NewSessionsStartWithLearningOffAndChineseMode) {
  const fs::path app = makeApplicationRoot(home / "app", kRevision);
  Engine engine;
  engine.initialize(app, userRoot);

  const Engine::Session other = engine.openSession();
  EXPECT_NE(other.id(), 0u);
  EXPECT_NE(other.id(), engine.session().id());
  const rime_api_t* rime = rime_get_api();
  for (std::uint64_t id : {engine.session().id(), other.id()}) {
    EXPECT_TRUE(rime->get_option(id, "incognito_mode"));
    EXPECT_FALSE(rime->get_option(id, "ascii_mode"));
    char schema[128] = {};
    ASSERT_TRUE(rime->get_current_schema(id, schema, sizeof schema));
    EXPECT_STREQ(schema, "orvane");
  }
}

// An engine in a child process (librime sets up once per process), driven through pipes as a
// host would drive it: the first line tells how its start went, then one reply per request.
class EngineChild {
 public:
  EngineChild(const fs::path& app, const fs::path& user) {
    int requests[2];
    int replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(replies[0]);
      // The ends of the other children's pipes stay with the test: each child sees its end.
      for (const int fd : parentEnds()) ::close(fd);
      serve(app, user, requests[0], replies[1]);
      std::_Exit(0);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    requests_ = requests[1];
    replies_ = replies[0];
    parentEnds().insert({requests_, replies_});
  }
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;
  ~EngineChild() { end(); }

  // "" when the engine started, its error text when it did not; "no answer" after `seconds`.
  std::string started(double seconds = 120) {
    const auto line = readLine(seconds);
    return line ? json::parse(*line).value("start", "no answer") : "no answer";
  }

  json request(const json& request) {
    const std::string line = request.dump() + "\n";
    if (::write(requests_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const auto reply = readLine(60);
    return reply ? json::parse(*reply) : json();
  }

  // Ends the engine as its host would at the end of input, and waits for the process.
  void end() {
    if (pid_ <= 0) return;
    parentEnds().erase(requests_);
    parentEnds().erase(replies_);
    ::close(requests_);
    ::close(replies_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  static std::set<int>& parentEnds() {
    static std::set<int> ends;
    return ends;
  }

  static void serve(const fs::path& app, const fs::path& user, int in, int out) {
    auto send = [out](const json& value) {
      const std::string line = value.dump() + "\n";
      return ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    Engine engine;
    try {
      engine.initialize(app, user);
    } catch (const std::exception& e) {
      send({{"start", e.what()}});
      return;
    }
    if (!send({{"start", ""}})) return;
    std::string buffer;
    char chunk[4096];
    for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
        json reply;
        try {
          reply = engine.request(json::parse(buffer.substr(0, end)));
        } catch (const std::exception& e) {
          reply = {{"error", e.what()}};
        }
        if (!send(reply)) return;
      }
    }
  }

  std::optional<std::string> readLine(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{replies_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(replies_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int replies_ = -1;
  std::string buffer_;
};

std::vector<std::string> candidateTexts(const json& reply) {
  std::vector<std::string> out;
  for (const auto& candidate : reply.value("candidates", json::array())) out.push_back(candidate.value("text", ""));
  return out;
}

// With learning on, chooses the fifth candidate of `input` and returns it.
std::string learnFifth(EngineChild& engine, const char* input) {
  engine.request({{"method", "learning"}, {"enabled", true}});
  const json composed = engine.request({{"method", "compose"}, {"input", input}});
  const auto texts = candidateTexts(composed);
  if (texts.size() < 5) return "";
  const json chosen = engine.request({{"method", "select"}, {"revision", composed["revision"]}, {"index", 4}});
  return chosen.value("commit", "") == texts[4] ? texts[4] : "";
}

// The folder and every entry below it with its modification time and, for a folder, its mode,
// for anything else its size.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> listing(const fs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> entries;
  auto note = [&](const fs::path& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    entries[name] = {S_ISDIR(st.st_mode) ? st.st_mode : st.st_size,
                     st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  };
  note(folder, ".");
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    note(entry.path(), fs::relative(entry.path(), folder).string());
  return entries;
}

bool anythingLost(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename() == "lost") return true;
  return false;
}

const std::string kUserDataInUse = "User data is in use by another engine";

// librime cannot lock a user dictionary that another process holds open, takes it for damaged,
// "repairs" it and moves the live copy's files aside: what that process learns from then on is
// gone at its next start. A start on user data that a live engine holds must leave it alone.
TEST_F(EngineStartupTest, AStartOnUserDataThatAnotherEngineHoldsWaitsBrieflyThenChangesNothing) {
  const fs::path app = makeApplicationRoot(home / "app-held", kRevision);
  struct Case {
    const char* name;
    bool holderEndsWhileWaiting;  // a restart overlapping the old process's end
    std::string error;
  };
  const Case cases[] = {
      {"the other engine stays", false, kUserDataInUse},
      {"the other engine ends meanwhile", true, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path user = home / ("held-" + std::to_string(index++));
    auto holder = std::make_unique<EngineChild>(app, user);
    ASSERT_EQ(holder->started(), "");
    const std::string first = learnFifth(*holder, "ni");
    ASSERT_NE(first, "");
    // Opened up by its user and without its log folder: a start that is refused changes neither.
    fs::permissions(user, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    fs::remove_all(user / "logs");
    const auto before = listing(user);

    const auto start = std::chrono::steady_clock::now();
    EngineChild second(app, user);
    if (c.holderEndsWhileWaiting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      holder.reset();
    }
    EXPECT_EQ(second.started(), c.error);
    std::string later;
    if (holder) {
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_GE(waited, 3) << "gave up at once";
      EXPECT_EQ(listing(user), before) << "the refused start changed the user data";
      // The live engine goes on learning, and keeps it.
      later = learnFifth(*holder, "shi");
      EXPECT_NE(later, "");
      holder.reset();
    } else {
      later = learnFifth(second, "shi");
      EXPECT_NE(later, "");
    }
    second.end();

    EngineChild next(app, user);
    ASSERT_EQ(next.started(), "");
    EXPECT_EQ(candidateTexts(next.request({{"method", "compose"}, {"input", "ni"}})).at(0), first);
    EXPECT_EQ(candidateTexts(next.request({{"method", "compose"}, {"input", "shi"}})).at(0), later);
    next.end();
    EXPECT_FALSE(anythingLost(user));
  }
}

// Only the user's own engine can hold the user data: another user who may read the folder (as
// a fresh one made with mode 0755) takes any lock there is to take on it, and the start goes on.
TEST_F(EngineStartupTest, AnotherUserCannotHoldTheUserData) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path app = makeApplicationRoot(home / "app-other", kRevision);
  fs::create_directories(userRoot);
  fs::permissions(userRoot, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  EngineChild mine(app, userRoot);  // makes the lock file, then ends
  ASSERT_EQ(mine.started(), "");
  mine.end();
  fs::permissions(userRoot, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  // The test's own folders above it let the other user through.
  for (fs::path up = userRoot.parent_path(); up != up.root_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IXOTH) == 0)
      fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int held = 0;
    for (const fs::path& path : {userRoot, userRoot / "orvane-engine.lock"}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) ++held;
    }
    (void)!::write(ready[1], &held, sizeof held);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  int held = -1;
  ASSERT_EQ(::read(ready[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
  ::close(ready[0]);
  EXPECT_EQ(held, 1) << "the folder itself can be locked by anyone who reads it, the file not";
  EngineChild next(app, userRoot);
  EXPECT_EQ(next.started(), "");
  next.end();
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Two engines started at once on new user data: one deploys and starts, the other is refused
// without disturbing it.
TEST_F(EngineStartupTest, OfTwoEnginesStartingTogetherOnNewUserDataOneStarts) {
  const fs::path app = makeApplicationRoot(home / "app-together", kRevision);
  EngineChild a(app, userRoot);
  EngineChild b(app, userRoot);
  std::string startedA = a.started();
  std::string startedB = b.started();
  EXPECT_EQ(std::set<std::string>({startedA, startedB}), std::set<std::string>({"", kUserDataInUse}));
  EngineChild& winner = startedA.empty() ? a : b;
  EXPECT_FALSE(candidateTexts(winner.request({{"method", "compose"}, {"input", "ni"}})).empty());
  EXPECT_TRUE(Engine::deployedDictionariesPresent(userRoot / "build"));
  for (const auto& entry : fs::directory_iterator(userRoot / "build")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "temporary copy left: " << entry.path();
  }
  EXPECT_EQ(readFile(userRoot / "orvane-data-version"), kRevision);
}

// Nothing found under a temporary name of the engine is written through or replaced. In a folder
// that another account may write in (or is not ours), it could be another's link to a file of
// ours, and the start is refused before anything is written; in our own folder, one left there
// is passed by.
TEST_F(EngineStartupTest, WhatSitsUnderATemporaryNameIsNeverWrittenThrough) {
  const fs::path app = makeApplicationRoot(home / "app-links", kRevision);
  const fs::path precious = home / "precious";
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* name;
    mode_t mode;
    bool refused;
  };
  // Refused ones first: librime starts once per process, in the last row.
  const Case cases[] = {
      {"a folder anyone may write in", 01777, true},
      // Made private, as the engine makes every user data folder of ours.
      {"a folder of ours its group may write in", 0770, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(precious, "not the engine's", 0600);
    const fs::path user = home / ("links-" + std::to_string(index++));
    nivola::testing::makeFolder(user / "build", 0755);
    const std::vector<fs::path> links = {user / "orvane-data-version.tmp",
                                         user / "build" / ("luna_pinyin.table.bin." + pid + ".tmp")};
    for (const fs::path& link : links) fs::create_symlink(precious, link);
    nivola::testing::makeFolder(user, c.mode);

    Engine engine;
    if (c.refused) {
      EXPECT_THROW(engine.initialize(app, user), fs::filesystem_error);
      EXPECT_FALSE(fs::exists(user / "orvane-data-version"));
      EXPECT_FALSE(fs::exists(user / "logs"));
    } else {
      ASSERT_NO_THROW(engine.initialize(app, user));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(user / "orvane-data-version")));
      EXPECT_EQ(readFile(user / "orvane-data-version"), kRevision);
      EXPECT_TRUE(Engine::deployedDictionariesPresent(user / "build"));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(user / "build" / "luna_pinyin.table.bin")));
      EXPECT_EQ(nivola::testing::fileMode(user), 0700u);
    }
    EXPECT_EQ(readFile(precious), "not the engine's");
    EXPECT_EQ(nivola::testing::fileMode(precious), 0600u);
    for (const fs::path& link : links) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
    }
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
