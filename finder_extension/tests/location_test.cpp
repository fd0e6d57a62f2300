// Which tools application the extension opens: every layout the check accepts or refuses, each
// with its one routing log line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "bundle_trees.h"
#include "finder_extension/location.h"
#include "platform/testing.h"

namespace fs = std::filesystem;
using finder_extension::filePathOfURL;
using finder_extension::fileURLOfPath;
using finder_extension::testing::makeToolsTree;
using finder_extension::testing::TreeShape;
namespace Location = finder_extension::FinderToolHostLocation;

namespace {

class LocationTest : public ::testing::Test {
 protected:
  fs::path root = fs::canonical(nivola::testing::makeTemporaryFolder());
  void SetUp() override { platform::testing::captureLog(true); }
  void TearDown() override { platform::testing::captureLog(false); }

  // The routing lines written since the last call.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& record : platform::testing::capturedLog()) {
      EXPECT_EQ(record.subsystem, "com.orvane.nivola.findertools.finder");
      EXPECT_EQ(record.category, "routing");
      EXPECT_EQ(record.level == platform::log::Level::error, record.message != "resolve_succeeded") << record.message;
      out.push_back(record.message);
    }
    platform::testing::captureLog(true);
    return out;
  }
};

}  // namespace

TEST_F(LocationTest, LayoutsAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::function<void(TreeShape&)> shape;
    std::function<void(const fs::path& app)> damage;  // after the tree is made
    const char* line;
  };
  const auto none = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"correct", [](auto&) {}, none, "resolve_succeeded"},
      {"extension under another name", [](auto& s) { s.extensionName = "Other.appex"; }, none,
       "resolve_failed_extension_identity"},
      {"extension of another identifier", [](auto& s) { s.extensionIdentifier = "com.example.finder"; }, none,
       "resolve_failed_extension_identity"},
      {"extension without identifier", [](auto& s) { s.extensionIdentifier.reset(); }, none,
       "resolve_failed_extension_identity"},
      {"extension package type APPL", [](auto& s) { s.extensionPackageType = "APPL"; }, none,
       "resolve_failed_extension_identity"},
      {"extension package type not a text", [](auto& s) { s.extensionPackageType = 1; }, none,
       "resolve_failed_extension_identity"},
      {"extension package type absent", [](auto& s) { s.extensionPackageType = nullptr; }, none,
       "resolve_failed_extension_identity"},
      {"parent folder plugins", [](auto& s) { s.plugInsName = "plugins"; }, none, "resolve_failed_host_identity"},
      {"application under another name", [](auto& s) { s.appName = "Nivola Tools 2.app"; }, none,
       "resolve_failed_host_identity"},
      {"application of another identifier", [](auto& s) { s.appIdentifier = "com.orvane.nivola.other"; }, none,
       "resolve_failed_host_identity"},
      {"application without identifier", [](auto& s) { s.appIdentifier.reset(); }, none,
       "resolve_failed_host_identity"},
      {"application package type BNDL", [](auto& s) { s.appPackageType = "BNDL"; }, none,
       "resolve_failed_host_identity"},
      {"application names another executable", [](auto& s) { s.executableName = "Other"; },
       [](const fs::path& app) { nivola::testing::writeFile(app / "Contents/MacOS/Other", "x", 0755); },
       "resolve_failed_host_executable"},
      {"application names no usable executable", [](auto& s) { s.executableName = "../MacOS/NivolaTools"; }, none,
       "resolve_failed_host_identity"},
      {"executable without execute permission", [](auto& s) { s.executableMode = 0644; }, none,
       "resolve_failed_host_executable"},
      {"executable missing", [](auto&) {}, [](const fs::path& app) { fs::remove(app / "Contents/MacOS/NivolaTools"); },
       "resolve_failed_host_executable"},
      {"executable is a folder", [](auto&) {},
       [](const fs::path& app) {
         fs::remove(app / "Contents/MacOS/NivolaTools");
         fs::create_directory(app / "Contents/MacOS/NivolaTools");
       },
       "resolve_failed_host_executable"},
      {"executable is a link to a file elsewhere", [](auto&) {},
       [](const fs::path& app) {
         nivola::testing::writeFile(app.parent_path() / "elsewhere", "#!/bin/sh\n", 0755);
         fs::remove(app / "Contents/MacOS/NivolaTools");
         fs::create_symlink(app.parent_path() / "elsewhere", app / "Contents/MacOS/NivolaTools");
       },
       "resolve_failed_host_executable"},
      {"MacOS folder is a link elsewhere", [](auto&) {},
       [](const fs::path& app) {
         fs::rename(app / "Contents/MacOS", app.parent_path() / "MacOS");
         fs::create_directory_symlink(app.parent_path() / "MacOS", app / "Contents/MacOS");
       },
       "resolve_failed_host_executable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeShape shape;
    c.shape(shape);
    const fs::path folder = root / std::to_string(n++);
    const fs::path extension = makeToolsTree(folder, shape);
    const fs::path app = folder / shape.appName;
    c.damage(app);
    const auto found = Location::resolve(fileURLOfPath(extension.string()));
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    if (std::string(c.line) == "resolve_succeeded") {
      EXPECT_EQ(found, app.string());
    } else {
      EXPECT_FALSE(found);
    }
  }
}

