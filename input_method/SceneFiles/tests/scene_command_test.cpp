#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scene_files/scene_files.h"
#include "test_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace scene = orvane::scene;
using nivola::json::Value;

namespace {

constexpr std::int64_t kNow = 1765000000000;

Value liveMetadata(Value context = 42) {
  return {{"visible", true}, {"status", 137}, {"time", static_cast<double>(kNow)}, {"context", context}};
}

Value validCommand(const std::string& id = "cmd-1") {
  return {{"version", 1}, {"id", id}, {"command", "mode"}, {"context", 42}, {"expires", kNow + 1000}};
}

std::string text(const Value& command) { return nivola::json::dumpCompact(command); }

// The command text, padded with spaces after the object to exactly `size` bytes.
std::string paddedTo(const Value& command, std::size_t size) {
  std::string t = text(command);
  return t + std::string(size - t.size(), ' ');
}

std::string repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

class SceneCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(scene::sharedDirectory());
    fs::create_directories(scene::sharedDirectory());
  }
  scene::SceneCommandReader reader() {
    return scene::SceneCommandReader(path, [this](const std::string& c) { performed.push_back(c); });
  }
  void writeCommand(const std::string& content) { nivola::testing::writeFile(path, content); }

  const std::string path = scene::sceneCommandPath();
  std::vector<std::string> performed;
};

struct Case {
  const char* name;
  std::function<void(Value&)> change;  // applied to a valid command
  bool accepted;
  Value liveContext = 42;
};

}  // namespace

TEST_F(SceneCommand, ValidationTable) {
  auto set = [](const char* k, Value v) { return [=](Value& c) { c[k] = v; }; };
  auto drop = [](const char* k) { return [=](Value& c) { c.erase(k); }; };
  const std::vector<Case> cases = {
      {"valid", [](Value&) {}, true},
      // The window: later than now, at most 1.5 s ahead.
      {"expires now", set("expires", kNow), false},
      {"expires now + 1", set("expires", kNow + 1), true},
      {"expires now + 1500", set("expires", kNow + 1500), true},
      {"expires now + 1500.5", set("expires", kNow + 1500.5), false},
      {"expires now + 1501", set("expires", kNow + 1501), false},
      {"expires in the past", set("expires", kNow - 1), false},
      {"expires fractional", set("expires", kNow + 0.5), true},
      {"expires as a string", set("expires", std::to_string(kNow + 1000)), false},
      {"expires true", set("expires", true), false},
      {"expires missing", drop("expires"), false},
      // The context: a positive whole number equal to the live one.
      {"context 42.0", set("context", 42.0), true},
      {"context 1.5", set("context", 1.5), false, 1.5},
      {"context 0", set("context", 0), false, 0},
      {"context negative", set("context", -42), false, -42},
      {"context as a string", set("context", "42"), false},
      {"context true, live 1", set("context", true), false, 1},
      {"context 1, live 1", set("context", 1), true, 1},
      {"context foreign", set("context", 43), false},
      {"context missing", drop("context"), false},
      {"context null", set("context", nullptr), false},
      {"context large", set("context", 18446744073709551615ULL), true, 18446744073709551615ULL},
      // Compared as unsigned numbers: a double would take 2^53 for its neighbour 2^53 + 1, and 2^64
      // for 2^64 - 1.
      {"context 2^53, live 2^53 + 1", set("context", 9007199254740992ULL), false, 9007199254740993ULL},
      {"context 2^53 + 1, live 2^53 + 1", set("context", 9007199254740993ULL), true, 9007199254740993ULL},
      {"context 2^64, live 2^64 - 1", set("context", 18446744073709551616.0), false, 18446744073709551615ULL},
      {"context -0.0, live 0", set("context", -0.0), false, 0},
      // The version: the number 1.
      {"version 1.0", set("version", 1.0), true},
      {"version 2", set("version", 2), false},
      {"version true", set("version", true), false},
      {"version \"1\"", set("version", "1"), false},
      {"version missing", drop("version"), false},
      // The id: 1 to 128 UTF-16 units.
      {"id of 128 letters", set("id", std::string(128, 'a')), true},
      {"id of 129 letters", set("id", std::string(129, 'a')), false},
      {"id of 128 CJK characters", set("id", repeat("中", 128)), true},
      {"id of 64 emoji", set("id", repeat("😀", 64)), true},
      {"id of 65 emoji", set("id", repeat("😀", 65)), false},
      {"id empty", set("id", ""), false},
      {"id a number", set("id", 7), false},
      {"id missing", drop("id"), false},
      // The command: one of the seven.
      {"width", set("command", "width"), true},
      {"punctuation", set("command", "punctuation"), true},
      {"menu", set("command", "menu"), true},
      {"keyboard", set("command", "keyboard"), true},
      {"symbols", set("command", "symbols"), true},
      {"clipboard", set("command", "clipboard"), true},
      {"command Mode", set("command", "Mode"), false},
      {"command system-settings", set("command", "system-settings"), false},
      {"command a number", set("command", 1), false},
      {"command missing", drop("command"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value command = validCommand();
    c.change(command);
    performed.clear();
    auto r = reader();
    auto result = r.consider(text(command), liveMetadata(c.liveContext), kNow);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, command["command"].get<std::string>());
      EXPECT_EQ(performed, std::vector<std::string>{*result});
    } else {
      EXPECT_FALSE(result.has_value());
      EXPECT_TRUE(performed.empty());
    }
  }
}

