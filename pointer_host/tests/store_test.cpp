// The cursor store against the stand-in window server: role names, capture, comparison,
// installation, the recovery file and the verified restore with its reports.
#include "pointer_host/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/cursors.h"
#include "pointer_fixture.h"
#include "pointer_host/failure.h"

namespace nivola::pointer_host {
namespace {

namespace cursors = platform::cursors;
namespace fs = std::filesystem;
using nivola::testing::errorMessage;
using nlohmann::json;

const char* kArrow = "com.apple.coregraphics.Arrow";
const char* kWait = "com.apple.coregraphics.Wait";

class PointerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::bindStandIns();
    loadAPI();
    directory_ = nivola::testing::makeTemporaryFolder();
  }

  std::string plist() const { return (directory_ / kRecoveryFileName).string(); }
  std::string statusPath() const { return (directory_ / kStatusFileName).string(); }
  json status() const { return json::parse(nivola::testing::readFile(statusPath())); }

  // A skin cursor, different from every seeded one.
  static CursorDescription skin(const std::string& name) {
    return {
        name, false, 16,
        16,   2,     3,
        1,    0,     {png(Image{.width = 16, .height = 16, .pixels = std::vector<std::uint8_t>(16 * 16 * 4, 0x33)})},
        {}};
  }

  static std::size_t registrations() {
    std::size_t n = 0;
    for (const auto& entry : cursors::callLog()) n += entry["call"] == "register";
    return n;
  }

  fs::path directory_;
};

TEST_F(PointerStoreTest, RolesNameTheirCursorsAndSystemCursorsHoldingTheirWord) {
  EXPECT_EQ(namesForRole("arrow"),
            (std::vector<std::string>{kArrow, "com.apple.coregraphics.ArrowCtx", "com.apple.coregraphics.CopyArrow",
                                      "com.apple.coregraphics.AliasArrow"}));
  EXPECT_EQ(namesForRole("text"),
            (std::vector<std::string>{"com.apple.coregraphics.IBeam", "com.apple.coregraphics.IBeamXOR",
                                      "com.apple.coregraphics.IBeamVertical"}));
  EXPECT_EQ(namesForRole("sizeWE"), std::vector<std::string>{"com.apple.cursor.19"});
  EXPECT_EQ(namesForRole("hand"), (std::vector<std::string>{"com.apple.cursor.13", "com.apple.cursor.2"}));
  EXPECT_EQ(namesForRole("wait"), std::vector<std::string>{kWait});
  for (const char* role : {"pointer", "Arrow", ""})
    EXPECT_EQ(errorMessage([&] { namesForRole(role); }), "未知的系统指针角色");

  // Any letter case, each name once, in system-cursor order; other roles take no system names.
  cursors::seed({}, {{3, "x.ARROW.up", std::nullopt},
                     {9, "com.apple.coregraphics.ArrowCtx", std::nullopt},
                     {40, "narrowing", std::nullopt},
                     {41, "x.ARROW.up", std::nullopt},
                     {127, "last.arrow", std::nullopt},
                     {50, "x.iBeam", std::nullopt}});
  EXPECT_EQ(namesForRole("arrow"), (std::vector<std::string>{kArrow, "com.apple.coregraphics.ArrowCtx", "x.ARROW.up",
                                                             "narrowing", "last.arrow"}));
  EXPECT_EQ(namesForRole("text"),
            (std::vector<std::string>{"com.apple.coregraphics.IBeam", "com.apple.coregraphics.IBeamXOR", "x.iBeam"}));
  EXPECT_EQ(namesForRole("move"), std::vector<std::string>{"com.apple.coregraphics.Move"});
}

