// The simulated window server's cursors: the server itself, the two stand-in libraries opened the
// way the pointer host opens them, and the platform-sim verbs over the same state.
#include "platform/cursors.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "platform/state.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace cursors = platform::cursors;
using nivola::testing::runProgram;

namespace {

cursors::Cursor solidCursor(std::uint8_t value, std::uint32_t side = 4, std::uint32_t count = 1) {
  cursors::Cursor cursor{double(side), double(side), 1, 2, count, count > 1 ? 0.05 : 0, {}};
  cursors::Image image{side, side * count, std::vector<std::uint8_t>(std::size_t{side} * side * count * 4, value)};
  cursor.images.push_back(image);
  return cursor;
}

std::set<std::string> imageFiles() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(platform::state::directory() + "/cursor-images"))
    names.insert(entry.path().filename().string());
  return names;
}

// A system root whose framework paths lead to the given libraries.
fs::path rootWith(const fs::path& skylight, const fs::path& hiservices) {
  const fs::path root = nivola::testing::makeTemporaryFolder();
  for (const auto& [fixed, library] :
       {std::pair{cursors::kSkyLightPath, skylight}, {cursors::kHIServicesPath, hiservices}}) {
    if (library.empty()) continue;
    const fs::path link = root / std::string(fixed).substr(1);
    fs::create_directories(link.parent_path());
    fs::create_symlink(library, link);
  }
  platform::state::setValue("system", "root", root.string());
  return root;
}

fs::path distLibrary(const char* fixed) { return nivola::testing::distDirectory() / std::string(fixed).substr(1); }

}  // namespace

TEST(CursorServer, DefaultSeedHasTheRegisteredCursorsAndANumberedSystemTable) {
  const auto registered = cursors::registeredCursors();
  std::vector<std::string> names;
  for (const auto& [name, cursor] : registered) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"com.apple.coregraphics.Arrow", "com.apple.coregraphics.ArrowCtx",
                                             "com.apple.coregraphics.IBeam", "com.apple.coregraphics.IBeamXOR",
                                             "com.apple.coregraphics.Move", "com.apple.coregraphics.Wait"}));
  EXPECT_EQ(registered[0].second.images, cursors::defaultCursor("com.apple.coregraphics.Arrow", 16).images);
  EXPECT_NE(registered[0].second.images, registered[1].second.images);
  EXPECT_EQ(registered[5].second.frameCount, 8u);
  EXPECT_EQ(registered[5].second.images[1].height, 32u * 8);

  EXPECT_EQ(cursors::systemCursorName(13), "com.apple.cursor.13");
  EXPECT_EQ(cursors::systemCursorName(5), "com.apple.coregraphics.CopyArrow");
  EXPECT_EQ(cursors::systemCursorName(127), std::nullopt);
  cursors::Cursor hand;
  ASSERT_EQ(cursors::copySystem(13, hand), 0);
  EXPECT_EQ(hand.images, cursors::defaultCursor("com.apple.cursor.13", 16).images);
  EXPECT_EQ(cursors::copySystem(100, hand), cursors::kFailure);
}

TEST(CursorServer, RegistrationKeepsExactPixelsAndReplacedImagesAreRemoved) {
  int seed = 0;
  ASSERT_EQ(cursors::registerCursor("x.one", true, solidCursor(7, 4, 3), &seed), 0);
  EXPECT_GT(seed, 0);
  const auto filesBefore = imageFiles();
  cursors::Cursor back;
  ASSERT_EQ(cursors::copyRegistered("x.one", back), 0);
  EXPECT_EQ(back.images, solidCursor(7, 4, 3).images);
  EXPECT_EQ(back.frameCount, 3u);
  EXPECT_DOUBLE_EQ(back.frameDuration, 0.05);
  EXPECT_DOUBLE_EQ(back.hotspotY, 2);

  ASSERT_EQ(cursors::registerCursor("x.one", true, solidCursor(9), nullptr), 0);
  ASSERT_EQ(cursors::copyRegistered("x.one", back), 0);
  EXPECT_EQ(back.images, solidCursor(9).images);
  EXPECT_EQ(imageFiles().size(), filesBefore.size());

  EXPECT_EQ(cursors::removeRegistered("x.one", true), 0);
  EXPECT_EQ(cursors::copyRegistered("x.one", back), cursors::kFailure);
  // Removing a name that is not registered leaves nothing to do.
  EXPECT_EQ(cursors::removeRegistered("x.one", true), 0);
  EXPECT_EQ(imageFiles().size(), filesBefore.size() - 1);
}

