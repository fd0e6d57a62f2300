#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "finder_tools/menu_snapshot.h"
#include "finder_tools/tool_core.h"
#include "platform/bundle.h"
#include "platform/notifications.h"
#include "platform/runloop.h"
#include "platform/workspace.h"
#include "test_support.h"

namespace fs = std::filesystem;
using finder_tools::FinderMenuContext;
using finder_tools::FinderMenuDestination;
using finder_tools::FinderMenuSnapshot;
using finder_tools::ToolFailure;
using finder_tools::ToolPreferences;
using nlohmann::json;

namespace {

std::string failure(const FinderMenuSnapshot& snapshot) {
  try {
    snapshot.validated();
  } catch (const ToolFailure& error) {
    return error.message;
  }
  return "";
}

const std::string kHex64 = std::string(64, 'a');

// The snapshot text of a valid snapshot with `change` applied to its JSON.
std::string textWith(const std::function<void(json&)>& change) {
  json value = FinderMenuSnapshot().toJSON();
  change(value);
  return value.dump();
}

}  // namespace

TEST(MenuSnapshot, DefaultsAndNames) {
  const FinderMenuSnapshot snapshot;
  EXPECT_EQ(snapshot.version, 1);
  EXPECT_EQ(snapshot.preferences, finder_tools::FinderMenuPreferences());
  EXPECT_EQ(snapshot.applications, std::vector<std::string>{"terminal"});
  EXPECT_FALSE(snapshot.hasCut);
  EXPECT_EQ(FinderMenuSnapshot::changed(), "com.orvane.nivola.finder.menu-snapshot.v1");
  EXPECT_EQ(FinderMenuSnapshot::requested(), "com.orvane.nivola.finder.menu-request.v1");
  EXPECT_EQ(FinderMenuSnapshot::cacheKey(), "NivolaMenuSnapshotV1");
  EXPECT_EQ(snapshot.encode(),
            R"({"applications":["terminal"],"favorites":[],"hasCut":false,"preferences":{"compact":true,)"
            R"("hiddenActions":[],"layout":"flat","showIcons":true},"templates":[],"version":1})");
}

TEST(MenuSnapshot, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(FinderMenuSnapshot&)> change;
    std::string message;  // empty: valid
  };
  const auto favorite = [](std::string value) { return FinderMenuDestination{"f", std::move(value)}; };
  const auto templ = [](std::string value) { return FinderMenuDestination{"t", std::move(value)}; };
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, ""},
      {"version 2 wins over bad preferences",
       [](auto& s) {
         s.version = 2;
         s.preferences.layout = "x";
       },
       "菜单快照无效"},
      {"65 favourites", [&](auto& s) { s.favorites.assign(65, favorite("favorite:/a")); }, "菜单快照无效"},
      {"64 favourites", [&](auto& s) { s.favorites.assign(64, favorite("favorite:/a")); }, ""},
      {"65 templates", [&](auto& s) { s.templates.assign(65, templ("template:" + kHex64)); }, "菜单快照无效"},
      {"nine applications", [](auto& s) { s.applications.assign(9, "terminal"); }, "菜单快照无效"},
      {"terminal twice",
       [](auto& s) {
         s.applications = {"terminal", "terminal"};
       },
       ""},
      {"unknown application",
       [](auto& s) {
         s.applications = {"terminal", "xterm"};
       },
       "应用菜单无效"},
      {"layout case differs", [](auto& s) { s.preferences.layout = "Grouped"; }, "右键菜单配置无效"},
      {"hidden cut twice",
       [](auto& s) {
         s.preferences.hiddenActions = {"cut", "cut"};
       },
       "右键菜单配置无效"},
      {"favourite without slash", [&](auto& s) { s.favorites = {favorite("favorite:a")}; }, "常用目录菜单无效"},
      {"favourite with NUL", [&](auto& s) { s.favorites = {favorite(std::string("favorite:/a\0b", 13))}; },
       "常用目录菜单无效"},
      {"favourite of 8193 bytes", [&](auto& s) { s.favorites = {favorite("favorite:/" + std::string(8183, 'a'))}; },
       "常用目录菜单无效"},
      {"favourite of 8192 bytes", [&](auto& s) { s.favorites = {favorite("favorite:/" + std::string(8182, 'a'))}; },
       ""},
      {"favourite empty title",
       [](auto& s) {
         s.favorites = {{"", "favorite:/a"}};
       },
       "常用目录菜单无效"},
      {"favourite title 513 bytes",
       [](auto& s) {
         s.favorites = {{std::string(513, 't'), "favorite:/a"}};
       },
       "常用目录菜单无效"},
      {"template upper-case hex", [&](auto& s) { s.templates = {templ("template:" + std::string(64, 'F'))}; }, ""},
      {"template 63 digits", [&](auto& s) { s.templates = {templ("template:" + std::string(63, 'a'))}; },
       "模板菜单无效"},
      {"template 65 digits", [&](auto& s) { s.templates = {templ("template:" + std::string(65, 'a'))}; },
       "模板菜单无效"},
      {"template non-hex", [&](auto& s) { s.templates = {templ("template:g" + std::string(63, 'a'))}; },
       "模板菜单无效"},
      {"template empty title",
       [&](auto& s) {
         s.templates = {{"", "template:" + kHex64}};
       },
       "模板菜单无效"},
  };
  for (const Case& c : cases) {
    FinderMenuSnapshot snapshot;
    c.change(snapshot);
    EXPECT_EQ(failure(snapshot), c.message) << c.name;
  }
}

