// The scene metadata record: every component reads it through one reader, so a field means the
// same to all of them, whatever odd value a hand-made or damaged record holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "scene_files/scene_metadata.h"

namespace scene = orvane::scene;
using nivola::json::Value;

namespace {

TEST(SceneRecord, ContextReadsAsOneRuleForEveryOddValue) {
  struct Case {
    const char* name;
    std::optional<Value> context;  // nothing: the key is missing
    std::optional<std::uint64_t> read;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"integer", Value(12), 12},
      {"largest unsigned", Value(UINT64_MAX), UINT64_MAX},
      {"zero", Value(0), 0},
      // JSON has one kind of number: a whole value written with a point is the same number.
      {"whole double", Value(12.0), 12},
      // Neither wrapped around to 2^64 - 1 nor dropped to a different number.
      {"negative", Value(-1), std::nullopt},
      {"negative double", Value(-12.0), std::nullopt},
      // Not truncated to 1.
      {"fractional", Value(1.5), std::nullopt},
      {"2^64", Value(18446744073709551616.0), std::nullopt},
      {"huge", Value(1e300), std::nullopt},
      {"infinite", Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"not a number", Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      // Past 2^53 every unsigned integer stays itself, never rounded to its neighbour.
      {"2^53 + 1", Value(9007199254740993ull), 9007199254740993ull},
      {"string", Value("12"), std::nullopt},
      {"boolean", Value(true), std::nullopt},
      {"null", Value(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value metadata = {{"visible", true}, {"status", 136}};
    if (c.context) metadata["context"] = *c.context;
    const scene::SceneMetadata read = scene::readSceneMetadata(metadata);
    EXPECT_EQ(read.context, c.read);
    EXPECT_EQ(read.contextOrZero(), c.read.value_or(0));
    // A lease or command naming a context reads it by the same rule, 0 naming none.
    EXPECT_EQ(scene::namedContext(metadata), c.read == 0u ? std::nullopt : c.read);
    // The counters and status follow the same rule.
    Value counters = {{"pulse", metadata.value("context", Value())}, {"status", metadata.value("context", Value())}};
    const scene::SceneMetadata asCounters = scene::readSceneMetadata(counters);
    EXPECT_EQ(asCounters.pulse, c.read);
    EXPECT_EQ(asCounters.status, c.read.value_or(0));
  }
}

TEST(SceneRecord, FlagsCountOnlyAsTheBooleanTrue) {
  for (const Value& flag : {Value(1), Value("true"), Value(false), Value(nullptr)}) {
    const auto read = scene::readSceneMetadata({{"visible", flag}, {"desktopAllowed", flag}, {"context", 5}});
    EXPECT_FALSE(read.visible) << flag.dump();
    EXPECT_FALSE(read.desktopAllowed) << flag.dump();
    EXPECT_EQ(read.context, 5u);
  }
  const auto read = scene::readSceneMetadata({{"visible", true}, {"desktopAllowed", true}});
  EXPECT_TRUE(read.visible);
  EXPECT_TRUE(read.desktopAllowed);
  // Not an object: nothing is there.
  for (const Value& notObject : {Value(), Value::array({true}), Value(7)}) {
    const auto none = scene::readSceneMetadata(notObject);
    EXPECT_FALSE(none.visible);
    EXPECT_EQ(none.context, std::nullopt);
    EXPECT_EQ(none.status, 0u);
  }
}

TEST(SceneRecord, WriterGivesTheSessionsKeysAndTheReaderTakesThemBack) {
  scene::SceneMetadata written;
  written.visible = true;
  written.time = 1765000000123.0;
  written.status = scene::kStatusAlways | scene::kStatusVisible | scene::kStatusChinese;
  written.pulse = 7;
  written.group = 2;
  written.zone = 3;
  written.context = (std::uint64_t{1} << 40) + 9;
  written.commitCount = 0;
  const Value json = scene::sceneMetadataJson(written);
  EXPECT_EQ(json, (Value{{"visible", true},
                         {"time", 1765000000123.0},
                         {"status", 137},
                         {"pulse", 7},
                         {"group", 2},
                         {"zone", 3},
                         {"context", (std::uint64_t{1} << 40) + 9},
                         {"commitCount", 0}}));
  EXPECT_EQ(nivola::json::dumpCompact(json),
            R"({"commitCount":0,"context":1099511627785,"group":2,"pulse":7,"status":137,"time":1765000000123.0,)"
            R"("visible":true,"zone":3})");
  const auto read = scene::readSceneMetadata(json);
  EXPECT_EQ(read.context, written.context);
  EXPECT_EQ(read.pulse, 7u);
  EXPECT_EQ(read.commitCount, 0u);
  EXPECT_TRUE(read.has(scene::kStatusChinese));
  EXPECT_FALSE(read.has(scene::kStatusFullWidth));

  // No session: three keys only.
  scene::SceneMetadata none;
  none.time = 5;
  EXPECT_EQ(scene::sceneMetadataJson(none), (Value{{"visible", false}, {"status", 0}, {"time", 5.0}}));
}

TEST(SceneRecord, EveryStatusWrittenReadsBackTheSame) {
  constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::uint64_t status;
  };
  const Case cases[] = {
      {"none", 0}, {"visible chinese", 137}, {"2^63 - 1", kTwo63 - 1}, {"2^63", kTwo63}, {"2^64 - 1", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene::SceneMetadata written;
    written.status = c.status;
    const Value json = scene::sceneMetadataJson(written);
    EXPECT_EQ(scene::readSceneMetadata(json).status, c.status);
    // As the state file carries it.
    const auto text = nivola::json::parse(nivola::json::dumpCompact(json));
    ASSERT_TRUE(text);
    EXPECT_EQ(scene::readSceneMetadata(*text).status, c.status);
    // The completion clears the visible bit of a record not selected, and only that bit.
    for (const bool selected : {true, false}) {
      Value completed = json;
      Value none;
      scene::completeSceneMetadata(completed, selected, 42, true, none);
      const scene::SceneMetadata read = scene::readSceneMetadata(completed);
      EXPECT_EQ(read.status, selected ? c.status : c.status & ~scene::kStatusVisible) << selected;
      EXPECT_EQ(read.processIdentifier, 42u);
    }
  }
}

}  // namespace