// A read-back that is only compared keeps the window server's pixels instead of PNG data; it
// compares equal to what was installed and to the PNG capture, and one changed pixel still shows.
TEST_F(PointerStoreTest, ReadBackWithoutPngComparesByItsPixels) {
  const auto raw = capture(kWait, false);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->images.empty());
  const cursors::Cursor seeded = cursors::defaultCursor(kWait, 16);
  ASSERT_EQ(raw->decoded.size(), seeded.images.size());
  for (std::size_t i = 0; i < seeded.images.size(); ++i) EXPECT_EQ(raw->decoded[i].pixels, seeded.images[i].rgba);
  const auto withPng = capture(kWait);
  ASSERT_TRUE(withPng);
  EXPECT_TRUE(same(&*raw, &*withPng));
  EXPECT_TRUE(same(&*withPng, &*raw));

  // A prepared cursor carries its strips' pixels: installed and read back, the pixels match.
  CursorDescription prepared = prepare({{"frames",
                                         {testing::frame(testing::solidPng(32, 32, {200, 10, 10, 128}), 100, 1, 1),
                                          testing::frame(testing::solidPng(32, 32, {10, 10, 200, 255}), 100, 1, 1)}}},
                                       32);
  prepared.name = kWait;
  install(prepared, true);
  const auto installed = capture(kWait, false);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(same(&prepared, &*installed));
  CursorDescription otherTiming = prepared;
  otherTiming.delay += 0.001;
  EXPECT_FALSE(same(&otherTiming, &*installed));

  cursors::addFault({"readback", kWait, 0, 1});
  const auto changed = capture(kWait, false);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(same(&prepared, &*changed));
  EXPECT_FALSE(same(&*changed, &prepared));
  EXPECT_FALSE(capture("com.apple.cursor.99", false));
}

TEST_F(PointerStoreTest, CaptureReadsRegisteredCursorsAndFallsBackToNumberedSystemCursors) {
  const auto arrow = capture(kArrow);
  ASSERT_TRUE(arrow);
  EXPECT_TRUE(arrow->registered);
  EXPECT_EQ(arrow->name, kArrow);
  const cursors::Cursor seeded = cursors::defaultCursor(kArrow, 16);
  EXPECT_EQ(arrow->w, 16);
  EXPECT_EQ(arrow->x, seeded.hotspotX);
  EXPECT_EQ(arrow->y, seeded.hotspotY);
  ASSERT_EQ(arrow->images.size(), 2u);
  EXPECT_EQ(pixels(image(arrow->images[1])), seeded.images[1].rgba);

  const auto wait = capture(kWait);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->count, 8u);
  EXPECT_DOUBLE_EQ(wait->delay, 0.1);

  const auto hand = capture("com.apple.cursor.13");
  ASSERT_TRUE(hand);
  EXPECT_FALSE(hand->registered);
  EXPECT_EQ(pixels(image(hand->images[0])), cursors::defaultCursor("com.apple.cursor.13", 16).images[0].rgba);

  EXPECT_FALSE(capture("com.apple.coregraphics.CopyArrow"));
  EXPECT_FALSE(capture("com.apple.cursor.99"));
  EXPECT_FALSE(capture("com.apple.cursor.200"));
}

TEST_F(PointerStoreTest, SameComparesGeometryWithinATolerranceAndEveryPixel) {
  const CursorDescription base = *capture(kWait);
  struct Case {
    const char* what;
    std::function<void(CursorDescription&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"name and registration do not count",
       [](CursorDescription& d) {
         d.name = "other";
         d.registered = false;
       },
       true},
      {"delay within 0.00001", [](CursorDescription& d) { d.delay = d.delay + 0.00001 * 0.99; }, true},
      {"delay 0.0001 off", [](CursorDescription& d) { d.delay += 0.0001; }, false},
      {"hotspot 0.001 off", [](CursorDescription& d) { d.y += 0.001; }, false},
      {"width", [](CursorDescription& d) { d.w = 17; }, false},
      {"frame count", [](CursorDescription& d) { d.count = 7; }, false},
      {"one image fewer", [](CursorDescription& d) { d.images.pop_back(); }, false},
      {"one pixel",
       [](CursorDescription& d) {
         Image i = image(d.images[1]);
         i.pixels[4 * 100 + 3] ^= 1;
         i.pixels[4 * 100] = 0;
         d.images[1] = png(i);
       },
       false},
      {"other size, same bytes",
       [](CursorDescription& d) {
         Image i = image(d.images[0]);
         std::swap(i.width, i.height);
         d.images[0] = png(i);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CursorDescription other = base;
    c.change(other);
    EXPECT_EQ(same(&base, &other), c.same);
  }
  CursorDescription zero = base;
  zero.delay = 0;
  CursorDescription near = zero;
  near.delay = 0.00001;
  EXPECT_TRUE(same(&zero, &near));
  near.delay = 0.0001;
  EXPECT_FALSE(same(&zero, &near));
  EXPECT_FALSE(same(&base, nullptr));
  EXPECT_FALSE(same(nullptr, nullptr));
}

TEST_F(PointerStoreTest, InstallRegistersOrCarriesTheRefusalStatus) {
  install(skin("x.skin"), true);
  const auto back = capture("x.skin");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->registered);
  const CursorDescription expected = skin("x.skin");
  EXPECT_TRUE(same(&expected, &*back));

  cursors::addFault({"register", "x.skin", 1011, 1});
  try {
    install(skin("x.skin"), false);
    ADD_FAILURE() << "installed";
  } catch (const PointerFailure& failure) {
    EXPECT_STREQ(failure.what(), "系统拒绝指针 x.skin (1011)");
    EXPECT_EQ(failure.cgError(), 1011);
  }
  CursorDescription broken = skin("x.skin");
  broken.images.push_back("not a png");
  EXPECT_EQ(errorMessage([&] { install(broken, true); }), "指针图像无效");
}

TEST_F(PointerStoreTest, RecoveryFileIsAPrivateSyncedBinaryList) {
  std::vector<CursorDescription> snapshots = {*capture(kArrow), *capture("com.apple.cursor.13")};
  writePlist(snapshots, plist());
  EXPECT_EQ(nivola::testing::fileMode(plist()), 0600u);
  EXPECT_EQ(nivola::testing::readFile(plist()).substr(0, 8), "bplist00");
  const auto entries = readRecoveryFile(plist());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["registered"], false);
  for (std::size_t i = 0; i < 2; ++i) {
    const CursorDescription back = snapshotFrom(entries[i]);
    EXPECT_EQ(back.name, snapshots[i].name);
    EXPECT_EQ(back.registered, snapshots[i].registered);
    EXPECT_EQ(back.images, snapshots[i].images);
    EXPECT_TRUE(same(&back, &snapshots[i]));
  }
  EXPECT_EQ(errorMessage([&] { writePlist(snapshots, (directory_ / "missing" / "originals.plist").string()); }),
            "无法保存恢复文件，已取消指针替换");
}

