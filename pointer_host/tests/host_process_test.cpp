// The built NivolaPointerHost driven as the desktop application drives it: a standard input
// pipe, parentId = this process, a private working folder and TMPDIR, and the stand-in window
// server whose cursors must always come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "platform/cursors.h"
#include "pointer_fixture.h"
#include "pointer_host/animation.h"
#include "pointer_host/host.h"

extern char** environ;

namespace nivola::pointer_host {
namespace {

namespace cursors = platform::cursors;
namespace fs = std::filesystem;
using nivola::testing::ProgramResult;
using nivola::testing::RunningProgram;
using nivola::testing::runProgram;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* kArrow = "com.apple.coregraphics.Arrow";
const char* kInterfaceMessage = "当前 macOS 缺少全局指针接口，未修改系统指针";

std::string host() { return (nivola::testing::distDirectory() / "NivolaPointerHost").string(); }

// Every registered cursor with its pixels: the window server's whole visible state.
using Registry = std::vector<std::pair<std::string, cursors::Cursor>>;

bool equal(const Registry& a, const Registry& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& [n1, c1] = a[i];
    const auto& [n2, c2] = b[i];
    if (n1 != n2 || c1.images != c2.images || c1.width != c2.width || c1.hotspotX != c2.hotspotX ||
        c1.hotspotY != c2.hotspotY || c1.frameCount != c2.frameCount || c1.frameDuration != c2.frameDuration)
      return false;
  }
  return true;
}

std::string names(const Registry& registry) {
  std::string text;
  for (const auto& [name, cursor] : registry) text += name + " ";
  return text;
}

// Pids of the watchdogs working on the folder.
std::vector<pid_t> watchdogs(const fs::path& directory) {
  std::vector<pid_t> found;
  const std::string needle = std::string("--watch") + '\0' + directory.string() + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = nivola::testing::readFile(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

template <typename Condition>
bool waitUntil(Condition&& condition, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class PointerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = nivola::testing::makeTemporaryFolder(0700);
    cursors::seedDefault();
    seed_ = cursors::registeredCursors();
  }

  void TearDown() override {
    // No watchdog outlives its test.
    EXPECT_TRUE(waitUntil([&] { return watchdogs(work_).empty(); }, 3)) << "a watchdog is still running";
    for (pid_t pid : watchdogs(work_)) ::kill(pid, SIGKILL);
  }

  static json entry(const std::string& role, int frames = 2) {
    json list = json::array();
    for (int i = 0; i < frames; ++i)
      list.push_back(testing::frame(testing::solidPng(48, 48, {std::uint8_t(40 * i), 200, 90, 230}), 50, 4, 6));
    return {{"role", role}, {"frames", list}};
  }

  json config(json entries, double size = 24) const {
    return {{"size", size}, {"parentId", ::getpid()}, {"entries", std::move(entries)}};
  }

  std::string writeConfig(const json& value) const {
    const fs::path path = work_ / "config.json";
    nivola::testing::writeFile(path, value.dump(), 0600);
    return path.string();
  }

  fs::path plist() const { return work_ / "originals.plist"; }
  fs::path statusPath() const { return work_ / "status.json"; }
  json status() const { return json::parse(nivola::testing::readFile(statusPath())); }

  bool seedIsBack() const { return equal(cursors::registeredCursors(), seed_); }

  static std::size_t registrations() {
    std::size_t n = 0;
    for (const auto& entry : cursors::callLog()) n += entry["call"] == "register";
    return n;
  }

  // Starts an apply of the configuration and reads its READY line.
  std::unique_ptr<RunningProgram> startApply(const json& value) const {
    auto program = std::make_unique<RunningProgram>(std::vector<std::string>{host(), "--apply", writeConfig(value)});
    const auto ready = program->readLine(20);
    EXPECT_EQ(ready, "READY");
    return program;
  }

  fs::path work_;
  Registry seed_;
};

TEST_F(PointerHostTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::string dir = work_.string();
  const std::string usage = std::string(kUsage) + "\n";
  const std::vector<Case> cases = {
      {{}, 1, "", usage},
      {{"--probe"}, 0, "GLOBAL_SUPPORTED\n", ""},
      {{"--apply"}, 1, "", usage},
      {{"--restore"}, 1, "", usage},
      {{"--restore", dir, "x"}, 1, "", usage},
      {{"--watch", dir, "1"}, 1, "", usage},
      {{"--watch", dir, "0"}, 1, "", usage},
      {{"--watch", dir, "12ab"}, 1, "", usage},
      {{"--probe", dir}, 1, "", "未知指针操作\n"},
      {{"--watch", dir}, 1, "", "未知指针操作\n"},
      {{"--restore", dir}, 0, "RESTORED\n", ""},
      {{"--restore", dir + "/missing"}, 1, "", "指针工作目录权限无效\n"},
      {{"--apply", dir + "/missing/config.json"}, 1, "", "指针工作目录权限无效\n"},
      {{"--watch", dir + "/missing", "4242"}, 1, "", "指针工作目录权限无效\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> argv = {host()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProgramResult run = runProgram(argv);
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(fs::exists(statusPath())) << "a restore without a recovery file reports nothing";
  // A configuration named without its folder has no working folder, even from a private one.
  nivola::testing::writeFile(work_ / "config.json", config({entry("cross")}).dump(), 0600);
  const ProgramResult bare = runProgram({host(), "--apply", "config.json"}, {.workingDirectory = work_});
  EXPECT_EQ(bare.exitStatus, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "指针工作目录权限无效\n");
  EXPECT_EQ(registrations(), 0u);
}

TEST_F(PointerHostTest, WorkingFolderMustBeTheUsersPrivateFolder) {
  const fs::path open = nivola::testing::makeTemporaryFolder(0755);
  const fs::path groupReadable = nivola::testing::makeTemporaryFolder(0740);
  const fs::path link = work_.parent_path() / "linked-work";
  fs::create_directory_symlink(work_, link);
  std::vector<fs::path> folders = {open, groupReadable, link};
  // Another user's private folder (only root can make one here).
  if (::geteuid() == 0) {
    folders.push_back(nivola::testing::makeTemporaryFolder(0700));
    EXPECT_EQ(::chown(folders.back().c_str(), ::getuid() + 4242, ::getgid()), 0);
  }
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    nivola::testing::writeFile(folder / "config.json", config({entry("arrow")}).dump(), 0600);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{host(), "--apply", (folder / "config.json").string()},
          std::vector<std::string>{host(), "--restore", folder.string()}}) {
      const ProgramResult run = runProgram(argv);
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(run.err, "指针工作目录权限无效\n");
    }
  }
  // Refused before the lock is taken.
  EXPECT_FALSE(fs::exists(lockPath()));
  EXPECT_EQ(registrations(), 0u);
}

TEST_F(PointerHostTest, WithoutThePrivateInterfaceEveryFormReportsIt) {
  testing::bindStandIns(true);
  const std::string partialRoot = platform::state::systemRoot();
  const std::string emptyRoot = nivola::testing::makeTemporaryFolder().string();
  for (const std::string& root : {partialRoot, emptyRoot}) {
    platform::state::setValue("system", "root", root);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--probe"}, {}, {"--restore", work_.string()}}) {
      std::vector<std::string> argv = {host()};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      const ProgramResult run = runProgram(argv);
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, std::string(kInterfaceMessage) + "\n");
    }
  }
}

