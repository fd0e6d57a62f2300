// The built engine data through librime itself: the six schemas with their page sizes, their
// switches, pinyin with the phrase and English tables, Simplified output, Chinese punctuation
// and the English word schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <rime_api.h>

#include "engine/engine.h"
#include "engine_fixture.h"

namespace orvane {
namespace {

class EngineDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.initialize(testing::distDir(), nivola::testing::testHome() / "user");
    api = rime_get_api();
    session = engine.session().id();
  }

  // Types `keys` from an empty composition; returns the first page.
  std::vector<std::string> type(const char* keys, int* pageSize = nullptr) {
    api->clear_composition(session);
    EXPECT_TRUE(api->simulate_key_sequence(session, keys)) << keys;
    RIME_STRUCT(RimeContext, context);
    std::vector<std::string> page;
    if (api->get_context(session, &context)) {
      for (int i = 0; i < context.menu.num_candidates; ++i) page.push_back(context.menu.candidates[i].text);
      if (pageSize) *pageSize = context.menu.page_size;
      api->free_context(&context);
    }
    return page;
  }

  std::string commit() {
    RIME_STRUCT(RimeCommit, committed);
    std::string text;
    if (api->get_commit(session, &committed)) {
      text = committed.text ? committed.text : "";
      api->free_commit(&committed);
    }
    return text;
  }

  Engine engine;
  const rime_api_t* api = nullptr;
  RimeSessionId session = 0;
};

TEST_F(EngineDataTest, SixSchemasWithTheirPageSizesAndSwitches) {
  const struct {
    const char* id;
    int pageSize;
    const char* keys;
  } schemas[] = {{"orvane", 5, "ni"},
                 {"orvane_7", 7, "ni"},
                 {"orvane_9", 9, "ni"},
                 {"orvane_english_words", 5, "he"},
                 {"orvane_english_words_7", 7, "he"},
                 {"orvane_english_words_9", 9, "he"}};
  for (const auto& schema : schemas) {
    ASSERT_TRUE(api->select_schema(session, schema.id));
    char current[128] = {};
    ASSERT_TRUE(api->get_current_schema(session, current, sizeof current));
    EXPECT_STREQ(current, schema.id);
    int pageSize = 0;
    EXPECT_EQ(type(schema.keys, &pageSize).size(), static_cast<std::size_t>(schema.pageSize)) << schema.id;
    EXPECT_EQ(pageSize, schema.pageSize) << schema.id;

    RimeConfig config = {};
    ASSERT_TRUE(api->schema_open(schema.id, &config)) << schema.id;
    std::set<std::string> switches;
    const size_t count = api->config_list_size(&config, "switches");
    for (size_t i = 0; i < count; ++i) {
      const std::string key = "switches/@" + std::to_string(i) + "/name";
      if (const char* name = api->config_get_cstring(&config, key.c_str())) switches.insert(name);
    }
    api->config_close(&config);
    for (const char* option : {"ascii_mode", "ascii_punct", "incognito_mode"}) {
      EXPECT_TRUE(switches.count(option)) << schema.id << " lacks " << option;
    }
  }
}

TEST_F(EngineDataTest, PinyinOffersSimplifiedWordsPhrasesAndEnglish) {
  EXPECT_EQ(type("nihao").at(0), "你好");
  EXPECT_EQ(type("guojia").at(0), "国家");
  EXPECT_EQ(type("zhuomianchongwu").at(0), "桌面宠物");
  const std::vector<std::string> hello = type("hello");
  EXPECT_NE(std::find(hello.begin(), hello.end(), "hello"), hello.end());
  // Abbreviated syllables.
  EXPECT_EQ(type("nih").at(0), "你好");
  // The traditional state shows the same words in traditional characters.
  api->set_option(session, "zh_trad", True);
  EXPECT_EQ(type("guojia").at(0), "國家");
  EXPECT_EQ(type("zhuomianchongwu").at(0), "桌面寵物");
  api->set_option(session, "zh_trad", False);
  EXPECT_EQ(type("guojia").at(0), "国家");
}

// Every entry of the own phrase table, as "text" and "syllables separated by spaces".
std::vector<std::pair<std::string, std::string>> ownPhrases() {
  std::ifstream in(testing::distDir() / "data" / "orvane_phrases.dict.yaml");
  std::vector<std::pair<std::string, std::string>> phrases;
  bool body = false;
  for (std::string line; std::getline(in, line);) {
    if (!body) {
      body = line == "...";
      continue;
    }
    std::istringstream fields(line);
    std::string text, code;
    if (std::getline(fields, text, '\t') && std::getline(fields, code, '\t')) phrases.emplace_back(text, code);
  }
  return phrases;
}

std::string joined(std::string code, char separator) {
  std::string out;
  for (const char c : code) {
    if (c != ' ') {
      out += c;
    } else if (separator) {
      out += separator;
    }
  }
  return out;
}

TEST_F(EngineDataTest, EveryOwnPhraseComesFirstForItsFullPinyin) {
  const auto phrases = ownPhrases();
  ASSERT_GE(phrases.size(), 30u);
  for (const auto& [text, code] : phrases) {
    for (const char separator : {'\0', '\''}) {
      const std::string keys = joined(code, separator);
      const auto page = type(keys.c_str());
      ASSERT_FALSE(page.empty()) << keys;
      EXPECT_EQ(page.front(), text) << keys;
    }
  }
}

