#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "platform/testing.h"
#include "plist_fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nivola::json::Value;
using platform::bundle::Bundle;
using platform::bundle::bundlePathForExecutable;
using platform::bundle::parsePropertyList;
using platform::bundle::PlistFormat;
using platform::bundle::serializePropertyList;
using platform::bundle::writePropertyList;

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
  platform::files::writeFileAtomic(path + "/Contents/Info.plist", kInfoXml, {.mode = 0644});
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

TEST(Bundle, WithAnInfoPlistReadBeforeNothingIsReadAgain) {
  std::string path = makeBundle(home() + "/Applications/Given.app");
  auto bundle =
      Bundle::withInfo(path + "/", {{"CFBundleIdentifier", "org.nivola.given"}, {"CFBundleExecutable", "Run"}});
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), path);
  EXPECT_EQ(bundle->identifier(), std::optional<std::string>("org.nivola.given"));
  EXPECT_EQ(bundle->executablePath(), std::optional<std::string>(path + "/Contents/MacOS/Run"));
  EXPECT_EQ(Bundle::withInfo(path, "not a dictionary")->info(), Value::object());
  EXPECT_FALSE(Bundle::withInfo(home() + "/Applications/Missing.app", Value::object()));
}

TEST(Bundle, BinaryPlistsRoundTripAndDefectsGiveNothing) {
  Value info = {{"CFBundleIdentifier", "org.nivola.bin"},
                {"N", 7},
                {"Big", -9000000000LL},
                {"L", {1, "x", false}},
                {"D", {{"inner", 1.25}}}};
  std::string path = home() + "/Bin.appex";
  fs::create_directories(path + "/Contents");
  writePropertyList(path + "/Contents/Info.plist", info, PlistFormat::binary);
  EXPECT_EQ(platform::files::readFile(path + "/Contents/Info.plist").substr(0, 6), "bplist");
  auto bundle = Bundle::atPath(path);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->info(), info);
  EXPECT_EQ(parsePropertyList(serializePropertyList(info, PlistFormat::xml)).value(), info);
  EXPECT_FALSE(bundle->executablePath().has_value());

  EXPECT_FALSE(parsePropertyList("not a plist at all").has_value());
  EXPECT_FALSE(parsePropertyList("").has_value());
  EXPECT_THROW(serializePropertyList(Value{{"k", nullptr}}, PlistFormat::xml), std::invalid_argument);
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
  std::string exe = platform::files::readLink("/proc/self/exe").value();
  auto main = Bundle::main();
  ASSERT_TRUE(main);
  // The test program is not inside an application: its folder stands for the bundle.
  EXPECT_EQ(main->path(), platform::files::parentPath(exe));
  EXPECT_EQ(main->executablePath().value_or(""), exe);

  std::string path = makeBundle(home() + "/Main.app");
  platform::testing::setMainBundlePath(path);
  EXPECT_EQ(Bundle::main()->identifier().value_or(""), "org.nivola.fixture");
  platform::testing::setMainBundlePath(std::nullopt);
  EXPECT_EQ(Bundle::main()->path(), platform::files::parentPath(exe));

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/Applications/A.app/Contents/MacOS/A", "/Applications/A.app"},
      {"/A.app/Contents/PlugIns/F.appex/Contents/MacOS/F", "/A.app/Contents/PlugIns/F.appex"},
      {"/usr/bin/true", std::nullopt},
      {"/Contents/MacOS/x", std::nullopt},
      {"/x/MacOS/y", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bundlePathForExecutable(in), out) << in;
}

TEST(PropertyList, HostileListsGiveNothingInBoundedTime) {
  ::alarm(20);  // an expanding list fails the test instead of hanging the run
  for (const auto& [name, data] : plist_fixtures::hostile()) {
    EXPECT_FALSE(parsePropertyList(data).has_value()) << name;
  }
  ::alarm(0);
}