TEST_F(PointerHostTest, LockHeldElsewhereOrLinkedIsRefused) {
  const std::string lock = lockPath();
  const std::string message = "另一个 Nivola 指针助手仍在运行，请稍后重试\n";
  {
    // Held by another open file, as another run would.
    nivola::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    const ProgramResult run = runProgram({host(), "--restore", work_.string()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, message);
    const ProgramResult apply = runProgram({host(), "--apply", writeConfig(config({entry("arrow")}))});
    EXPECT_EQ(apply.err, message);
  }
  EXPECT_EQ(runProgram({host(), "--restore", work_.string()}).exitStatus, 0);

  const fs::path target = work_ / "elsewhere";
  nivola::testing::writeFile(target, "", 0600);
  fs::remove(lock);
  fs::create_symlink(target, lock);
  EXPECT_EQ(runProgram({host(), "--restore", work_.string()}).err, message);
  fs::remove(lock);
  fs::create_hard_link(target, lock);
  EXPECT_EQ(runProgram({host(), "--restore", work_.string()}).err, message);
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_EQ(runProgram({host(), "--restore", work_.string()}).err, message);
  fs::remove(lock);
  // Another user's file at the lock's name (only root can make one here).
  if (::geteuid() == 0) {
    nivola::testing::writeFile(lock, "", 0600);
    ASSERT_EQ(::chown(lock.c_str(), ::getuid() + 4242, ::getgid()), 0);
    EXPECT_EQ(runProgram({host(), "--restore", work_.string()}).err, message);
    fs::remove(lock);
  }
  EXPECT_EQ(registrations(), 0u);
}

// Sets an environment variable for the scope (nullptr: removes it); the programs started inherit it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// No other user can take the lock's name first: it lives where only the user can write.
TEST_F(PointerHostTest, LockLivesWhereOnlyTheUserCanWrite) {
  const fs::path home = nivola::testing::testHome();
  const fs::path privateTemporary = nivola::testing::makeTemporaryFolder(0700);
  const fs::path sharedTemporary = nivola::testing::makeTemporaryFolder(01777);
  const fs::path runtime = nivola::testing::makeTemporaryFolder(0700);
  const fs::path openRuntime = nivola::testing::makeTemporaryFolder(01777);
  const fs::path groupRuntime = nivola::testing::makeTemporaryFolder(0770);
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    fs::path temporary;
    fs::path folder;
  };
  std::vector<Case> cases = {
      {"the runtime folder", runtime.string(), sharedTemporary, runtime},
      {"the runtime folder before a private temporary folder", runtime.string(), privateTemporary, runtime},
      {"a runtime folder others can write", openRuntime.string(), privateTemporary, privateTemporary},
      {"a runtime folder its group can write", groupRuntime.string(), privateTemporary, privateTemporary},
      {"a relative runtime folder", "tmp", privateTemporary, privateTemporary},
      {"a missing runtime folder", (runtime / "missing").string(), privateTemporary, privateTemporary},
      {"no runtime folder, a private temporary folder", std::nullopt, privateTemporary, privateTemporary},
      {"no runtime folder, a shared temporary folder", std::nullopt, sharedTemporary, home},
      {"neither private", openRuntime.string(), sharedTemporary, home},
  };
  // Another user's private folder (only root can make one here).
  if (::geteuid() == 0) {
    const fs::path theirs = nivola::testing::makeTemporaryFolder(0700);
    ASSERT_EQ(::chown(theirs.c_str(), ::getuid() + 4242, ::getgid()), 0);
    cases.push_back({"another user's runtime folder", theirs.string(), privateTemporary, privateTemporary});
    const fs::path theirTemporary = nivola::testing::makeTemporaryFolder(0700);
    ASSERT_EQ(::chown(theirTemporary.c_str(), ::getuid() + 4242, ::getgid()), 0);
    cases.push_back({"another user's temporary folder", std::nullopt, theirTemporary, home});
  }
  const std::string name = "nivola-global-pointer-" + std::to_string(::getuid()) + ".lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    ScopedVariable temporaryVariable("TMPDIR", c.temporary.c_str());
    EXPECT_EQ(lockPath(), (c.folder / name).string());
  }

  // In a shared temporary folder, a file at the lock's name held by someone else blocks nothing.
  ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable temporaryVariable("TMPDIR", sharedTemporary.c_str());
  nivola::UniqueFd squatted(::open((sharedTemporary / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(squatted);
  ASSERT_EQ(::flock(squatted.get(), LOCK_EX | LOCK_NB), 0);
  const ProgramResult run = runProgram({host(), "--apply", writeConfig(config({entry("cross")}))}, {.input = ""});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "READY\nRESTORED\n");
  EXPECT_TRUE(fs::exists(home / name));
  EXPECT_TRUE(seedIsBack());
}

TEST_F(PointerHostTest, BadConfigurationsChangeNothing) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
    bool takenOver;  // refused after the run's own restore of leftovers
  };
  auto with = [&](const char* key, json value) {
    json c = config({entry("arrow")});
    c[key] = std::move(value);
    return c.dump();
  };
  std::vector<json> thirteen(13, entry("cross"));
  const std::vector<Case> cases = {
      {"size 23", with("size", 23), "指针配置无效", false},
      {"size 97", with("size", 97), "指针配置无效", false},
      {"size as text", with("size", "32"), "指针配置无效", false},
      {"parent 1", with("parentId", 1), "指针配置无效", false},
      {"another parent", with("parentId", ::getpid() + 100000), "指针配置无效", false},
      {"no entries", with("entries", json::array()), "指针配置无效", false},
      {"13 entries", with("entries", thirteen), "指针配置无效", false},
      {"entries an object", with("entries", entry("arrow")), "指针配置无效", false},
      {"not JSON", "{\"size\": 24,", "指针配置无效", false},
      {"a JSON list", "[]", "指针配置无效", false},
      {"over 32 MiB", std::string(32 * 1024 * 1024 + 1, ' '), "指针配置过大", false},
      {"same role twice", config({entry("cross"), entry("cross")}).dump(), "重复的系统指针角色", true},
      {"unknown role", config({entry("pointer")}).dump(), "未知的系统指针角色", true},
      {"role not text", config({{{"role", 3}, {"frames", entry("arrow")["frames"]}}}).dump(), "未知的系统指针角色",
       true},
      {"no frames", config({{{"role", "arrow"}}}).dump(), "指针帧数无效", true},
  };
  // The report of an earlier run whose restore is still pending.
  const std::string pending = json{{"protocolVersion", 1},
                                   {"active", true},
                                   {"restored", false},
                                   {"failureCode", "POINTER_RESTORE_VERIFICATION_FAILED"}}
                                  .dump(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nivola::testing::writeFile(statusPath(), pending, 0600);
    const fs::path path = work_ / "config.json";
    nivola::testing::writeFile(path, c.text, 0600);
    const ProgramResult run = runProgram({host(), "--apply", path.string()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_FALSE(fs::exists(plist()));
    if (c.takenOver) {
      // An old report is never left to be read as this run's.
      EXPECT_FALSE(fs::exists(statusPath()));
    } else {
      // A run refused at once leaves the only report of a pending restore as it was.
      ASSERT_TRUE(fs::exists(statusPath()));
      EXPECT_EQ(nivola::testing::readFile(statusPath()), pending);
    }
  }
  EXPECT_EQ(registrations(), 0u);
  EXPECT_TRUE(seedIsBack());
}

TEST_F(PointerHostTest, MoreThanSixtyFourNamesAreNeverApplied) {
  std::vector<std::pair<std::string, cursors::Cursor>> registered;
  std::vector<std::tuple<int, std::string, std::optional<cursors::Cursor>>> table;
  for (int i = 0; i < 63; ++i) {
    const std::string name = "x.arrow." + std::to_string(i);
    registered.emplace_back(name, cursors::defaultCursor(name, 16));
    table.emplace_back(i, name, std::nullopt);
  }
  for (const char* name : {kArrow, "com.apple.coregraphics.ArrowCtx"})
    registered.emplace_back(name, cursors::defaultCursor(name, 16));
  cursors::seed(registered, table);
  seed_ = cursors::registeredCursors();

  const ProgramResult run = runProgram({host(), "--apply", writeConfig(config({entry("arrow")}))});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "当前系统没有可安全替换的角色\n");
  EXPECT_EQ(registrations(), 0u);
  EXPECT_FALSE(fs::exists(plist()));

  // 64 names are fine.
  std::get<1>(table.back()) = "x.other";
  cursors::seed(registered, table);
  seed_ = cursors::registeredCursors();
  const ProgramResult fine = runProgram({host(), "--apply", writeConfig(config({entry("arrow")}))});
  EXPECT_EQ(fine.exitStatus, 0) << fine.err;
  EXPECT_EQ(fine.out, "READY\nRESTORED\n");
  EXPECT_TRUE(seedIsBack());
}