TEST(CursorServer, MalformedRegistrationsAreRefused) {
  struct Case {
    const char* what;
    cursors::Cursor cursor;
  };
  cursors::Cursor noImages = solidCursor(1);
  noImages.images.clear();
  cursors::Cursor zeroCount = solidCursor(1);
  zeroCount.frameCount = 0;
  cursors::Cursor unevenStrip = solidCursor(1, 4, 3);
  unevenStrip.frameCount = 5;
  cursors::Cursor shortPixels = solidCursor(1);
  shortPixels.images[0].rgba.pop_back();
  cursors::Cursor noSize = solidCursor(1);
  noSize.width = 0;
  for (const Case& c : {Case{"no images", noImages}, Case{"zero frames", zeroCount}, Case{"strip", unevenStrip},
                        Case{"pixels", shortPixels}, Case{"size", noSize}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cursors::registerCursor("x.bad", true, c.cursor, nullptr), cursors::kIllegalArgument);
  }
  cursors::Cursor back;
  EXPECT_EQ(cursors::copyRegistered("x.bad", back), cursors::kFailure);
}

TEST(CursorServer, FaultsRefuseOrChangeTheNamedCallsTheGivenNumberOfTimes) {
  cursors::addFault({"register", "x.a", 1011, 2});
  cursors::addFault({"remove", "", 1004, 1});
  cursors::addFault({"readback", "x.b", 0, 1});
  EXPECT_EQ(cursors::registerCursor("x.b", true, solidCursor(3), nullptr), 0);
  EXPECT_EQ(cursors::registerCursor("x.a", true, solidCursor(3), nullptr), 1011);
  EXPECT_EQ(cursors::registerCursor("x.a", true, solidCursor(3), nullptr), 1011);
  EXPECT_EQ(cursors::registerCursor("x.a", true, solidCursor(3), nullptr), 0);

  cursors::Cursor back;
  ASSERT_EQ(cursors::copyRegistered("x.b", back), 0);
  EXPECT_NE(back.images, solidCursor(3).images);
  ASSERT_EQ(cursors::copyRegistered("x.b", back), 0);
  EXPECT_EQ(back.images, solidCursor(3).images);

  EXPECT_EQ(cursors::removeRegistered("x.a", true), 1004);
  EXPECT_EQ(cursors::copyRegistered("x.a", back), 0);
  EXPECT_EQ(cursors::removeRegistered("x.a", true), 0);

  // A fault that lets the first calls through.
  cursors::addFault({"readback", "x.b", 0, 1, 2});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(cursors::copyRegistered("x.b", back), 0);
    EXPECT_EQ(back.images, solidCursor(3).images);
  }
  ASSERT_EQ(cursors::copyRegistered("x.b", back), 0);
  EXPECT_NE(back.images, solidCursor(3).images);
  ASSERT_EQ(cursors::copyRegistered("x.b", back), 0);
  EXPECT_EQ(back.images, solidCursor(3).images);

  cursors::addFault({"register", "", 1000, -1});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cursors::registerCursor("x.c", false, solidCursor(3), nullptr), 1000);
  cursors::clearFaults();
  EXPECT_EQ(cursors::registerCursor("x.c", false, solidCursor(3), nullptr), 0);
  EXPECT_THROW(cursors::addFault({"copy", "", 1, 1}), std::invalid_argument);
}

// A slow window server answers every call late, until its faults are cleared.
TEST(CursorServer, DelayMakesEveryCallAnswerLate) {
  cursors::seedDefault();
  const auto timed = [](const auto& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  cursors::Cursor out;
  cursors::setDelay(1000);
  EXPECT_GE(timed([&] { EXPECT_EQ(cursors::copyRegistered("com.apple.coregraphics.Arrow", out), 0); }), 1.0);
  EXPECT_GE(timed([&] { EXPECT_EQ(cursors::registerCursor("x.a", false, solidCursor(9), nullptr), 0); }), 1.0);
  EXPECT_GE(timed([&] { EXPECT_EQ(cursors::removeRegistered("x.a", false), 0); }), 1.0);
  EXPECT_GE(timed([&] { EXPECT_EQ(cursors::copySystem(13, out), 0); }), 1.0);
  cursors::clearFaults();
  EXPECT_LT(timed([&] { cursors::copyRegistered("com.apple.coregraphics.Arrow", out); }), 1.0);
  cursors::setDelay(1000);
  cursors::seedDefault();
  EXPECT_LT(timed([&] { cursors::copyRegistered("com.apple.coregraphics.Arrow", out); }), 1.0);
  EXPECT_THROW(cursors::setDelay(-1), std::invalid_argument);
}

TEST(CursorServer, CallLogRecordsEveryCallInOrder) {
  cursors::clearCallLog();
  cursors::registerCursor("x.log", false, solidCursor(1), nullptr);
  cursors::removeRegistered("x.log", false);
  cursors::setDockOverride(false);
  const auto log = cursors::callLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (nivola::json::Value{{"call", "register"}, {"name", "x.log"}, {"flag", false}, {"status", 0}}));
  EXPECT_EQ(log[1]["call"], "remove");
  EXPECT_EQ(log[2]["call"], "dock-override");
}