TEST_F(PointerStoreTest, RestoreWithoutARecoveryFileDoesNothing) {
  restore(directory_.string());
  EXPECT_FALSE(fs::exists(statusPath()));
  EXPECT_TRUE(cursors::callLog().empty());
}

TEST_F(PointerStoreTest, RestorePutsBackListsWrittenByPythonInBothFormats) {
  const std::vector<std::string> names = {kArrow, kWait, "com.apple.cursor.13"};
  json snapshots = json::array();
  for (const std::string& name : names) {
    const CursorDescription s = *capture(name);
    json images = json::array();
    for (const std::string& data : s.images) images.push_back(nivola::codec::toBase64(data));
    snapshots.push_back({{"name", s.name},
                         {"registered", s.registered},
                         {"w", s.w},
                         {"h", s.h},
                         {"x", s.x},
                         {"y", s.y},
                         {"count", s.count},
                         {"delay", s.delay},
                         {"images", images}});
  }
  const std::string source = (directory_ / "snapshots.json").string();
  nivola::testing::writeFile(source, snapshots.dump());
  const std::string script =
      "import base64, json, plistlib, sys\n"
      "items = json.load(open(sys.argv[1]))\n"
      "for item in items:\n"
      "    item['images'] = [base64.b64decode(i) for i in item['images']]\n"
      "    for key in ('w', 'h', 'x', 'y', 'delay'): item[key] = float(item[key])\n"
      "fmt = plistlib.FMT_BINARY if sys.argv[3] == 'binary' else plistlib.FMT_XML\n"
      "open(sys.argv[2], 'wb').write(plistlib.dumps(items, fmt=fmt))\n";
  for (const char* format : {"binary", "xml"}) {
    SCOPED_TRACE(format);
    const auto written = nivola::testing::runProgram({"/usr/bin/python3", "-c", script, source, plist(), format});
    ASSERT_EQ(written.exitStatus, 0) << written.err;
    for (const std::string& name : names) install(skin(name), true);

    restore(directory_.string());

    EXPECT_FALSE(fs::exists(plist()));
    for (const std::string& name : names) {
      const auto now = capture(name);
      ASSERT_TRUE(now) << name;
      const CursorDescription before = snapshotFrom(snapshots[&name - &names[0]]);
      EXPECT_TRUE(same(&before, &*now)) << name;
      EXPECT_EQ(now->registered, before.registered) << name;
    }
    const json report = status();
    EXPECT_EQ(report, (json{{"protocolVersion", 1},
                            {"active", false},
                            {"restored", true},
                            {"pixelVerification", true},
                            {"verificationPasses", 1},
                            {"operationErrors", json::array()}}));
  }
}