// A system cursor animated with more frames than a snapshot may hold is never replaced: the skin
// takes the other names of its roles only.
TEST_F(PointerHostTest, CursorsOfMoreThanTwentyFourFramesAreLeftAlone) {
  struct Case {
    std::uint32_t frames;
    bool replaced;
  };
  const char* wait = "com.apple.coregraphics.Wait";
  for (const Case& c : {Case{24, true}, Case{25, false}}) {
    SCOPED_TRACE(c.frames);
    Registry registered = cursors::registeredCursors();
    for (auto& [name, cursor] : registered) {
      if (name != wait) continue;
      cursor.frameCount = c.frames;
      cursor.images.clear();
      for (std::uint32_t side : {16u, 32u}) {
        cursors::Image strip{side, side * c.frames, std::vector<std::uint8_t>(std::size_t{side} * side * c.frames * 4)};
        for (std::size_t i = 0; i < strip.rgba.size(); ++i)
          strip.rgba[i] = i % 4 == 3 ? 255 : std::uint8_t(i / 4 % 251);
        cursor.images.push_back(std::move(strip));
      }
    }
    cursors::seed(registered, {});
    seed_ = cursors::registeredCursors();

    auto program = startApply(config({entry("wait"), entry("move")}));
    EXPECT_EQ(status()["registeredRoles"], c.replaced ? 2 : 1);
    cursors::Cursor shown;
    ASSERT_EQ(cursors::copyRegistered(wait, shown), 0);
    EXPECT_EQ(shown.frameCount == c.frames, !c.replaced);
    program->closeInput();
    EXPECT_EQ(program->readLine(5), "RESTORED");
    EXPECT_EQ(program->finish(5), 0);
    EXPECT_TRUE(seedIsBack());
  }
}