TEST(MenuSnapshot, DecodeTable) {
  const std::string valid = FinderMenuSnapshot().encode();
  EXPECT_EQ(FinderMenuSnapshot::decode(valid), FinderMenuSnapshot());
  const std::vector<std::pair<const char*, json>> refused = {
      {"null", nullptr},
      {"a number", 5},
      {"an object", json::parse(valid)},
      {"no hasCut", textWith([](json& v) { v.erase("hasCut"); })},
      {"no preferences key", textWith([](json& v) { v["preferences"].erase("compact"); })},
      {"favourite without value", textWith([](json& v) {
         v["favorites"] = json::array({{{"title", "a"}}});
       })},
      {"version as text", textWith([](json& v) { v["version"] = "1"; })},
      {"version as boolean", textWith([](json& v) { v["version"] = true; })},
      {"version 1.5", textWith([](json& v) { v["version"] = 1.5; })},
      {"version 2", textWith([](json& v) { v["version"] = 2; })},
      {"hasCut as number", textWith([](json& v) { v["hasCut"] = 1; })},
      {"invalid application", textWith([](json& v) { v["applications"] = {"x"}; })},
      {"not JSON", "{"},
  };
  for (const auto& [name, object] : refused) EXPECT_FALSE(FinderMenuSnapshot::decode(object)) << name;
  // Other keys are ignored.
  EXPECT_TRUE(FinderMenuSnapshot::decode(textWith([](json& v) { v["extra"] = 1; })));

  // The limit is on the text's length: padded with spaces to exactly 100,000 bytes it is read,
  // one byte more and it is not.
  std::string padded = valid + std::string(finder_tools::menuSnapshotMaxBytes - valid.size(), ' ');
  EXPECT_TRUE(FinderMenuSnapshot::decode(padded));
  EXPECT_FALSE(FinderMenuSnapshot::decode(padded + " "));
}

class MenuSnapshotFromTest : public ::testing::Test {
 protected:
  const fs::path home = fs::canonical(nivola::testing::testHome());
  const fs::path root = home / "snapshot";
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
  }
};

TEST_F(MenuSnapshotFromTest, BuildsFromStoredPreferences) {
  ToolPreferences stored;
  stored.menu.layout = "grouped";
  fs::create_directories(root / "Projects");
  fs::create_directory_symlink(root / "Projects", root / "link");
  std::ofstream(root / "file") << "x";
  // A path with a NUL names no folder, even when the part before it does.
  stored.favorites = {(root / "Projects").string(),
                      "/",
                      "relative",
                      (root / "gone").string(),
                      (root / "file").string(),
                      (root / "link").string(),
                      (root / "Projects").string() + std::string("\0x", 2)};
  stored.templates = {{"Report", "/t/report.docx"}};
  stored.cut = {{"/x", 1, 2}};
  const FinderMenuSnapshot snapshot = FinderMenuSnapshot::from(stored);
  EXPECT_EQ(snapshot.preferences.layout, "grouped");
  const std::vector<FinderMenuDestination> favorites = {
      {"Projects", "favorite:" + (root / "Projects").string()},
      {"/", "favorite:/"},
      {"link", "favorite:" + (root / "link").string()},
  };
  EXPECT_EQ(snapshot.favorites, favorites);
  ASSERT_EQ(snapshot.templates.size(), 1u);
  EXPECT_EQ(snapshot.templates[0].title, "Report");
  EXPECT_EQ(snapshot.templates[0].value,
            finder_tools::ToolCore(root / "p.json").templateIdentifier(stored.templates[0]));
  EXPECT_TRUE(snapshot.hasCut);
  EXPECT_EQ(snapshot.version, 1);
  EXPECT_NO_THROW(snapshot.validated());
}