TEST_F(SceneCommand, NumbersOutsideTheDoubleRangeAreRefused) {
  const std::vector<std::string> texts = {
      R"({"version":1,"id":"a","command":"mode","context":42,"expires":1e400})",
      R"({"version":1,"id":"a","command":"mode","context":1e400,"expires":1765000001000})",
      R"({"version":1,"id":"a","command":"mode","context":-1e400,"expires":1765000001000})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto r = reader();
    EXPECT_EQ(r.consider(t, liveMetadata(), kNow), std::nullopt);
  }
  EXPECT_TRUE(performed.empty());
}

TEST_F(SceneCommand, TheLiveMetadataMustBeVisibleWithAContext) {
  struct MetadataCase {
    const char* name;
    Value metadata;
  };
  const std::vector<MetadataCase> cases = {
      {"not visible", {{"visible", false}, {"status", 129}, {"context", 42}}},
      {"visible 1", {{"visible", 1}, {"context", 42}}},
      {"visible missing", {{"context", 42}}},
      {"no session", scene::currentSceneMetadata(true, scene::defaultSceneMetadata(kNow))},
      {"context true", {{"visible", true}, {"context", true}}},
      {"not an object", Value::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reader();
    EXPECT_EQ(r.consider(text(validCommand()), c.metadata, kNow), std::nullopt);
    EXPECT_EQ(r.lastId(), "cmd-1");  // looked at once, then never again
  }
  EXPECT_TRUE(performed.empty());
}

TEST_F(SceneCommand, ARefusedIdIsNotLookedAtAgain) {
  auto r = reader();
  Value command = validCommand("fix-me");
  command["context"] = 1.5;
  writeCommand(text(command));
  EXPECT_EQ(r.tick(liveMetadata(), kNow), std::nullopt);
  EXPECT_EQ(r.lastId(), "fix-me");
  // Corrected, same id: still ignored.
  writeCommand(text(validCommand("fix-me")));
  EXPECT_EQ(r.tick(liveMetadata(), kNow), std::nullopt);
  // A new id is acted on.
  writeCommand(text(validCommand("fixed")));
  EXPECT_EQ(r.tick(liveMetadata(), kNow), "mode");

  // Refused while not visible, and not taken up once visible again.
  writeCommand(text(validCommand("hidden")));
  Value hidden = liveMetadata();
  hidden["visible"] = false;
  EXPECT_EQ(r.tick(hidden, kNow), std::nullopt);
  EXPECT_EQ(r.tick(liveMetadata(), kNow), std::nullopt);
  EXPECT_EQ(performed, std::vector<std::string>{"mode"});
}

TEST_F(SceneCommand, EachCommandIsPerformedOnce) {
  auto r = reader();
  writeCommand(text(validCommand("once")));
  EXPECT_EQ(r.tick(liveMetadata(), kNow), "mode");
  for (int tick = 1; tick <= 5; ++tick) EXPECT_EQ(r.tick(liveMetadata(), kNow + 100 * tick), std::nullopt);
  // Only the latest id is remembered: going back to an earlier one counts as new.
  Value second = validCommand("second");
  second["command"] = "width";
  writeCommand(text(second));
  EXPECT_EQ(r.tick(liveMetadata(), kNow), "width");
  writeCommand(text(validCommand("once")));
  EXPECT_EQ(r.tick(liveMetadata(), kNow), "mode");
  EXPECT_EQ(performed, (std::vector<std::string>{"mode", "width", "mode"}));

  // An id that is not a string leaves the remembered one in place.
  writeCommand(R"({"version":1,"id":5,"command":"mode","context":42,"expires":1765000001000})");
  EXPECT_EQ(r.tick(liveMetadata(), kNow), std::nullopt);
  EXPECT_EQ(r.lastId(), "once");
}

TEST_F(SceneCommand, FileSizeAndKind) {
  auto r = reader();
  // 4096 bytes: not read at all, so the id is not taken.
  writeCommand(paddedTo(validCommand("sized"), 4096));
  EXPECT_EQ(r.tick(liveMetadata(), kNow), std::nullopt);
  EXPECT_EQ(r.lastId(), std::nullopt);
  writeCommand(paddedTo(validCommand("sized"), 4095));
  EXPECT_EQ(r.tick(liveMetadata(), kNow), "mode");

  auto fresh = reader();
  for (const char* what : {"missing", "empty", "not JSON", "array", "folder", "FIFO", "/dev/zero"}) {
    SCOPED_TRACE(what);
    fs::remove_all(path);
    const std::string w = what;
    if (w == "empty") writeCommand("");
    if (w == "not JSON") writeCommand("{\"id\":\"x\"");
    if (w == "array") writeCommand("[" + text(validCommand("x")) + "]");
    if (w == "folder") fs::create_directory(path);
    if (w == "FIFO") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (w == "/dev/zero") fs::create_symlink("/dev/zero", path);
    ::alarm(10);  // a blocking read would end the test here
    EXPECT_EQ(fresh.tick(liveMetadata(), kNow), std::nullopt);
    ::alarm(0);
    EXPECT_EQ(fresh.lastId(), std::nullopt);
  }

  // A link to a regular file is followed.
  fs::remove_all(path);
  const fs::path target = nivola::testing::testHome() / "command.json";
  nivola::testing::writeFile(target, text(validCommand("linked")));
  fs::create_symlink(target, path);
  EXPECT_EQ(fresh.tick(liveMetadata(), kNow), "mode");
  EXPECT_EQ(performed, (std::vector<std::string>{"mode", "mode"}));
}

TEST_F(SceneCommand, TheFileIsLeftInPlace) {
  auto r = reader();
  const std::string content = text(validCommand());
  writeCommand(content);
  EXPECT_EQ(r.tick(liveMetadata(), kNow), "mode");
  EXPECT_EQ(nivola::testing::readFile(path), content);
}

// Where the file system stamps from a coarse clock (or in whole seconds), a new command written
// soon after the read of the last can leave the file's identity, size and times as they were.
TEST_F(SceneCommand, ACommandRewrittenWithinOneTickOfTheReadIsSeen) {
  const nivola::testing::RamFolder ram;
  if (!ram.mounted()) GTEST_SKIP() << "mounting a ramfs takes root";
  const std::string file = (ram.path() / "scene-command.json").string();
  scene::SceneCommandReader r(file, [this](const std::string& c) { performed.push_back(c); });
  std::int64_t now = kNow;
  nivola::testing::writeFile(file, text(validCommand("id-0")));
  const bool withinOneTick =
      nivola::testing::rewriteWithinOneTick(file, text(validCommand("id-0")), text(validCommand("id-1")), [&] {
        // Acted on at the first try; read again at every later one (its id then refused).
        r.tick(liveMetadata(), ++now);
        EXPECT_EQ(r.lastId(), "id-0");
      });
  if (!withinOneTick) GTEST_SKIP() << "this kernel stamps ramfs files finely";
  EXPECT_EQ(r.tick(liveMetadata(), ++now), "mode");
  EXPECT_EQ(r.lastId(), "id-1");
  EXPECT_EQ(performed, (std::vector<std::string>{"mode", "mode"}));
}

// A file that was read and then left alone is known by its stamp; whatever the desktop
// application does to it next is read on the next tick.
TEST_F(SceneCommand, ANewCommandIsSeenOnTheNextTickHoweverItIsWritten) {
  const fs::path elsewhere = nivola::testing::testHome() / "command.json";
  struct Way {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  const std::vector<Way> ways = {
      {"rewritten in place", [&](const std::string& content) { writeCommand(content); }},
      {"replaced by rename",
       [&](const std::string& content) {
         nivola::testing::writeFile(path + ".new", content);
         fs::rename(path + ".new", path);
       }},
      {"written behind a link",
       [&](const std::string& content) {
         nivola::testing::writeFile(elsewhere, content);
         if (!fs::is_symlink(path)) {
           fs::remove(path);
           fs::create_symlink(elsewhere, path);
         }
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    performed.clear();
    fs::remove_all(path);
    fs::remove_all(elsewhere);
    auto r = reader();
    // Same length throughout, so only the stamp's times and identity can tell the files apart.
    way.write(text(validCommand("id-1")));
    ASSERT_TRUE(nivola::testing::waitUntilClockPasses(path));
    EXPECT_EQ(r.tick(liveMetadata(), kNow), "mode");
    EXPECT_EQ(r.tick(liveMetadata(), kNow + 100), std::nullopt);
    way.write(text(validCommand("id-2")));
    EXPECT_EQ(r.tick(liveMetadata(), kNow + 200), "mode");
    EXPECT_EQ(r.lastId(), "id-2");
    // Left alone for a while: nothing more.
    ASSERT_TRUE(nivola::testing::waitUntilClockPasses(path));
    EXPECT_EQ(r.tick(liveMetadata(), kNow + 300), std::nullopt);
    // Removed, then the earlier command back: a new id again, so acted on.
    fs::remove(path);
    EXPECT_EQ(r.tick(liveMetadata(), kNow + 400), std::nullopt);
    way.write(text(validCommand("id-1")));
    EXPECT_EQ(r.tick(liveMetadata(), kNow + 500), "mode");
    EXPECT_EQ(performed, (std::vector<std::string>{"mode", "mode", "mode"}));
  }
}