TEST_F(PointerHostTest, ApplyInstallsTheSkinUntilStandardInputCloses) {
  const json skin = config({entry("arrow", 3), entry("hand"), entry("wait", 1)}, 32);
  auto program = startApply(skin);

  EXPECT_EQ(status(), (json{{"active", true},
                            {"registeredRoles", 5},
                            {"pixelVerification", true},
                            {"scope", "system"},
                            {"nativeAnimation", true}}));
  EXPECT_EQ(nivola::testing::readFile(plist()).substr(0, 8), "bplist00");
  EXPECT_EQ(nivola::testing::fileMode(plist()), 0600u);
  EXPECT_TRUE(fs::exists(work_ / "watch-ready"));
  EXPECT_EQ(watchdogs(work_).size(), 1u);
  EXPECT_TRUE(cursors::dockOverride() == false);

  // The window server holds exactly the prepared strips.
  const CursorDescription arrow = prepare(skin["entries"][0], 32);
  cursors::Cursor installed;
  ASSERT_EQ(cursors::copyRegistered(kArrow, installed), 0);
  EXPECT_EQ(installed.frameCount, arrow.count);
  EXPECT_DOUBLE_EQ(installed.frameDuration, arrow.delay);
  EXPECT_DOUBLE_EQ(installed.hotspotX, 32.0 * 4 / 48);
  ASSERT_EQ(installed.images.size(), arrow.images.size());
  for (std::size_t i = 0; i < arrow.images.size(); ++i)
    EXPECT_EQ(installed.images[i].rgba, pixels(image(arrow.images[i]))) << "strip " << i;
  ASSERT_EQ(cursors::copyRegistered("com.apple.cursor.13", installed), 0);
  EXPECT_FALSE(seedIsBack());

  const auto closed = Clock::now();
  program->closeInput();
  EXPECT_EQ(program->readLine(5), "RESTORED");
  const double seconds = std::chrono::duration<double>(Clock::now() - closed).count();
  // The 200 ms wait turn, then the restore; the margin is for a busy machine, well under the
  // seconds a missed close would take.
  EXPECT_LT(seconds, 1.5);
  EXPECT_EQ(program->finish(5), 0);

  EXPECT_TRUE(seedIsBack()) << names(cursors::registeredCursors());
  EXPECT_EQ(cursors::copyRegistered("com.apple.cursor.13", installed), cursors::kFailure);
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(status()["restored"], true);
  EXPECT_EQ(status()["protocolVersion"], 1);
  EXPECT_TRUE(watchdogs(work_).empty());
}

