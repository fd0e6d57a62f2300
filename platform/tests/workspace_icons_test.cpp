// The workspace's custom icons and its application lookup by bundle identifier.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/graphics.h"
#include "platform/images.h"
#include "platform/testing.h"
#include "platform/workspace.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace graphics = platform::graphics;
namespace workspace = platform::workspace;

namespace {

graphics::Picture square(double side) {
  graphics::Picture picture;
  picture.size = {side, side / 2};
  picture.draw = [side](graphics::Canvas& canvas) {
    canvas.fillRect({0, 0, side, side / 2}, graphics::Color{1, 0, 0, 1});
  };
  return picture;
}

class WorkspaceIconsTest : public ::testing::Test {
 protected:
  const fs::path root = fs::canonical(nivola::testing::testHome()) / "icons";
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root / "folder");
  }
  void TearDown() override { platform::testing::failNextSetIcons(0); }
};

}  // namespace

TEST_F(WorkspaceIconsTest, IconIsKeptAsAPngAndRemovedAgain) {
  const std::string folder = (root / "folder").string();
  ASSERT_TRUE(workspace::setIcon(square(128), folder));
  const auto png = platform::testing::customIconFile(folder);
  ASSERT_TRUE(png);
  const auto info = platform::images::probe(nivola::testing::readFile(*png));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 512u);
  EXPECT_EQ(info->height, 256u);
  const auto bitmap = platform::images::decode(nivola::testing::readFile(*png));
  EXPECT_EQ(bitmap.pixel(10, 10)[0], 255);
  // A new icon replaces the old file; none puts the system icon back.
  ASSERT_TRUE(workspace::setIcon(square(64), folder + "/"));
  const auto second = platform::testing::customIconFile(folder);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *png);
  EXPECT_FALSE(fs::exists(*png));
  ASSERT_TRUE(workspace::setIcon(std::nullopt, folder));
  EXPECT_FALSE(platform::testing::customIconFile(folder));
  EXPECT_FALSE(fs::exists(*second));
}

TEST_F(WorkspaceIconsTest, RefusedIcons) {
  const std::string folder = (root / "folder").string();
  EXPECT_FALSE(workspace::setIcon(square(16), (root / "missing").string()));
  platform::testing::failNextSetIcons(2);
  EXPECT_FALSE(workspace::setIcon(square(16), folder));
  EXPECT_FALSE(workspace::setIcon(square(16), folder));
  EXPECT_FALSE(platform::testing::customIconFile(folder));
  EXPECT_TRUE(workspace::setIcon(square(16), folder));
}

TEST_F(WorkspaceIconsTest, ApplicationByBundleIdentifier) {
  EXPECT_EQ(workspace::urlForApplication("com.example.icons"), std::nullopt);
  const fs::path bundle = root / "Example.app";
  fs::create_directories(bundle / "Contents");
  platform::bundle::writePropertyList((bundle / "Contents" / "Info.plist").string(),
                                      {{"CFBundleIdentifier", "com.example.icons"}},
                                      platform::bundle::PlistFormat::xml);
  ASSERT_EQ(workspace::registerURL(bundle.string(), false), 0);
  EXPECT_EQ(workspace::urlForApplication("com.example.icons"), platform::files::standardizePath(bundle.string()));
  // A registered bundle that is gone is not found.
  fs::remove_all(bundle);
  EXPECT_EQ(workspace::urlForApplication("com.example.icons"), std::nullopt);
}
