#include "finder_tools/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using finder_tools::CutItem;
using finder_tools::DecodingError;
using finder_tools::EncodingError;
using finder_tools::FinderRequest;
using finder_tools::ToolFailure;
using finder_tools::ToolPreferences;

TEST(ToolFailureTest, DescriptionIsTheMessage) {
  const ToolFailure failure("文件名无效");
  EXPECT_EQ(failure.message, "文件名无效");
  EXPECT_STREQ(failure.what(), "文件名无效");
}

TEST(FinderRequestTest, InitialiserDefaults) {
  const FinderRequest request{"cut"};
  EXPECT_EQ(request.action, "cut");
  EXPECT_TRUE(request.paths.empty());
  EXPECT_FALSE(request.target);
  EXPECT_FALSE(request.value);
  EXPECT_FALSE(request.external);
}

TEST(FinderRequestTest, DecodesRequiredAndOptionalKeys) {
  const FinderRequest minimal = FinderRequest::decode(R"({"action":"cut","paths":[]})");
  EXPECT_EQ(minimal.action, "cut");
  EXPECT_TRUE(minimal.paths.empty());
  EXPECT_FALSE(minimal.target);
  EXPECT_FALSE(minimal.value);
  EXPECT_FALSE(minimal.external);

  const FinderRequest full = FinderRequest::decode(
      R"({"paths":["/a","/b c"],"external":false,"value":"builtin:home","target":"/t","action":"copy-to","extra":7})");
  EXPECT_EQ(full.action, "copy-to");
  EXPECT_EQ(full.paths, (std::vector<std::string>{"/a", "/b c"}));
  EXPECT_EQ(full.target, "/t");
  EXPECT_EQ(full.value, "builtin:home");
  ASSERT_TRUE(full.external.has_value());
  EXPECT_FALSE(*full.external);
}

TEST(FinderRequestTest, NullMeansAbsentAndIsNotWrittenBack) {
  const FinderRequest request =
      FinderRequest::decode(R"({"action":"x","paths":["/a"],"external":null,"value":null,"target":null})");
  EXPECT_FALSE(request.value);
  EXPECT_FALSE(request.external);
  EXPECT_FALSE(request.target);
  const auto written = nlohmann::json::parse(request.encode());
  EXPECT_EQ(written, nlohmann::json::parse(R"({"action":"x","paths":["/a"]})"));
}

TEST(FinderRequestTest, UnknownActionStillDecodes) {
  EXPECT_EQ(FinderRequest::decode(R"({"action":"no-such-tool","paths":["/missing"]})").action, "no-such-tool");
}

TEST(FinderRequestTest, MalformedRequestsFailAsAWhole) {
  const char* cases[] = {
      R"({"action":"cut"})",                                // paths required
      R"({"paths":[]})",                                    // action required
      R"({"action":null,"paths":[]})",                      // null is not a string
      R"({"action":"cut","paths":null})",                   // nor an array
      R"({"action":1,"paths":[]})",                         // number for action
      R"({"action":"cut","paths":"/a"})",                   // string for paths
      R"({"action":"cut","paths":["/a",2]})",               // one bad path
      R"({"action":"x","paths":["/a"],"external":"yes"})",  // string for external
      R"({"action":"x","paths":["/a"],"external":1})",      // number for external
      R"({"action":"x","paths":[],"target":5})",
      R"({"action":"x","paths":[],"value":true})",
      R"(["cut"])",
      R"("cut")",
      "",
      R"({"action":"cut","paths":[]} trailing)",
      "{\"action\":\"\xff\",\"paths\":[]}",  // invalid UTF-8 is an error, never replaced
  };
  for (const char* text : cases) {
    EXPECT_THROW(FinderRequest::decode(text), DecodingError) << text;
  }
}

TEST(FinderRequestTest, EncodesCompactlyAndRoundTrips) {
  const FinderRequest request{"new-file", {"/Users/u/报告.txt", "/a \"q\""}, "/Users/u", "template:ab", true};
  const std::string text = request.encode();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_NE(text.find("报告"), std::string::npos);  // raw UTF-8
  const FinderRequest back = FinderRequest::decode(text);
  EXPECT_EQ(back.action, request.action);
  EXPECT_EQ(back.paths, request.paths);
  EXPECT_EQ(back.target, request.target);
  EXPECT_EQ(back.value, request.value);
  EXPECT_EQ(back.external, request.external);
}

TEST(FinderRequestTest, InvalidUtf8CannotBeEncoded) {
  const FinderRequest request{"copy-path", {"/bad\xff"}};
  EXPECT_THROW(request.encode(), EncodingError);
}