TEST_F(PointerHostTest, StopSignalsAndInputEndTheSkin) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, 0}) {
    SCOPED_TRACE(sig);
    auto program = startApply(config({entry("cross"), entry("text")}));
    if (sig != 0) {
      ::kill(program->pid(), sig);
    } else {
      program->write("stop\n");
    }
    EXPECT_EQ(program->readLine(5), "RESTORED");
    EXPECT_EQ(program->finish(5), 0);
    EXPECT_TRUE(seedIsBack());
    EXPECT_EQ(status()["restored"], true);
  }
  // Started with nothing to read, the skin ends at once.
  const ProgramResult run =
      runProgram({host(), "--apply", writeConfig(config({entry("cross")}))}, {.inputFile = "/dev/null"});
  EXPECT_EQ(run.out, "READY\nRESTORED\n");
  EXPECT_TRUE(seedIsBack());
}

// A line from the descriptor, or nothing within the time.
std::optional<std::string> lineFrom(int fd, double seconds) {
  std::string line;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// The desktop application exits while the skin is shown, its pipe to the host still open in
// another process: the host sees its parent gone and restores.
TEST_F(PointerHostTest, ParentDeathEndsTheSkin) {
  int input[2], output[2], release[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  std::string text = config({entry("cross"), entry("hand")}).dump();
  const std::string parentKey = "\"parentId\":" + std::to_string(::getpid());
  const std::size_t at = text.find(parentKey);
  ASSERT_NE(at, std::string::npos);
  const std::string path = (work_ / "config.json").string();
  const std::string program = host();
  const pid_t application = ::fork();
  ASSERT_GE(application, 0);
  if (application == 0) {
    // The application: names itself as the parent, starts the host, waits to be let go.
    ::close(input[1]);
    ::close(output[0]);
    ::close(release[1]);
    text.replace(at, parentKey.size(), "\"parentId\":" + std::to_string(::getpid()));
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || ::write(file, text.data(), text.size()) != ssize_t(text.size())) ::_exit(2);
    ::close(file);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const char* argv[] = {program.c_str(), "--apply", path.c_str(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
      ::_exit(3);
    char c = 0;
    while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(release[0]);
  EXPECT_EQ(lineFrom(output[0], 20), "READY");
  EXPECT_FALSE(seedIsBack());
  ::close(release[1]);
  int exit = 0;
  ASSERT_EQ(::waitpid(application, &exit, 0), application);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  const auto died = Clock::now();
  // The host's input stays open here: only the parent's death can end the skin.
  EXPECT_EQ(lineFrom(output[0], 5), "RESTORED");
  // Soon after the parent ends, with room for a busy machine: not at some later timeout.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - died).count(), 0.2 + 2.0);
  EXPECT_TRUE(seedIsBack()) << names(cursors::registeredCursors());
  EXPECT_EQ(status()["restored"], true);
  EXPECT_FALSE(fs::exists(plist()));
  ::close(input[1]);
  ::close(output[0]);
}

// A run killed between its preflight registration and the removal left that private name; the
// next apply's preflight registers and removes it again.
TEST_F(PointerHostTest, PreflightNameLeftByAKilledRunIsGoneAfterTheNextApply) {
  int seedNumber = 0;
  ASSERT_EQ(cursors::registerCursor(kPreflightName, false, cursors::defaultCursor("left", 24), &seedNumber), 0);
  const ProgramResult run = runProgram({host(), "--apply", writeConfig(config({entry("cross")}))}, {.input = ""});
  EXPECT_EQ(run.out, "READY\nRESTORED\n");
  EXPECT_TRUE(seedIsBack()) << names(cursors::registeredCursors());
}

TEST_F(PointerHostTest, SecondApplyWhileTheFirstRunsChangesNothing) {
  auto first = startApply(config({entry("cross")}));
  const auto during = cursors::registeredCursors();
  const fs::path other = nivola::testing::makeTemporaryFolder(0700);
  nivola::testing::writeFile(other / "config.json", config({entry("arrow")}).dump(), 0600);
  const ProgramResult second = runProgram({host(), "--apply", (other / "config.json").string()});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.err, "另一个 Nivola 指针助手仍在运行，请稍后重试\n");
  EXPECT_TRUE(equal(cursors::registeredCursors(), during));
  first->closeInput();
  EXPECT_EQ(first->readLine(5), "RESTORED");
  EXPECT_EQ(first->finish(5), 0);
  EXPECT_TRUE(seedIsBack());
}

TEST_F(PointerHostTest, FailuresOnceArmedRestoreBeforeExiting) {
  struct Case {
    cursors::Fault fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"register", kArrow, 1011, 1}, "系统拒绝指针 com.apple.coregraphics.Arrow (1011)"},
      // The snapshot reads the cursor first; the verification meets the mismatch.
      {{"readback", kArrow, 0, 1, 1}, "系统指针图像读回不一致，已取消替换"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    cursors::addFault(c.fault);
    const ProgramResult run = runProgram({host(), "--apply", writeConfig(config({entry("hand"), entry("arrow")}))});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_TRUE(seedIsBack()) << names(cursors::registeredCursors());
    EXPECT_FALSE(fs::exists(plist()));
    EXPECT_EQ(status()["restored"], true);
    cursors::clearFaults();
  }
  // Refused during the preflight: nothing but the preflight name was touched.
  cursors::addFault({"register", kPreflightName, 1012, 1});
  cursors::clearCallLog();
  const ProgramResult run = runProgram({host(), "--apply", writeConfig(config({entry("hand")}))});
  EXPECT_EQ(run.err, std::string("系统拒绝指针 ") + kPreflightName + " (1012)\n");
  for (const auto& call : cursors::callLog())
    if (call["call"] == "register" || call["call"] == "remove") {
      EXPECT_EQ(call["name"], kPreflightName) << call;
    }
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(seedIsBack());
}

TEST_F(PointerHostTest, AWatchdogThatNeverComesUpLeavesNothingToPutBack) {
  // The watchdog is stopped before it marks itself ready: the run fails before installing
  // anything and leaves no recovery file, which a later run would otherwise put back over
  // whatever changed meanwhile. A watchdog that was ready before it could be stopped voids the
  // attempt.
  bool failedUnready = false;
  for (int attempt = 0; attempt < 20 && !failedUnready; ++attempt) {
    SCOPED_TRACE(attempt);
    RunningProgram program({host(), "--apply", writeConfig(config({entry("hand")}))});
    std::vector<pid_t> found;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((found = watchdogs(work_)).empty() && Clock::now() < deadline) {
    }
    ASSERT_EQ(found.size(), 1u);
    ::kill(found[0], SIGSTOP);
    const bool ready = fs::exists(work_ / "watch-ready");
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the host waits 2 s
    ::kill(found[0], SIGCONT);
    if (ready) {
      program.closeInput();
      EXPECT_EQ(program.finish(10), 0);
      EXPECT_TRUE(waitUntil([&] { return watchdogs(work_).empty(); }, 5));
      continue;
    }
    EXPECT_EQ(program.finish(10), 1);
    failedUnready = true;
    EXPECT_TRUE(waitUntil([&] { return watchdogs(work_).empty(); }, 5));
    EXPECT_FALSE(fs::exists(plist()));
    EXPECT_TRUE(seedIsBack()) << names(cursors::registeredCursors());
  }
  EXPECT_TRUE(failedUnready) << "every watchdog was ready before it could be stopped";
}

TEST_F(PointerHostTest, WatchdogRestoresAfterTheHostIsKilled) {
  // Reaped at once, or left a zombie by a parent that has not waited for it yet.
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped" : "not reaped");
    auto program = startApply(config({entry("arrow"), entry("sizeNS")}));
    const auto watchdog = watchdogs(work_);
    ASSERT_EQ(watchdog.size(), 1u);
    ::kill(program->pid(), SIGKILL);
    const auto killed = Clock::now();
    if (reaped) {
      EXPECT_EQ(program->finish(5), -1);
    }
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(plist()) && watchdogs(work_).empty(); }, 5));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - killed).count(), 1.5);
    EXPECT_TRUE(seedIsBack());
    EXPECT_EQ(status()["restored"], true);
    EXPECT_EQ(status()["protocolVersion"], 1);
    // The lock went with the watchdog: the next run may start.
    EXPECT_EQ(runProgram({host(), "--restore", work_.string()}).out, "RESTORED\n");
    if (!reaped) {
      EXPECT_EQ(program->finish(5), -1);
    }
  }
}