TEST_F(EngineDataTest, OwnPhrasesLeaveOtherInputToTheDictionary) {
  // Abbreviations and longer input: the phrase table offers nothing first there.
  const struct {
    const char* keys;
    const char* phrase;
  } cases[] = {{"zc", "桌宠"}, {"sc", "收藏"}, {"jt", "截图"}, {"zhuochongde", "桌宠"}, {"houxuancide", "候选词"}};
  for (const auto& c : cases) {
    const auto page = type(c.keys);
    ASSERT_FALSE(page.empty()) << c.keys;
    EXPECT_NE(page.front(), c.phrase) << c.keys;
  }
  EXPECT_EQ(type("memeda").at(0), "么么哒");
}

TEST_F(EngineDataTest, OwnPhrasesJoinLongerInput) {
  const struct {
    const char* keys;
    const char* sentence;
  } cases[] = {{"wodezhuochong", "我的桌宠"}, {"houxuancichuangkou", "候选词窗口"}, {"memedawoaini", "么么哒我爱你"}};
  for (const auto& c : cases) {
    const auto page = type(c.keys);
    ASSERT_FALSE(page.empty()) << c.keys;
    EXPECT_EQ(page.front(), c.sentence) << c.keys;
  }
}

TEST_F(EngineDataTest, VariantCharactersStayOffTheFirstPage) {
  ASSERT_TRUE(api->select_schema(session, "orvane_9"));  // the largest first page
  const struct {
    const char* keys;
    const char* variant;
    const char* standard;
  } cases[] = {
      {"nicheng", "暱", "昵称"},
      {"qinni", "暱", "亲昵"},
      {"shashoujian", "鐗", "杀手锏"},
      {"nihao", "妳", "你好"},
      {"tamen", "牠", "它们"},
      {"liaojie", "暸", "了解"},
      {"liulian", "梿", "榴莲"},
      {"ni", "妳", "你"},
      {"ta", "牠", "他"},
      {"chexiao", "撤消", "撤销"},
      {"meitixiaopu", "舖", "美体小铺"},
      {"paodan", "砲", "炮弹"},
      // Traditional characters left in the simplified word lists.
      {"gei", "給", "给"},
      {"dui", "對", "对"},
      {"hou", "後", "后"},
  };
  for (const auto& c : cases) {
    const auto page = type(c.keys);
    ASSERT_FALSE(page.empty()) << c.keys;
    for (const std::string& candidate : page) {
      EXPECT_EQ(candidate.find(c.variant), std::string::npos) << c.keys << ": " << candidate;
    }
    EXPECT_NE(std::find(page.begin(), page.end(), c.standard), page.end()) << c.keys;
  }
}

TEST_F(EngineDataTest, SoftwareWordsComeFirst) {
  const struct {
    const char* keys;
    const char* word;
  } cases[] = {{"shitu", "视图"}, {"xiancheng", "线程"},    {"chaoshi", "超时"},      {"jieduan", "截断"},
               {"xishu", "稀疏"}, {"sanliebiao", "散列表"}, {"renzhengqi", "认证器"}, {"fenyeqi", "分页器"},
               {"yilai", "依赖"}, {"yichu", "移除"}};
  for (const auto& c : cases) {
    const auto page = type(c.keys);
    ASSERT_FALSE(page.empty()) << c.keys;
    EXPECT_EQ(page.front(), c.word) << c.keys;
  }
}

// Software words outrank their homophones, but not the words everyone types every day.
TEST_F(EngineDataTest, EverydayWordsKeepTheirPlace) {
  const struct {
    const char* keys;
    const char* word;
  } cases[] = {{"qishi", "其实"}, {"beijing", "北京"}, {"mingtian", "明天"}, {"pengyou", "朋友"}};
  for (const auto& c : cases) {
    const auto page = type(c.keys);
    ASSERT_FALSE(page.empty()) << c.keys;
    EXPECT_EQ(page.front(), c.word) << c.keys;
  }
}

TEST_F(EngineDataTest, ChinesePunctuationUnlessAsciiPunct) {
  api->clear_composition(session);
  EXPECT_TRUE(api->process_key(session, ',', 0));
  EXPECT_EQ(commit(), "，");
  EXPECT_TRUE(api->process_key(session, '.', 0));
  EXPECT_EQ(commit(), "。");

  api->set_option(session, "ascii_punct", True);
  EXPECT_FALSE(api->process_key(session, ',', 0));
  EXPECT_EQ(commit(), "");
}

TEST_F(EngineDataTest, EnglishSchemaOffersWordsFromTheWordList) {
  ASSERT_TRUE(api->select_schema(session, "orvane_english_words"));
  EXPECT_EQ(type("hello").at(0), "hello");
  const std::vector<std::string> completions = type("hel");
  EXPECT_NE(std::find(completions.begin(), completions.end(), "help"), completions.end());
  EXPECT_EQ(type("Hello").at(0), "hello");
  EXPECT_EQ(type("alice").at(0), "Alice");
  EXPECT_TRUE(type("qzxj").empty());
}

}  // namespace
}  // namespace orvane