TEST(ToolPreferencesTest, DefaultsFromEmptyOrUnknownObjects) {
  for (const char* text :
       {"{}", R"({"other":1,"favourites":["/x"]})", R"({"favorites":null,"templates":null,"cut":null,"menu":null})"}) {
    const ToolPreferences preferences = ToolPreferences::decode(text);
    EXPECT_TRUE(preferences.favorites.empty()) << text;
    EXPECT_TRUE(preferences.templates.empty()) << text;
    EXPECT_TRUE(preferences.cut.empty()) << text;
    EXPECT_EQ(preferences.menu, finder_tools::FinderMenuPreferences{}) << text;
  }
  const ToolPreferences defaults;
  EXPECT_EQ(defaults.menu.layout, "flat");
  EXPECT_TRUE(defaults.menu.showIcons);
  EXPECT_TRUE(defaults.menu.compact);
  EXPECT_TRUE(defaults.menu.hiddenActions.empty());
}

TEST(ToolPreferencesTest, RoundTripKeepsEverythingAndWritesAllKeys) {
  ToolPreferences preferences;
  preferences.favorites = {"/Users/u/Work", "/Volumes/盘"};
  preferences.templates = {{"合同.docx", "/t/合同.docx"}, {"a.txt", "/t/a.txt"}};
  preferences.cut = {{"/b", 18446744073709551615ull, 0.25}, {"/c", 0, 1700000000.123456}};
  preferences.menu = {"grouped", false, false, {"airdrop", "png"}};

  const std::string text = preferences.encode();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const ToolPreferences back = ToolPreferences::decode(text);
  EXPECT_EQ(back.favorites, preferences.favorites);
  ASSERT_EQ(back.templates.size(), 2u);
  EXPECT_EQ(back.templates[0].name, "合同.docx");
  EXPECT_EQ(back.templates[1].path, "/t/a.txt");
  ASSERT_EQ(back.cut.size(), 2u);
  EXPECT_EQ(back.cut[0].size, 18446744073709551615ull);
  EXPECT_EQ(back.cut[0].modified, 0.25);
  EXPECT_EQ(back.cut[1].modified, 1700000000.123456);  // exact: matching compares exactly
  EXPECT_EQ(back.menu, preferences.menu);

  const auto empty = nlohmann::json::parse(ToolPreferences{}.encode());
  for (const char* key : {"favorites", "templates", "cut", "menu"}) EXPECT_TRUE(empty.contains(key)) << key;
  EXPECT_EQ(empty["menu"].size(), 4u);
}

TEST(ToolPreferencesTest, CutItemNumbers) {
  const auto cut = ToolPreferences::decode(R"({"cut":[{"path":"/b","size":1,"modified":0.25},
                                                     {"path":"/c","size":0,"modified":3}]})")
                       .cut;
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].modified, 0.25);
  EXPECT_EQ(cut[1].modified, 3.0);
}

TEST(ToolPreferencesTest, OneMalformedEntryFailsTheWholeRecord) {
  const char* cases[] = {
      R"({"favorites":["/a"],"cut":[{"path":"/b","size":1}]})",  // cut item lacks modified
      R"({"menu":{"layout":"flat"}})",                           // menu lacks three keys
      R"({"cut":[{"path":"/b","size":-1,"modified":0}]})",
      R"({"cut":[{"path":"/b","size":1.5,"modified":0}]})",
      R"({"cut":[{"path":"/b","size":1e3,"modified":0}]})",
      R"({"cut":[{"path":"/b","size":18446744073709551616,"modified":0}]})",
      R"({"cut":[{"path":"/b","size":true,"modified":0}]})",
      R"({"cut":[{"path":"/b","size":1,"modified":false}]})",
      R"({"cut":[{"path":"/b","size":1,"modified":"0"}]})",
      R"({"cut":[{"path":"/b","size":1,"modified":null}]})",
      R"({"cut":{"path":"/b","size":1,"modified":0}})",
      R"({"templates":[{"name":"a"}]})",
      R"({"templates":[{"name":"a","path":3}]})",
      R"({"templates":["a"]})",
      R"({"templates":{"name":"a","path":"/a"}})",
      R"({"favorites":"/a"})",
      R"({"favorites":["/a",null]})",
      R"({"menu":{"layout":"flat","showIcons":1,"compact":true,"hiddenActions":[]}})",
      R"({"menu":[]})",
      R"({"menu":"flat"})",
      R"([])",
      "not json",
  };
  for (const char* text : cases) {
    EXPECT_THROW(ToolPreferences::decode(text), DecodingError) << text;
  }
}