// The pid a watchdog is given names its host only while the host lives: once the host is gone
// (here before the watchdog could look), the number may already belong to another process.
TEST_F(PointerHostTest, WatchdogWhoseHostIsGoneRestoresAtOnce) {
  auto program = startApply(config({entry("arrow")}));
  const auto watchdog = watchdogs(work_);
  ASSERT_EQ(watchdog.size(), 1u);
  ::kill(watchdog[0], SIGKILL);
  ::kill(program->pid(), SIGKILL);
  program->finish(5);
  ASSERT_TRUE(waitUntil([&] { return watchdogs(work_).empty(); }, 5));
  ASSERT_TRUE(fs::exists(plist()));
  ASSERT_FALSE(seedIsBack());

  // A live process that is not the watchdog's parent holds the number now.
  RunningProgram other({"/bin/sleep", "60"});
  const ProgramResult run =
      runProgram({host(), "--watch", work_.string(), std::to_string(other.pid())}, {.timeout = 10});
  EXPECT_FALSE(run.timedOut) << "the watchdog waited for an unrelated process";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(seedIsBack());
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(status()["restored"], true);
}

// The watchdog inherits the lock: while it has not restored, no new run can start.
TEST_F(PointerHostTest, WatchdogOfADeadRunKeepsTheLockUntilItHasRestored) {
  auto program = startApply(config({entry("arrow")}));
  const auto watchdog = watchdogs(work_);
  ASSERT_EQ(watchdog.size(), 1u);
  ASSERT_EQ(::kill(watchdog[0], SIGSTOP), 0);
  ::kill(program->pid(), SIGKILL);
  program->finish(5);

  const ProgramResult blocked = runProgram({host(), "--restore", work_.string()});
  EXPECT_EQ(blocked.exitStatus, 1);
  EXPECT_EQ(blocked.err, "另一个 Nivola 指针助手仍在运行，请稍后重试\n");
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_FALSE(seedIsBack());

  ::kill(watchdog[0], SIGCONT);
  EXPECT_TRUE(waitUntil([&] { return watchdogs(work_).empty(); }, 5));
  EXPECT_TRUE(seedIsBack());
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(runProgram({host(), "--restore", work_.string()}).out, "RESTORED\n");
}