TEST(PropertyList, SoundListsKeepTheirValues) {
  using namespace plist_fixtures;
  using namespace std::string_literals;
  const std::string text = "h\xc3\xa9llo \xf0\x9f\x98\x80";  // é and an emoji (a surrogate pair in UTF-16)
  // 1.5 s after 2001-01-01 in both forms.
  const std::string date = "\x33\x3f\xf8"s + std::string(6, '\0');
  const std::vector<unsigned> units = {'h', 0xE9, 'l', 'l', 'o', ' ', 0xD83D, 0xDE00};
  // A long array whose items all share one string (read in linear time, not item by item from the start).
  std::vector<std::string> shared = {array(std::vector<std::uint64_t>(300000, 1), 2), ascii("same")};
  const std::pair<std::string, std::string> cases[] = {
      {"xml_types", xml("<dict><key>d</key><date>2001-01-01T00:00:01Z</date><key>b</key><data>AAEC/w==</data>"
                        "<key>b1</key><data>AAEC/w8=</data><key>b0</key><data></data>"
                        "<key>t</key><string>" +
                        text +
                        "</string><key>e</key><string></string>"
                        "<key>n</key><integer>-3</integer></dict>")},
      {"xml_markup", xml("<!-- <array><array> --><dict><key>a&amp;b</key><string>&lt;&#65;&#x1F600;"
                         "<![CDATA[<dict>]]></string ></dict>")},
      {"binary_types", binary({dict({1, 2, 3}, {4, 5, 6}), ascii("d"), ascii("b"), ascii("t"), date,
                               "\x44\x00\x01\x02\xff"s, utf16(units)})},
      {"binary_wide_refs", binary({array({1, 2}, 2), ascii("x"), integer(7)}, 2)},
      // Seconds beyond 32 bits either way, and half a second before 2001 (the sign of the
      // fraction counts).
      {"xml_far_dates", xml("<array><date>2100-01-01T00:00:00Z</date><date>1900-01-01T00:00:00Z</date></array>")},
      {"binary_far_dates", binary({array({1, 2, 3}), "\x33\xbf\xe0"s + std::string(6, '\0'),
                                   "\x33\x42\x6d\x1a\x94\xa2"s + std::string(3, '\0'),
                                   "\x33\xc2\x6d\x1a\x94\xa2"s + std::string(3, '\0')})},
      // Integers from 2^63 up are unsigned (16 bytes in the binary form), never negative.
      {"xml_big_integers", xml("<array><integer>18446744073709551615</integer><integer>9223372036854775808"
                               "</integer><integer>-9223372036854775808</integer><integer>-1</integer></array>")},
      {"binary_big_integers",
       binary({array({1, 2}), "\x14"s + std::string(8, '\0') + std::string(8, '\xff'), integer(~std::uint64_t{0})})},
  };
  const Value expected[] = {
      {{"d", 978307201.0}, {"b", "AAEC/w=="}, {"b1", "AAEC/w8="}, {"b0", ""}, {"t", text}, {"e", ""}, {"n", -3}},
      {{"a&b", "<A\xf0\x9f\x98\x80<dict>"}},
      {{"d", 978307201.5}, {"b", "AAEC/w=="}, {"t", text}},
      {"x", 7},
      {4102444800.0, -2208988800.0},
      {978307199.5, 978307200.0 + 1e12, 978307200.0 - 1e12},
      {~std::uint64_t{0}, std::uint64_t{1} << 63, std::numeric_limits<std::int64_t>::min(), -1},
      {~std::uint64_t{0}, -1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto value = parsePropertyList(cases[i].second);
    ASSERT_TRUE(value.has_value()) << cases[i].first;
    // As text: == takes an unsigned 2^64 - 1 for -1.
    EXPECT_EQ(value->dump(), expected[i].dump()) << cases[i].first;
    // Written again, it reads back the same.
    for (auto format : {platform::bundle::PlistFormat::xml, platform::bundle::PlistFormat::binary}) {
      auto again = platform::bundle::parsePropertyList(platform::bundle::serializePropertyList(*value, format));
      EXPECT_EQ(again.value_or(nullptr).dump(), expected[i].dump()) << cases[i].first;
    }
  }
  ::alarm(20);
  auto many = parsePropertyList(binary(shared, 2));
  ::alarm(0);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 300000u);
  EXPECT_EQ(many->back(), "same");
}

TEST(PropertyList, StringsThatTheFormCannotHoldAreRefusedWhenWriting) {
  using namespace std::string_literals;
  const Value cases[] = {
      {{"k", "a\0b"s}},
      {{"a\0b"s, 1}},
      {{"k", Value::array({"\xff"})}},
      {{"\xc3", true}},
  };
  for (const auto& value : cases) {
    for (auto format : {PlistFormat::xml, PlistFormat::binary})
      EXPECT_THROW(serializePropertyList(value, format), std::invalid_argument) << value.dump(-1, ' ', true);
  }
}

TEST(Bundle, AnExecutableNameThatIsNoFileNameGivesNoPath) {
  const std::string names[] = {".", "..", "", "a/b", "/bin/sh", "../MacOS/x"};
  int n = 0;
  for (const auto& name : names) {
    std::string path = home() + "/Names/" + std::to_string(n++) + ".app";
    fs::create_directories(path + "/Contents/MacOS");
    writePropertyList(path + "/Contents/Info.plist", {{"CFBundleExecutable", name}}, PlistFormat::xml);
    auto bundle = Bundle::atPath(path);
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(bundle->executablePath().has_value()) << name;
  }
  std::string path = home() + "/Names/number.app";
  fs::create_directories(path + "/Contents/MacOS");
  writePropertyList(path + "/Contents/Info.plist", {{"CFBundleExecutable", 5}}, PlistFormat::xml);
  EXPECT_FALSE(Bundle::atPath(path)->executablePath().has_value());
}

// Past 64 KiB libplist writes its offsets in 3 bytes; its own lists must read back.
TEST(PropertyList, LargeBinaryListsWithThreeByteOffsetsReadBack) {
  Value items = Value::array();
  for (int i = 0; i < 40; ++i)
    items.push_back(
        {{"name", "item " + std::to_string(i)}, {"text", std::to_string(i) + std::string(2000, 'a' + i % 26)}});
  const std::string data = serializePropertyList(items, PlistFormat::binary);
  ASSERT_GT(data.size(), 65536u);
  ASSERT_EQ(static_cast<unsigned char>(data[data.size() - 26]), 3u) << "offset width";
  EXPECT_EQ(parsePropertyList(data), items);
}
