// User defaults: one binary property list per identifier under ~/Library/Preferences, written
// private and whole, read bounded; a file that is not the user's own regular file is empty.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/testing.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using platform::defaults::UserDefaults;

TEST(UserDefaults, ValuesRoundTripThroughAPrivateBinaryList) {
  const UserDefaults defaults("com.example.defaults");
  fs::remove(defaults.path());
  EXPECT_EQ(defaults.path(), platform::files::homeDirectory() + "/Library/Preferences/com.example.defaults.plist");
  EXPECT_FALSE(defaults.string("a"));
  EXPECT_TRUE(defaults.set("a", "text"));
  EXPECT_TRUE(defaults.set("b", json{{"n", 2}}));
  EXPECT_EQ(defaults.string("a"), "text");
  EXPECT_FALSE(defaults.string("b")) << "not a text";
  EXPECT_EQ(defaults.object("b"), (json{{"n", 2}}));
  EXPECT_EQ(nivola::testing::fileMode(defaults.path()), 0600);
  EXPECT_EQ(nivola::testing::readFile(defaults.path()).substr(0, 8), "bplist00");
  EXPECT_TRUE(defaults.remove("a"));
  EXPECT_EQ(defaults.dictionary(), (json{{"b", {{"n", 2}}}}));
  // Another identifier is another file.
  EXPECT_TRUE(UserDefaults("com.example.other").dictionary().empty());
}

TEST(UserDefaults, FilesThatDoNotCountReadEmptyAndAreReplaced) {
  const UserDefaults defaults("com.example.refused");
  const fs::path file = defaults.path();
  const fs::path elsewhere = fs::path(platform::files::temporaryDirectory()) / "elsewhere.plist";
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"a link",
       [&] {
         platform::bundle::writePropertyList(elsewhere.string(), {{"a", "x"}}, platform::bundle::PlistFormat::binary);
         fs::create_symlink(elsewhere, file);
       }},
      {"too large",
       [&] {
         platform::bundle::writePropertyList(
             file.string(), {{"a", "x"}, {"pad", std::string(platform::defaults::kMaxDefaultsBytes, 'p')}},
             platform::bundle::PlistFormat::binary);
       }},
      {"not a dictionary",
       [&] {
         platform::bundle::writePropertyList(file.string(), json::array({"a"}), platform::bundle::PlistFormat::xml);
       }},
      {"damaged", [&] { nivola::testing::writeFile(file, "bplist00garbage", 0600); }},
      {"a folder", [&] { fs::create_directories(file); }},
      {"another user's",
       [&] {
         platform::bundle::writePropertyList(file.string(), {{"a", "x"}}, platform::bundle::PlistFormat::binary);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    fs::remove(elsewhere);
    fs::create_directories(file.parent_path());
    c.prepare();
    EXPECT_TRUE(defaults.dictionary().empty());
    EXPECT_FALSE(defaults.string("a"));
    if (std::string(c.name) == "a folder") continue;
    // A write puts a file of the user's own there, and leaves the link's target alone.
    EXPECT_TRUE(defaults.set("b", "y"));
    EXPECT_EQ(defaults.dictionary(), (json{{"b", "y"}}));
    EXPECT_EQ(platform::files::itemType(file.string(), false), platform::files::ItemType::regular);
  }
  if (fs::exists(elsewhere)) {
    EXPECT_EQ(platform::bundle::readPropertyList(elsewhere.string()), (json{{"a", "x"}}));
  }
}

TEST(UserDefaults, StandardIsTheMainBundlesIdentifier) {
  const fs::path bundle = nivola::testing::makeTemporaryFolder() / "X.appex";
  fs::create_directories(bundle / "Contents");
  platform::bundle::writePropertyList((bundle / "Contents/Info.plist").string(),
                                      {{"CFBundleIdentifier", "com.example.x"}}, platform::bundle::PlistFormat::xml);
  platform::testing::setMainBundlePath(bundle.string());
  EXPECT_EQ(UserDefaults::standard().identifier(), "com.example.x");
  platform::testing::setMainBundlePath(std::nullopt);
  EXPECT_FALSE(UserDefaults::standard().identifier().empty());
  EXPECT_FALSE(UserDefaults("a/b").set("k", "v"));
  EXPECT_FALSE(UserDefaults("..").set("k", "v"));
}