TEST_F(PointerHostTest, LeftoverRecoveryFileIsRestoredFirst) {
  // A run whose host and watchdog both died left its skin and recovery file behind.
  auto program = startApply(config({entry("arrow")}));
  const auto watchdog = watchdogs(work_);
  ASSERT_EQ(watchdog.size(), 1u);
  ::kill(watchdog[0], SIGKILL);
  ::kill(program->pid(), SIGKILL);
  program->finish(5);
  ASSERT_TRUE(fs::exists(plist()));
  ASSERT_FALSE(seedIsBack());

  const ProgramResult restored = runProgram({host(), "--restore", work_.string()});
  EXPECT_EQ(restored.out, "RESTORED\n");
  EXPECT_TRUE(seedIsBack());
  EXPECT_FALSE(fs::exists(plist()));

  // The same through a new apply, which puts the leftovers back before capturing anything.
  program = startApply(config({entry("arrow")}));
  const auto second = watchdogs(work_);
  ASSERT_EQ(second.size(), 1u);
  ::kill(second[0], SIGKILL);
  ::kill(program->pid(), SIGKILL);
  program->finish(5);
  const ProgramResult again = runProgram({host(), "--apply", writeConfig(config({entry("text")}))}, {.input = ""});
  EXPECT_EQ(again.out, "READY\nRESTORED\n");
  EXPECT_TRUE(seedIsBack());

  // An apply refused after it put leftovers back keeps the report of that restore.
  program = startApply(config({entry("arrow")}));
  const auto third = watchdogs(work_);
  ASSERT_EQ(third.size(), 1u);
  ::kill(third[0], SIGKILL);
  ::kill(program->pid(), SIGKILL);
  program->finish(5);
  fs::remove(statusPath());
  const ProgramResult refused = runProgram({host(), "--apply", writeConfig(config({entry("cross"), entry("cross")}))});
  EXPECT_EQ(refused.err, "重复的系统指针角色\n");
  EXPECT_TRUE(seedIsBack());
  ASSERT_TRUE(fs::exists(statusPath()));
  EXPECT_EQ(status()["restored"], true);
  EXPECT_EQ(status()["active"], false);
}

