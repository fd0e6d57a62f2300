// Preferences: validation, storage and the schema and options that follow them.

#include <string>
#include <vector>

#include "base/keysyms.h"
#include "engine_protocol_fixture.h"

namespace orvane::testing {
namespace {

struct Stored {
  std::int32_t count;
  bool chinese;
  bool pageKeys;
  bool learning;
};

Stored stored(const Engine& e) {
  return {e.candidateCount(), e.chinesePunctuation(), e.pageKeys(), e.systemLearning()};
}

bool operator==(const Stored& a, const Stored& b) {
  return a.count == b.count && a.chinese == b.chinese && a.pageKeys == b.pageKeys && a.learning == b.learning;
}

std::ostream& operator<<(std::ostream& os, const Stored& s) {
  return os << "{" << s.count << "," << s.chinese << "," << s.pageKeys << "," << s.learning << "}";
}

struct ConfigureCase {
  const char* name;
  json preferences;
  std::string error;  // "" for success, "json" for the JSON library's type error
  Stored after;       // starting from {7, english, page keys off, learning on}
};

class ConfigureTable : public EngineTest, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureTable, ValidatesAndStores) {
  const ConfigureCase& c = GetParam();
  engine().configure(
      {{"candidateCount", 7}, {"punctuation", "english"}, {"pageKeys", false}, {"systemLearning", true}});
  std::string error;
  try {
    engine().configure(c.preferences);
  } catch (const nlohmann::json::type_error&) {
    error = "json";
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(stored(engine()), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureTable,
    ::testing::Values(
        ConfigureCase{"EmptyObjectGivesDefaults", json::object(), "", {5, true, true, false}},
        ConfigureCase{"AllSet",
                      {{"candidateCount", 9},
                       {"punctuation", "english"},
                       {"pageKeys", false},
                       {"systemLearning", true},
                       {"defaultMode", "english"},
                       {"shiftSwitch", false},
                       {"statusBar", false},
                       {"unknown", json::array()}},
                      "",
                      {9, false, false, true}},
        ConfigureCase{"FractionDropped", {{"candidateCount", 7.5}}, "", {7, true, true, false}},
        ConfigureCase{"CountSix", {{"candidateCount", 6}}, "Invalid candidate count", {7, false, false, true}},
        ConfigureCase{"CountZero", {{"candidateCount", 0}}, "Invalid candidate count", {7, false, false, true}},
        ConfigureCase{"CountNegative", {{"candidateCount", -5}}, "Invalid candidate count", {7, false, false, true}},
        ConfigureCase{"CountTrue", {{"candidateCount", true}}, "Invalid candidate count", {7, false, false, true}},
        ConfigureCase{
            "CountWrapsNotTo5", {{"candidateCount", 4294967301LL}}, "Invalid candidate count", {7, false, false, true}},
        ConfigureCase{"CountAsString", {{"candidateCount", "7"}}, "json", {7, false, false, true}},
        ConfigureCase{"CountNull", {{"candidateCount", nullptr}}, "json", {7, false, false, true}},
        ConfigureCase{
            "PunctuationCapital", {{"punctuation", "Chinese"}}, "Invalid punctuation", {7, false, false, true}},
        ConfigureCase{"PunctuationNotString", {{"punctuation", 1}}, "json", {7, false, false, true}},
        ConfigureCase{"BadPunctuationStoresNoCount",
                      {{"candidateCount", 9}, {"punctuation", "fullwidth"}},
                      "Invalid punctuation",
                      {7, false, false, true}},
        ConfigureCase{"PageKeysStringAfterCountStored",
                      {{"candidateCount", 9}, {"punctuation", "chinese"}, {"pageKeys", "yes"}},
                      "json",
                      {9, true, false, true}},
        ConfigureCase{"LearningNotBoolean", {{"systemLearning", 1}}, "json", {5, true, true, true}},
        ConfigureCase{
            "DefaultModeNotString", {{"defaultMode", false}, {"systemLearning", true}}, "json", {5, true, true, true}},
        ConfigureCase{"ShiftSwitchNotBoolean", {{"shiftSwitch", "on"}}, "json", {5, true, true, false}},
        ConfigureCase{"StatusBarNotBoolean", {{"statusBar", 0}}, "json", {5, true, true, false}},
        ConfigureCase{"NotAnObject", json::array({1}), "json", {7, false, false, true}}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, ConfigureRequestAnswersAndAppliesAtOnce) {
  EXPECT_EQ(call({{"method", "configure"}, {"id", 1}, {"candidateCount", 9}, {"punctuation", "english"}}),
            (json{{"configured", true}}));
  EXPECT_EQ(schema(), "orvane_9");
  EXPECT_TRUE(option("ascii_punct"));
  const auto revision = engine().revision();
  EXPECT_EQ(errorOf({{"method", "configure"}, {"candidateCount", 8}}), "Invalid candidate count");
  EXPECT_EQ(errorOf({{"method", "configure"}, {"punctuation", "none"}}), "Invalid punctuation");
  EXPECT_EQ(engine().revision(), revision);
  EXPECT_EQ(call({{"method", "configure"}}), (json{{"configured", true}}));
  EXPECT_EQ(schema(), "orvane");
  EXPECT_FALSE(option("ascii_punct"));
}

TEST_F(EngineTest, PageSizeFollowsTheCandidateCount) {
  for (const int count : {9, 7, 5}) {
    call({{"method", "configure"}, {"candidateCount", count}});
    json reply = key('s');
    const std::string suffix = count == 5 ? "" : "_" + std::to_string(count);
    EXPECT_EQ(schema(), "orvane" + suffix);
    reply = key('h');
    reply = key('i');
    EXPECT_EQ(reply.at("pageSize"), count);
    EXPECT_EQ(reply.at("candidates").size(), static_cast<std::size_t>(count));
    call({{"method", "clear"}});
    reply = englishType("th");
    EXPECT_EQ(schema(), "orvane_english_words" + suffix);
    EXPECT_EQ(reply.at("pageSize"), count);
    EXPECT_EQ(reply.at("candidates").size(), static_cast<std::size_t>(count));
    call({{"method", "clear"}});
  }
}

TEST_F(EngineTest, PreferencesWaitForTheCompositionToEnd) {
  json reply = compose("shi");
  EXPECT_EQ(reply.at("pageSize"), 5);
  call({{"method", "configure"}, {"candidateCount", 9}, {"punctuation", "english"}});
  EXPECT_EQ(schema(), "orvane");
  EXPECT_FALSE(option("ascii_punct"));
  reply = call({{"method", "page"}, {"revision", engine().revision()}});
  EXPECT_EQ(reply.at("pageSize"), 5);
  reply = call({{"method", "clear"}});
  EXPECT_EQ(schema(), "orvane") << "the clear itself still ran on the old schema";
  reply = compose("shi");
  EXPECT_EQ(schema(), "orvane_9");
  EXPECT_EQ(reply.at("pageSize"), 9);
  EXPECT_TRUE(option("ascii_punct"));
}

TEST_F(EngineTest, PunctuationFollowsWithoutASchemaSwitch) {
  rime()->set_option(session(), "ascii_mode", True);
  call({{"method", "configure"}, {"punctuation", "english"}});
  EXPECT_EQ(schema(), "orvane");
  EXPECT_TRUE(option("ascii_punct"));
  EXPECT_TRUE(option("ascii_mode")) << "only a schema switch turns it off";
  engine().configure({{"punctuation", "chinese"}});  // stored, applied by the next request
  call({{"method", "clear"}});
  EXPECT_FALSE(option("ascii_punct"));
  EXPECT_TRUE(option("ascii_mode"));
}

TEST_F(EngineTest, SchemaSwitchTurnsAsciiModeOffAndKeepsLearning) {
  rime()->set_option(session(), "ascii_mode", True);
  rime()->set_option(session(), "incognito_mode", False);
  englishKey('a');
  EXPECT_EQ(schema(), "orvane_english_words");
  EXPECT_FALSE(option("ascii_mode"));
  EXPECT_FALSE(option("incognito_mode"));
  englishKey(nivola::keysym::kEscape);
  rime()->set_option(session(), "incognito_mode", True);
  key('a');
  EXPECT_EQ(schema(), "orvane");
  EXPECT_TRUE(option("incognito_mode"));
}

TEST_F(EngineTest, SchemaUnavailableWhenTheSessionIsGone) {
  {
    Engine::Session gone = engine().openSession();
    rime()->destroy_session(gone.id());  // librime dropped it behind the engine's back
    std::string error;
    try {
      engine().request(gone, {{"method", "clear"}});
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "Schema unavailable");
  }
  EXPECT_EQ(errorOf({{"method", "clear"}}), "");
}

}  // namespace
}  // namespace orvane::testing