TEST_F(MenuSnapshotFromTest, InvalidMenuPreferencesFallBackAndOnlyTheFirst64FavouritesCount) {
  ToolPreferences stored;
  stored.menu.hiddenActions = {"cut", "cut"};
  for (int i = 0; i < 64; ++i) stored.favorites.push_back((root / ("gone" + std::to_string(i))).string());
  for (int i = 0; i < 6; ++i) {
    fs::create_directories(root / ("here" + std::to_string(i)));
    stored.favorites.push_back((root / ("here" + std::to_string(i))).string());
  }
  const FinderMenuSnapshot snapshot = FinderMenuSnapshot::from(stored);
  EXPECT_EQ(snapshot.preferences, finder_tools::FinderMenuPreferences());
  EXPECT_TRUE(snapshot.favorites.empty());
  EXPECT_FALSE(snapshot.hasCut);
}

TEST_F(MenuSnapshotFromTest, BroadcastPostsOnlyValidSnapshots) {
  using platform::notifications::DistributedNotificationCenter;
  using platform::runloop::RunLoop;
  auto& center = DistributedNotificationCenter::defaultCenter();
  std::vector<json> received;
  const auto id =
      center.addObserver(FinderMenuSnapshot::changed(),
                         [&](const platform::notifications::Notification& n) { received.push_back(n.object); });

  FinderMenuSnapshot invalid;
  invalid.templates = {{"", "template:" + kHex64}};  // a saved template with an empty name
  invalid.broadcast();
  FinderMenuSnapshot tooLong;
  tooLong.favorites.assign(64, {std::string(512, 't'), "favorite:/" + std::string(2000, 'a')});
  ASSERT_NO_THROW(tooLong.validated());
  tooLong.broadcast();
  FinderMenuSnapshot good;
  good.hasCut = true;
  good.broadcast();

  RunLoop::main().runUntil([&] { return !received.empty(); }, 5);
  RunLoop::main().runFor(0.2);
  center.removeObserver(id);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(FinderMenuSnapshot::decode(received[0]), good);
}

TEST_F(MenuSnapshotFromTest, InspectClassifies) {
  fs::create_directories(root / "dir");
  fs::create_directories(root / "dir2");
  std::ofstream(root / "a.ZIP") << "";
  EXPECT_FALSE(FinderMenuContext::inspect({}, std::nullopt).allDirectories);
  EXPECT_FALSE(FinderMenuContext::inspect({}, std::nullopt).allImages);
  EXPECT_FALSE(FinderMenuContext::inspect({}, std::nullopt).allArchives);

  const auto archives = FinderMenuContext::inspect({(root / "a.ZIP").string(), "/x/b.tar"}, "/t");
  EXPECT_TRUE(archives.allArchives);
  EXPECT_FALSE(archives.allDirectories);
  EXPECT_EQ(archives.target, "/t");
  EXPECT_FALSE(FinderMenuContext::inspect({(root / "a.ZIP").string(), (root / "dir").string()}, {}).allArchives);

  EXPECT_TRUE(FinderMenuContext::inspect({(root / "dir").string(), (root / "dir2").string()}, {}).allDirectories);
  EXPECT_FALSE(FinderMenuContext::inspect({(root / "dir").string(), (root / "missing").string()}, {}).allDirectories);
  EXPECT_TRUE(FinderMenuContext::inspect({"/p/a.PNG", "/p/b.jpeg", "/p/c.webp"}, {}).allImages);
  EXPECT_FALSE(FinderMenuContext::inspect({"/p/a.png", "/p/b.txt"}, {}).allImages);
}

TEST_F(MenuSnapshotFromTest, ApplicationsAreTheInstalledOnesInTableOrder) {
  EXPECT_TRUE(FinderMenuSnapshot::from({}).applications.empty());
  for (const auto& [name, identifier] :
       std::vector<std::pair<std::string, std::string>>{{"Visual Studio Code", "com.microsoft.VSCode"},
                                                        {"Terminal", "com.apple.Terminal"},
                                                        {"Gone", "org.gnu.Emacs"}}) {
    const fs::path bundle = root / (name + ".app");
    fs::create_directories(bundle / "Contents");
    platform::bundle::writePropertyList((bundle / "Contents" / "Info.plist").string(),
                                        {{"CFBundleIdentifier", identifier}}, platform::bundle::PlistFormat::xml);
    ASSERT_EQ(platform::workspace::registerURL(bundle.string(), false), 0);
  }
  fs::remove_all(root / "Gone.app");  // registered once, no longer there
  EXPECT_EQ(FinderMenuSnapshot::from({}).applications, (std::vector<std::string>{"terminal", "vscode"}));
}