// The folder holding "PlugIns" must be the application's "Contents": the same extension in
// another folder of a correct application is refused.
TEST_F(LocationTest, TheExtensionLiesInTheApplicationsContentsFolder) {
  int n = 0;
  for (const std::string holder : {"Contents", "Support", "contents"}) {
    SCOPED_TRACE(holder);
    const fs::path folder = root / ("holder-" + std::to_string(n++));
    fs::path extension = makeToolsTree(folder);
    const fs::path app = folder / "Nivola Tools.app";
    if (holder != "Contents") {
      fs::create_directory(app / holder);
      fs::rename(app / "Contents/PlugIns", app / holder / "PlugIns");
      extension = app / holder / "PlugIns/NivolaFinder.appex";
    }
    const auto found = Location::resolve(fileURLOfPath(extension.string()));
    if (holder == "Contents") {
      EXPECT_EQ(lines(), std::vector<std::string>{"resolve_succeeded"});
      EXPECT_EQ(found, app.string());
    } else {
      EXPECT_EQ(lines(), std::vector<std::string>{"resolve_failed_host_identity"});
      EXPECT_FALSE(found);
    }
  }
}

TEST_F(LocationTest, NotAFileURL) {
  makeToolsTree(root);
  for (const std::string& url :
       std::vector<std::string>{"https://example.com/Nivola Tools.app/Contents/PlugIns/NivolaFinder.appex",
                                (root / "Nivola Tools.app/Contents/PlugIns/NivolaFinder.appex").string(), "",
                                "file://server/x/NivolaFinder.appex", "file:relative"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(Location::resolve(url));
    EXPECT_EQ(lines(), std::vector<std::string>{"resolve_failed_nonfile"});
  }
}

TEST_F(LocationTest, ReachedThroughLinksAndDotsTheRealApplicationAnswers) {
  const fs::path extension = makeToolsTree(root / "real");
  fs::create_directory(root / "links");
  fs::create_directory_symlink(extension, root / "links" / "NivolaFinder.appex");
  EXPECT_EQ(Location::resolve(fileURLOfPath((root / "links/NivolaFinder.appex").string())),
            (root / "real/Nivola Tools.app").string());
  // A link whose own name is wrong counts by its target's name.
  fs::create_directory_symlink(extension, root / "links" / "Elsewhere");
  EXPECT_EQ(Location::resolve(fileURLOfPath((root / "links/Elsewhere").string())),
            (root / "real/Nivola Tools.app").string());
  EXPECT_EQ(Location::resolve(
                fileURLOfPath((root / "real/./x/../Nivola Tools.app/Contents/PlugIns/NivolaFinder.appex/").string())),
            (root / "real/Nivola Tools.app").string());
  EXPECT_EQ(lines(), std::vector<std::string>(3, "resolve_succeeded"));
  // A correct-looking application around a link to an extension elsewhere is not that one's host.
  const fs::path loose = root / "loose";
  makeToolsTree(loose);
  fs::remove_all(loose / "Nivola Tools.app/Contents/PlugIns/NivolaFinder.appex");
  fs::create_directory(root / "stray");
  fs::create_directory_symlink(root / "stray", loose / "Nivola Tools.app/Contents/PlugIns/NivolaFinder.appex");
  EXPECT_FALSE(
      Location::resolve(fileURLOfPath((loose / "Nivola Tools.app/Contents/PlugIns/NivolaFinder.appex").string())));
  EXPECT_EQ(lines(), std::vector<std::string>{"resolve_failed_extension_identity"});
}

TEST_F(LocationTest, TheBuiltApplicationVerifies) {
  const fs::path extension = nivola::testing::distDirectory() / "Nivola Tools.app/Contents/PlugIns/NivolaFinder.appex";
  EXPECT_EQ(Location::resolve(fileURLOfPath(extension.string())),
            fs::canonical(nivola::testing::distDirectory() / "Nivola Tools.app").string());
}

TEST(FileURLs, RoundTripAndRefusals) {
  for (const char* path : {"/a b/c%d/中文.appex", "/", "/x?y#z"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(filePathOfURL(fileURLOfPath(path)), std::string(path));
  }
  EXPECT_EQ(fileURLOfPath("/a b/中"), "file:///a%20b/%E4%B8%AD");
  EXPECT_EQ(filePathOfURL("FILE://localhost/tmp/x"), "/tmp/x");
  EXPECT_EQ(filePathOfURL("file:///tmp/x?query#f"), "/tmp/x");
  for (const char* bad : {"file:///a%2", "file:///a%zz", "file:///a%00b", "http:///a", "file:/a", "file://host/a"})
    EXPECT_FALSE(filePathOfURL(bad)) << bad;
}
