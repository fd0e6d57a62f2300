#include "finder_tools/menu_preferences.h"

#include <gtest/gtest.h>

#include "finder_tools/actions.h"
#include "finder_tools/records.h"

using finder_tools::DecodingError;
using finder_tools::FinderMenuPreferences;
using finder_tools::ToolFailure;

namespace {
void expectInvalid(const FinderMenuPreferences& preferences) {
  try {
    preferences.validated();
    ADD_FAILURE() << "accepted " << preferences.encode();
  } catch (const ToolFailure& failure) {
    EXPECT_EQ(failure.message, "右键菜单配置无效");
  }
}
}  // namespace

TEST(FinderMenuPreferencesTest, ValidPreferencesComeBackUnchanged) {
  const FinderMenuPreferences defaults;
  EXPECT_EQ(defaults.validated(), defaults);
  const FinderMenuPreferences grouped{"grouped", false, false, {"airdrop", "new-file"}};
  EXPECT_EQ(grouped.validated(), grouped);
  const FinderMenuPreferences everything{"flat", true, true, finder_tools::toolActions()};
  EXPECT_EQ(everything.validated(), everything);
}

TEST(FinderMenuPreferencesTest, InvalidPreferencesAreRefused) {
  expectInvalid({"Flat", true, true, {}});
  expectInvalid({"", true, true, {}});
  expectInvalid({"flat", true, true, {"airdrop", "airdrop"}});
  expectInvalid({"flat", true, true, {"images"}});
  expectInvalid({"flat", true, true, {"Airdrop"}});
  auto tooMany = finder_tools::toolActions();
  tooMany.push_back("new-file");
  expectInvalid({"flat", true, true, tooMany});
}

TEST(FinderMenuPreferencesTest, EqualityComparesEveryFieldInOrder) {
  const FinderMenuPreferences a{"flat", true, true, {"png", "jpeg"}};
  EXPECT_EQ(a, (FinderMenuPreferences{"flat", true, true, {"png", "jpeg"}}));
  EXPECT_NE(a, (FinderMenuPreferences{"flat", true, true, {"jpeg", "png"}}));
  EXPECT_NE(a, (FinderMenuPreferences{"grouped", true, true, {"png", "jpeg"}}));
  EXPECT_NE(a, (FinderMenuPreferences{"flat", false, true, {"png", "jpeg"}}));
  EXPECT_NE(a, (FinderMenuPreferences{"flat", true, false, {"png", "jpeg"}}));
}

TEST(FinderMenuPreferencesTest, JsonRoundTripWithTheFourKeys) {
  const FinderMenuPreferences preferences{"grouped", false, true, {"airdrop"}};
  const auto json = nlohmann::json::parse(preferences.encode());
  EXPECT_EQ(json, nlohmann::json::parse(
                      R"({"layout":"grouped","showIcons":false,"compact":true,"hiddenActions":["airdrop"]})"));
  EXPECT_EQ(FinderMenuPreferences::decode(preferences.encode()), preferences);
  // Decoding does not validate: that is validated()'s job.
  EXPECT_EQ(FinderMenuPreferences::decode(
                R"({"hiddenActions":["x","x"],"compact":false,"showIcons":true,"layout":"Flat","more":1})")
                .layout,
            "Flat");
}

TEST(FinderMenuPreferencesTest, MissingOrMistypedKeysDoNotDecode) {
  const char* cases[] = {
      R"({"showIcons":true,"compact":true,"hiddenActions":[]})",
      R"({"layout":"flat","compact":true,"hiddenActions":[]})",
      R"({"layout":"flat","showIcons":true,"hiddenActions":[]})",
      R"({"layout":"flat","showIcons":true,"compact":true})",
      R"({"layout":null,"showIcons":true,"compact":true,"hiddenActions":[]})",
      R"({"layout":"flat","showIcons":"true","compact":true,"hiddenActions":[]})",
      R"({"layout":"flat","showIcons":true,"compact":0,"hiddenActions":[]})",
      R"({"layout":"flat","showIcons":true,"compact":true,"hiddenActions":"png"})",
      R"({"layout":"flat","showIcons":true,"compact":true,"hiddenActions":[1]})",
      R"("flat")",
  };
  for (const char* text : cases) EXPECT_THROW(FinderMenuPreferences::decode(text), DecodingError) << text;
}