TEST_F(PointerStoreTest, UnreadableRecoveryFilesAreRefusedAndKept) {
  const CursorDescription arrow = *capture(kArrow);
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"65 snapshots", [&] { writePlist(std::vector<CursorDescription>(65, arrow), plist()); }},
      {"empty list", [&] { writePlist({}, plist()); }},
      {"not a list", [&] { nivola::testing::writeFile(plist(), "<?xml version=\"1.0\"?><plist><dict/></plist>"); }},
      {"not a property list", [&] { nivola::testing::writeFile(plist(), "bplist00 and then nothing sensible"); }},
      {"empty file", [&] { nivola::testing::writeFile(plist(), ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    install(skin(kArrow), true);
    cursors::clearCallLog();
    EXPECT_EQ(errorMessage([&] { restore(directory_.string()); }), "原指针备份不可读取");
    EXPECT_TRUE(fs::exists(plist()));
    EXPECT_EQ(registrations(), 0u);
    EXPECT_FALSE(fs::exists(statusPath()));
  }
  writePlist(std::vector<CursorDescription>(64, arrow), plist());
  restore(directory_.string());
  EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(PointerStoreTest, RestoreOfMatchingCursorsInstallsNothing) {
  writePlist({*capture(kArrow), *capture(kWait)}, plist());
  cursors::clearCallLog();
  restore(directory_.string());
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(status()["verificationPasses"], 1);
  EXPECT_EQ(status()["restored"], true);
  EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(PointerStoreTest, UnregisteredSnapshotsEndRemovedSoTheSystemCursorShows) {
  writePlist({*capture("com.apple.cursor.13"), *capture("com.apple.cursor.2")}, plist());
  install(skin("com.apple.cursor.13"), true);
  install(skin("com.apple.cursor.2"), true);
  restore(directory_.string());
  for (const char* name : {"com.apple.cursor.13", "com.apple.cursor.2"}) {
    cursors::Cursor registered;
    EXPECT_EQ(cursors::copyRegistered(name, registered), cursors::kFailure) << name;
    EXPECT_FALSE(capture(name)->registered);
  }
  EXPECT_EQ(status()["restored"], true);
}

// The same pixels are not enough: a name must end registered exactly when it was registered in
// the snapshot, else the restore fails and keeps the recovery file.
TEST_F(PointerStoreTest, RestorePutsBackTheRegistrationStateOrReportsIt) {
  const std::string hand = "com.apple.cursor.13";
  const CursorDescription system = *capture(hand);
  ASSERT_FALSE(system.registered);
  struct Case {
    const char* what;
    bool snapshotRegistered;
    std::function<void()> before;
    json failedSlots;
    json operationErrors;
  };
  const std::vector<Case> cases = {
      {"a registration the system dropped is installed again", true,
       [&] { ASSERT_EQ(cursors::removeRegistered(hand, true), 0); }, json::array(), json::array()},
      {"a registration that cannot be removed stays a mismatch",
       false,
       [&] {
         cursors::addFault({"remove", hand, 1011, -1});
       },
       {{{"name", hand},
         {"reason", "registration-state-mismatch"},
         {"expectedRegistered", false},
         {"observedRegistered", true}}},
       {{{"name", hand}, {"operation", "remove"}, {"errorCode", 1011}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The system cursor's own pixels registered under its name: only the registration tells it
    // apart from the system cursor.
    install(system, true);
    CursorDescription snapshot = *capture(hand);
    ASSERT_TRUE(snapshot.registered);
    snapshot.registered = c.snapshotRegistered;
    writePlist({snapshot}, plist());
    c.before();

    const std::string message = errorMessage([&] { restore(directory_.string()); });
    if (c.failedSlots.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(status()["restored"], true);
      EXPECT_EQ(status()["verificationPasses"], 1);
      EXPECT_FALSE(fs::exists(plist()));
    } else {
      EXPECT_EQ(message, "部分系统指针恢复失败，已保留恢复文件，请重启 Nivola 重试");
      EXPECT_TRUE(fs::exists(plist()));
      EXPECT_EQ(status(), (json{{"protocolVersion", 1},
                                {"active", true},
                                {"restored", false},
                                {"failureCode", "POINTER_RESTORE_VERIFICATION_FAILED"},
                                {"failedNames", {hand}},
                                {"failedSlots", c.failedSlots},
                                {"operationErrors", c.operationErrors},
                                {"verificationPasses", 3}}));
    }
    const auto now = capture(hand);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->registered);
    EXPECT_TRUE(same(&system, &*now));
    cursors::clearFaults();
    ASSERT_EQ(cursors::removeRegistered(hand, true), 0);
    fs::remove(plist());
    fs::remove(statusPath());
  }
}

TEST_F(PointerStoreTest, RefusedRegistrationGivesTheVerificationFailureReport) {
  writePlist({*capture(kArrow), *capture(kWait)}, plist());
  install(skin(kArrow), true);
  cursors::addFault({"register", kArrow, 1011, -1});
  EXPECT_EQ(errorMessage([&] { restore(directory_.string()); }),
            "部分系统指针恢复失败，已保留恢复文件，请重启 Nivola 重试");
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_EQ(status(), (json{{"protocolVersion", 1},
                            {"active", true},
                            {"restored", false},
                            {"failureCode", "POINTER_RESTORE_VERIFICATION_FAILED"},
                            {"failedNames", {kArrow}},
                            {"failedSlots",
                             {{{"name", kArrow},
                               {"reason", "image-or-metadata-mismatch"},
                               {"expectedRegistered", true},
                               {"observedRegistered", true}}}},
                            {"operationErrors", {{{"name", kArrow}, {"operation", "restore"}, {"errorCode", 1011}}}},
                            {"verificationPasses", 3}}));
  // The next restore, with the window server willing again, finishes the job.
  cursors::clearFaults();
  restore(directory_.string());
  EXPECT_EQ(status()["restored"], true);
}

TEST_F(PointerStoreTest, ReadBackMismatchesRetryUpToThreePasses) {
  struct Case {
    int mismatches;
    bool restored;
    int passes;
  };
  // The repair reads back first and so meets a mismatch before the verification does.
  for (const Case& c : {Case{1, true, 1}, Case{2, true, 2}, Case{4, true, 3}, Case{-1, false, 3}}) {
    SCOPED_TRACE(c.mismatches);
    writePlist({*capture(kArrow), *capture(kWait)}, plist());
    cursors::addFault({"readback", kWait, 0, c.mismatches});
    if (c.restored) {
      restore(directory_.string());
    } else {
      EXPECT_EQ(errorMessage([&] { restore(directory_.string()); }),
                "部分系统指针恢复失败，已保留恢复文件，请重启 Nivola 重试");
    }
    cursors::clearFaults();
    const json report = status();
    EXPECT_EQ(report["restored"], c.restored);
    EXPECT_EQ(report["verificationPasses"], c.passes);
    if (!c.restored) {
      // The repair sees the mismatch too and installs again; the name is listed once.
      EXPECT_EQ(report["failedNames"], json({kWait}));
      EXPECT_EQ(report["failedSlots"].size(), 1u);
      fs::remove(plist());
    }
  }
}

bool failWithoutDeleting(const std::string&, std::string* error) {
  *error = "refused";
  return false;
}

bool failAfterDeleting(const std::string& path, std::string* error) {
  fs::remove(path);
  *error = "reported late";
  return false;
}

TEST_F(PointerStoreTest, RecoveryFileThatStaysGivesTheCleanupReport) {
  writePlist({*capture(kArrow)}, plist());
  install(skin(kArrow), true);
  EXPECT_EQ(errorMessage([&] { restore(directory_.string(), failWithoutDeleting); }),
            "原系统指针已恢复，但恢复文件未能清理，请重试");
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_EQ(status(), (json{{"protocolVersion", 1},
                            {"active", false},
                            {"restored", false},
                            {"pixelVerification", true},
                            {"failureCode", "POINTER_RESTORE_CLEANUP_FAILED"},
                            {"verificationPasses", 1}}));
  const auto arrow = capture(kArrow);
  EXPECT_EQ(pixels(image(arrow->images[0])), cursors::defaultCursor(kArrow, 16).images[0].rgba);

  // A failure reported for a file that is gone all the same counts as done.
  restore(directory_.string(), failAfterDeleting);
  EXPECT_EQ(status()["restored"], true);
}

TEST(PointerStoreInterface, MissingLibraryOrFunctionIsReported) {
  testing::bindStandIns(true);
  EXPECT_EQ(errorMessage([] { loadAPI(); }), "当前 macOS 缺少全局指针接口，未修改系统指针");
  platform::state::setValue("system", "root", nivola::testing::makeTemporaryFolder().string());
  EXPECT_EQ(errorMessage([] { loadAPI(); }), "当前 macOS 缺少全局指针接口，未修改系统指针");
}

}  // namespace
}  // namespace nivola::pointer_host
