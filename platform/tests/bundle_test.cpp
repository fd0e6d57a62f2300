#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace fs = std::filesystem;
using platform::Bundle;
using platform::json::Value;

namespace {

std::string home() { return nivola::testing::testHome().string(); }

const char* kInfoXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>org.nivola.fixture</string>
  <key>CFBundleExecutable</key><string>Fixture</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>LSMinimumSystemVersion</key><string>13.0</string>
  <key>Count</key><integer>-3</integer>
  <key>Ratio</key><real>0.5</real>
  <key>Flag</key><true/>
  <key>Modes</key><array><string>a</string><string>b</string></array>
  <key>Blob</key><data>AAEC</data>
</dict>
</plist>
)";

std::string makeBundle(const std::string& path) {
  fs::create_directories(path + "/Contents/MacOS");
  fs::create_directories(path + "/Contents/Resources");
  platform::writeFileAtomic(path + "/Contents/Info.plist", kInfoXml, {.mode = 0644});
  return path;
}

}  // namespace

TEST(Bundle, ReadsInfoPlistAndStandardFolders) {
  std::string path = makeBundle(home() + "/Applications/Fixture.app");
  auto bundle = Bundle::atPath(home() + "/Applications/./Fixture.app/");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), path);
  EXPECT_EQ(bundle->identifier().value_or(""), "org.nivola.fixture");
  EXPECT_EQ(bundle->string("CFBundlePackageType").value_or(""), "APPL");
  EXPECT_FALSE(bundle->string("Count").has_value());
  EXPECT_EQ(bundle->info()["Count"], -3);
  EXPECT_EQ(bundle->info()["Ratio"], 0.5);
  EXPECT_EQ(bundle->info()["Flag"], true);
  EXPECT_EQ(bundle->info()["Modes"], (Value{"a", "b"}));
  EXPECT_EQ(bundle->info()["Blob"], "AAEC");
  EXPECT_EQ(bundle->executablePath().value_or(""), path + "/Contents/MacOS/Fixture");
  EXPECT_EQ(bundle->resourcesPath(), path + "/Contents/Resources");
  EXPECT_EQ(bundle->sharedSupportPath(), path + "/Contents/SharedSupport");
  EXPECT_EQ(bundle->builtInPlugInsPath(), path + "/Contents/PlugIns");
}

TEST(Bundle, BinaryPlistsRoundTripAndDefectsGiveNothing) {
  Value info = {{"CFBundleIdentifier", "org.nivola.bin"}, {"N", 7}, {"Big", -9000000000LL}, {"L", {1, "x", false}},
                {"D", {{"inner", 1.25}}}};
  std::string path = home() + "/Bin.appex";
  fs::create_directories(path + "/Contents");
  platform::writePropertyList(path + "/Contents/Info.plist", info, platform::PlistFormat::binary);
  EXPECT_EQ(platform::readFile(path + "/Contents/Info.plist").substr(0, 6), "bplist");
  auto bundle = Bundle::atPath(path);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->info(), info);
  EXPECT_EQ(platform::parsePropertyList(platform::serializePropertyList(info, platform::PlistFormat::xml)).value(), info);
  EXPECT_FALSE(bundle->executablePath().has_value());

  EXPECT_FALSE(platform::parsePropertyList("not a plist at all").has_value());
  EXPECT_FALSE(platform::parsePropertyList("").has_value());
  EXPECT_THROW(platform::serializePropertyList(Value{{"k", nullptr}}, platform::PlistFormat::xml), std::invalid_argument);
  EXPECT_FALSE(Bundle::atPath(path + "/Contents/Info.plist").has_value());
  EXPECT_FALSE(Bundle::atPath(home() + "/missing.app").has_value());
  // A folder without Info.plist is a bundle without an identifier.
  fs::create_directories(home() + "/Plain");
  auto plain = Bundle::atPath(home() + "/Plain");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->identifier().has_value());
  EXPECT_TRUE(plain->info().empty());
}

TEST(Bundle, MainBundle) {
  std::string exe = platform::readLink("/proc/self/exe").value();
  auto main = Bundle::main();
  ASSERT_TRUE(main);
  // The test program is not inside an application: its folder stands for the bundle.
  EXPECT_EQ(main->path(), platform::parentPath(exe));
  EXPECT_EQ(main->executablePath().value_or(""), exe);

  std::string path = makeBundle(home() + "/Main.app");
  platform::testing::setMainBundlePath(path);
  EXPECT_EQ(Bundle::main()->identifier().value_or(""), "org.nivola.fixture");
  platform::testing::setMainBundlePath(std::nullopt);
  EXPECT_EQ(Bundle::main()->path(), platform::parentPath(exe));

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/Applications/A.app/Contents/MacOS/A", "/Applications/A.app"},
      {"/A.app/Contents/PlugIns/F.appex/Contents/MacOS/F", "/A.app/Contents/PlugIns/F.appex"},
      {"/usr/bin/true", std::nullopt},
      {"/Contents/MacOS/x", std::nullopt},
      {"/x/MacOS/y", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::bundlePathForExecutable(in), out) << in;
}