TEST(CursorServer, FrameworkPathsLieBesideTheProgramUnlessTheSystemRootMoved) {
  const std::string self = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(cursors::frameworkPath(cursors::kSkyLightPath), self + cursors::kSkyLightPath);
  platform::state::setValue("system", "root", "/elsewhere");
  EXPECT_EQ(cursors::frameworkPath(cursors::kHIServicesPath), std::string("/elsewhere") + cursors::kHIServicesPath);
}

TEST(CursorServer, StandInLibrariesExportTheSevenFunctionsOverTheServer) {
  rootWith(distLibrary(cursors::kSkyLightPath), distLibrary(cursors::kHIServicesPath));
  void* skylight = dlopen(cursors::frameworkPath(cursors::kSkyLightPath).c_str(), RTLD_LAZY | RTLD_LOCAL);
  void* hiservices = dlopen(cursors::frameworkPath(cursors::kHIServicesPath).c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_TRUE(skylight) << dlerror();
  ASSERT_TRUE(hiservices) << dlerror();
  auto connection = reinterpret_cast<cursors::MainConnectionIDFunction>(dlsym(skylight, "CGSMainConnectionID"));
  auto copy =
      reinterpret_cast<cursors::CopyRegisteredCursorImagesFunction>(dlsym(skylight, "CGSCopyRegisteredCursorImages"));
  auto reg =
      reinterpret_cast<cursors::RegisterCursorWithImagesFunction>(dlsym(skylight, "CGSRegisterCursorWithImages"));
  auto remove = reinterpret_cast<cursors::RemoveRegisteredCursorFunction>(dlsym(skylight, "CGSRemoveRegisteredCursor"));
  auto name =
      reinterpret_cast<cursors::CursorNameForSystemCursorFunction>(dlsym(skylight, "CGSCursorNameForSystemCursor"));
  auto dock = reinterpret_cast<cursors::SetDockCursorOverrideFunction>(dlsym(skylight, "CGSSetDockCursorOverride"));
  auto core = reinterpret_cast<cursors::CoreCursorCopyImagesFunction>(dlsym(hiservices, "CoreCursorCopyImages"));
  ASSERT_TRUE(connection && copy && reg && remove && name && dock && core);
  // Each library exports only its own functions.
  EXPECT_EQ(dlsym(hiservices, "CGSMainConnectionID"), nullptr);

  const int cid = connection();
  std::vector<std::uint8_t> pixels(2 * 6 * 4, 0x40);
  NivolaCursorImage image{2, 6, pixels.data()};
  NivolaCursorImageArray array{1, &image, nullptr};
  int seed = 0;
  ASSERT_EQ(reg(cid, "x.lib", true, true, {2, 2}, {1, 0.5}, 3, 0.25, &array, &seed), 0);
  NivolaCursorSize size{};
  NivolaCursorPoint hotspot{};
  std::uint32_t count = 0;
  double delay = 0;
  NivolaCursorImageArray* images = nullptr;
  ASSERT_EQ(copy(cid, "x.lib", &size, &hotspot, &count, &delay, &images), 0);
  ASSERT_TRUE(images);
  EXPECT_EQ(size.width, 2);
  EXPECT_EQ(hotspot.y, 0.5);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(delay, 0.25);
  ASSERT_EQ(images->count, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(images->images[0].rgba, images->images[0].rgba + pixels.size()), pixels);
  images->release(images);
  EXPECT_EQ(remove(cid, "x.lib", true), 0);
  EXPECT_NE(copy(cid, "x.lib", &size, &hotspot, &count, &delay, &images), 0);
  EXPECT_STREQ(name(7), "com.apple.cursor.7");
  EXPECT_EQ(name(200), nullptr);
  ASSERT_EQ(core(cid, 7, &images, &size, &hotspot, &count, &delay), 0);
  EXPECT_EQ(images->images[0].width, 16u);
  images->release(images);
  EXPECT_NE(core(cid, 99, &images, &size, &hotspot, &count, &delay), 0);
  EXPECT_EQ(dock(cid, false), 0);
  EXPECT_EQ(reg(cid, "x.lib", true, true, {2, 2}, {1, 0.5}, 3, 0.25, nullptr, &seed), cursors::kIllegalArgument);
  dlclose(skylight);
  dlclose(hiservices);
}

TEST(CursorServer, PartialSkyLightLacksTheRemoveFunction) {
  const fs::path partial = fs::path(CURSOR_STANDINS_PARTIAL_ROOT) / std::string(cursors::kSkyLightPath).substr(1);
  rootWith(partial, distLibrary(cursors::kHIServicesPath));
  void* skylight = dlopen(cursors::frameworkPath(cursors::kSkyLightPath).c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_TRUE(skylight) << dlerror();
  EXPECT_EQ(dlsym(skylight, "CGSRemoveRegisteredCursor"), nullptr);
  EXPECT_NE(dlsym(skylight, "CGSRegisterCursorWithImages"), nullptr);
  dlclose(skylight);
}

TEST(CursorServer, PlatformSimSeedsDumpsAndInjectsFaults) {
  const std::string sim = nivola::testing::platformSimPath();
  const std::string seedJson =
      R"({"registered":{"x.s":{"w":1,"h":1,"x":0,"y":0,"count":1,"delay":0,"images":[{"width":1,"height":1,"rgba":"AQIDBA=="}]}},)"
      R"("system":[{"number":3,"name":"com.apple.cursor.3"},{"number":4,"name":"four","cursor":{"w":1,"h":1,"x":0,"y":0,"count":1,"delay":0,"images":[{"width":1,"height":1,"rgba":"AAAAAA=="}]}}]})";
  auto seeded = runProgram({sim, "cursors", "seed", seedJson});
  ASSERT_EQ(seeded.exitStatus, 0) << seeded.err;
  auto dump = runProgram({sim, "cursors", "dump", "--pixels"});
  EXPECT_EQ(
      dump.out,
      R"({"count":1,"delay":0.0,"h":1.0,"images":[{"height":1,"rgba":"AQIDBA==","width":1}],"name":"x.s","w":1.0,"x":0.0,"y":0.0})"
      "\n");
  EXPECT_EQ(cursors::systemCursorName(3), "com.apple.cursor.3");
  EXPECT_EQ(cursors::systemCursorName(0), std::nullopt);
  cursors::Cursor four;
  EXPECT_EQ(cursors::copySystem(3, four), cursors::kFailure);
  EXPECT_EQ(cursors::copySystem(4, four), 0);

  ASSERT_EQ(runProgram({sim, "cursors", "fault", "register", "1005", "x.s", "--times", "1"}).exitStatus, 0);
  ASSERT_EQ(runProgram({sim, "cursors", "fault", "readback", "1", "--skip", "1"}).exitStatus, 0);
  EXPECT_EQ(cursors::registerCursor("x.s", true, solidCursor(1), nullptr), 1005);
  EXPECT_EQ(cursors::registerCursor("x.s", true, solidCursor(1), nullptr), 0);
  cursors::Cursor back;
  ASSERT_EQ(cursors::copyRegistered("x.s", back), 0);
  EXPECT_EQ(back.images, solidCursor(1).images);
  ASSERT_EQ(cursors::copyRegistered("x.s", back), 0);
  EXPECT_NE(back.images, solidCursor(1).images);
  auto log = runProgram({sim, "cursors", "log"});
  EXPECT_NE(log.out.find(R"({"call":"register","flag":true,"name":"x.s","status":1005})"), std::string::npos)
      << log.out;

  const fs::path pngs = nivola::testing::makeTemporaryFolder();
  const auto pictures = runProgram({sim, "cursors", "dump", "x.s", "--png", pngs.string()});
  ASSERT_EQ(pictures.exitStatus, 0) << pictures.err;
  EXPECT_NE(pictures.out.find((pngs / "x.s-0.png").string()), std::string::npos);
  EXPECT_EQ(nivola::testing::readFile(pngs / "x.s-0.png").substr(1, 3), "PNG");

  EXPECT_EQ(runProgram({sim, "cursors", "fault", "open", "1"}).exitStatus, 1);
  // A number that is not one is a usage error, with the usage text.
  for (const char* bad : {"abc", "5x", "", "99999999999"}) {
    auto refused = runProgram({sim, "cursors", "fault", "register", bad, "x.s"});
    EXPECT_EQ(refused.exitStatus, 2) << bad;
    EXPECT_NE(refused.err.find("usage:"), std::string::npos) << bad << ": " << refused.err;
  }
  EXPECT_EQ(runProgram({sim, "cursors", "seed", "[]"}).exitStatus, 2);
  ASSERT_EQ(runProgram({sim, "cursors", "seed", "default"}).exitStatus, 0);
  EXPECT_EQ(cursors::registeredCursors().size(), 6u);
}