TEST_F(PointerHostTest, KilledAtRandomMomentsTheCursorsAlwaysComeBack) {
  std::mt19937 random(std::random_device{}());
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    RunningProgram program({host(), "--apply", writeConfig(config({entry("arrow"), entry("hand")}))});
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random)));
    ::kill(program.pid(), SIGKILL);
    program.finish(5);
    EXPECT_TRUE(waitUntil([&] { return watchdogs(work_).empty(); }, 5));
    // A run killed before its watchdog started leaves its recovery file for the next run.
    if (fs::exists(plist())) {
      // Killed just as it started its watchdog, the host leaves a child that holds the lock until
      // it becomes the watchdog; restore answers that it is busy until then.
      auto restored = runProgram({host(), "--restore", work_.string()});
      for (int i = 0; i < 100 && restored.exitStatus != 0 && restored.err.find("仍在运行") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        restored = runProgram({host(), "--restore", work_.string()});
      }
      EXPECT_EQ(restored.exitStatus, 0) << restored.out << restored.err;
    }
    // Killed between the preflight registration and its removal, a run leaves that private name
    // behind, touching no system cursor; the next run's preflight removes it.
    Registry now = cursors::registeredCursors();
    std::erase_if(now, [](const auto& cursor) { return cursor.first == kPreflightName; });
    EXPECT_TRUE(equal(now, seed_)) << names(now);
  }
}

}  // namespace
}  // namespace nivola::pointer_host
