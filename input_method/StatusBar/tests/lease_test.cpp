// The renderer lease: the owner check of version 2, the version-1 hold, and the file reader's
// refusals (mode, link, FIFO, size, shape).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "status_bar/status_bar.h"
#include "test_files.h"

namespace orvane {
namespace {

using nlohmann::json;
constexpr double kNow = 1'700'000'000'000.0;
constexpr const char* kOwner = "0F6B1C2D-3E4F-4A5B-8C7D-9E0F1A2B3C4D";

json metadata() { return {{"desktopAllowed", true}, {"processIdentifier", 4242}, {"context", 77}, {"visible", true}}; }

json leaseV2() {
  return {{"version", 2}, {"processIdentifier", 4242}, {"time", kNow}, {"visible", true}, {"owner", kOwner}};
}

json leaseV1() { return {{"version", 1}, {"context", 77}, {"time", kNow}, {"visible", true}}; }

TEST(StatusOverlayOwner, AcceptsOnlyAValidVersion2Lease) {
  struct Case {
    const char* name;
    std::function<void(json& lease, json& metadata)> change;
    bool owned;
  };
  const Case cases[] = {
      {"valid", [](json&, json&) {}, true},
      {"2999 ms old", [](json& l, json&) { l["time"] = kNow - 2999; }, true},
      {"3000 ms old", [](json& l, json&) { l["time"] = kNow - 3000; }, false},
      {"250 ms ahead", [](json& l, json&) { l["time"] = kNow + 250; }, true},
      {"251 ms ahead", [](json& l, json&) { l["time"] = kNow + 251; }, false},
      {"desktop not allowed", [](json&, json& m) { m["desktopAllowed"] = false; }, false},
      {"desktopAllowed 1, not true", [](json&, json& m) { m["desktopAllowed"] = 1; }, false},
      {"desktopAllowed missing", [](json&, json& m) { m.erase("desktopAllowed"); }, false},
      {"lease not visible", [](json& l, json&) { l["visible"] = false; }, false},
      {"visible 1, not true", [](json& l, json&) { l["visible"] = 1; }, false},
      {"version 1", [](json& l, json&) { l["version"] = 1; }, false},
      {"version as text", [](json& l, json&) { l["version"] = "2"; }, false},
      {"version 2.0", [](json& l, json&) { l["version"] = 2.0; }, true},
      {"another process", [](json& l, json&) { l["processIdentifier"] = 4243; }, false},
      {"process 0 on both sides", [](json& l, json& m) { l["processIdentifier"] = 0, m["processIdentifier"] = 0; },
       false},
      {"fractional process", [](json& l, json& m) { l["processIdentifier"] = 1.5, m["processIdentifier"] = 1.5; },
       false},
      {"negative process", [](json& l, json& m) { l["processIdentifier"] = -3, m["processIdentifier"] = -3; }, false},
      {"metadata process as text", [](json&, json& m) { m["processIdentifier"] = "4242"; }, false},
      {"process 4242.0", [](json& l, json&) { l["processIdentifier"] = 4242.0; }, true},
      {"process as text", [](json& l, json&) { l["processIdentifier"] = "4242"; }, false},
      {"process true, metadata 1", [](json& l, json& m) { l["processIdentifier"] = true, m["processIdentifier"] = 1; },
       false},
      // Compared as unsigned numbers, not as doubles that take 2^53 for its neighbour.
      {"process 2^53, metadata 2^53 + 1",
       [](json& l, json& m) {
         l["processIdentifier"] = 9007199254740992ull, m["processIdentifier"] = 9007199254740993ull;
       },
       false},
      {"time missing", [](json& l, json&) { l.erase("time"); }, false},
      {"time as bool", [](json& l, json&) { l["time"] = true; }, false},
      {"owner missing", [](json& l, json&) { l.erase("owner"); }, false},
      {"owner 36 characters, not a UUID", [](json& l, json&) { l["owner"] = "0F6B1C2D-3E4F-4A5B-8C7D-9E0F1A2B3C4Z"; },
       false},
      {"owner dashes misplaced", [](json& l, json&) { l["owner"] = "0F6B1C2D3-E4F-4A5B-8C7D-9E0F1A2B3C4D"; }, false},
      {"owner 32 digits without dashes", [](json& l, json&) { l["owner"] = "0F6B1C2D3E4F4A5B8C7D9E0F1A2B3C4D"; },
       false},
      {"owner in braces", [](json& l, json&) { l["owner"] = "{0F6B1C2D-3E4F-4A5B-8C7D-9E0F1A2B3C4}"; }, false},
      {"owner lowercase", [](json& l, json&) { l["owner"] = "0f6b1c2d-3e4f-4a5b-8c7d-9e0f1a2b3c4d"; }, true},
      {"owner a number", [](json& l, json&) { l["owner"] = 5; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json lease = leaseV2();
    json meta = metadata();
    c.change(lease, meta);
    const auto owner = QKStatusOverlayOwner(&lease, meta, kNow);
    EXPECT_EQ(owner.has_value(), c.owned);
    if (owner) {
      EXPECT_EQ(*owner, lease["owner"].get<std::string>()) << "the owner string comes back unchanged";
    }
  }
  const json meta = metadata();
  EXPECT_FALSE(QKStatusOverlayOwner(nullptr, meta, kNow));
  const json array = json::array({leaseV2()});
  EXPECT_FALSE(QKStatusOverlayOwner(&array, meta, kNow));
}

TEST(StatusOverlayOwner, Version1LeaseHoldsForUnderOneSecond) {
  struct Case {
    const char* name;
    std::function<void(json& lease, json& metadata)> change;
    bool holds;
  };
  const Case cases[] = {
      {"fresh", [](json&, json&) {}, true},
      {"999 ms old", [](json& l, json&) { l["time"] = kNow - 999; }, true},
      {"1000 ms old", [](json& l, json&) { l["time"] = kNow - 1000; }, false},
      {"250 ms ahead", [](json& l, json&) { l["time"] = kNow + 250; }, true},
      {"251 ms ahead", [](json& l, json&) { l["time"] = kNow + 251; }, false},
      {"another context", [](json& l, json&) { l["context"] = 78; }, false},
      {"context 0", [](json& l, json& m) { l["context"] = 0, m["context"] = 0; }, false},
      {"fractional context", [](json& l, json& m) { l["context"] = 7.5, m["context"] = 7.5; }, false},
      {"negative context", [](json& l, json& m) { l["context"] = -77, m["context"] = -77; }, false},
      {"context 77.0", [](json& l, json&) { l["context"] = 77.0; }, true},
      {"context true, live 1", [](json& l, json& m) { l["context"] = true, m["context"] = 1; }, false},
      {"context missing", [](json& l, json&) { l.erase("context"); }, false},
      // Compared as unsigned numbers, not as doubles that take 2^53 for its neighbour.
      {"context 2^53, live 2^53 + 1",
       [](json& l, json& m) { l["context"] = 9007199254740992ull, m["context"] = 9007199254740993ull; }, false},
      {"context 2^53 + 1 on both sides",
       [](json& l, json& m) { l["context"] = 9007199254740993ull, m["context"] = 9007199254740993ull; }, true},
      {"not visible", [](json& l, json&) { l["visible"] = false; }, false},
      {"version 2", [](json& l, json&) { l["version"] = 2; }, false},
      {"context as text", [](json& l, json&) { l["context"] = "77"; }, false},
      // Desktop drawing being off does not matter to the version-1 hold.
      {"desktop not allowed", [](json&, json& m) { m["desktopAllowed"] = false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json lease = leaseV1();
    json meta = metadata();
    c.change(lease, meta);
    EXPECT_EQ(QKStatusVersion1LeaseHolds(&lease, meta, kNow), c.holds);
    EXPECT_FALSE(QKStatusOverlayOwner(&lease, meta, kNow)) << "a version-1 lease never has an owner";
  }
}

TEST(StatusOverlayOwner, UUIDForm) {
  EXPECT_TRUE(QKIsUUIDString("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(QKIsUUIDString("abcdefAB-CDEF-0123-4567-89abcdef0123"));
  EXPECT_FALSE(QKIsUUIDString("00000000-0000-0000-0000-0000000000000"));
  EXPECT_FALSE(QKIsUUIDString("00000000-0000-0000-0000-00000000000"));
  EXPECT_FALSE(QKIsUUIDString("00000000 0000-0000-0000-000000000000"));
  EXPECT_FALSE(QKIsUUIDString("g0000000-0000-0000-0000-000000000000"));
}

class RendererLeaseFile : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = nivola::testing::makeTemporaryFolder(); }
  std::filesystem::path path() const { return folder_ / kRendererLeaseFile; }
  std::filesystem::path folder_;
};

TEST_F(RendererLeaseFile, ReadsOnlyAPrivateSmallObject) {
  const std::string good = leaseV2().dump();
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool read;
  };
  const Case cases[] = {
      {"private object", good, 0600, true},
      {"mode 0644", good, 0644, false},
      {"mode 0640", good, 0640, false},
      {"mode 0602", good, 0602, false},
      {"owner read only", good, 0400, true},
      {"empty", "", 0600, false},
      {"1024 bytes", good + std::string(1024 - good.size(), ' '), 0600, true},
      {"1025 bytes", good + std::string(1025 - good.size(), ' '), 0600, false},
      {"not JSON", "{\"version\":2,", 0600, false},
      {"an array", "[1,2]", 0600, false},
      {"a number", "7", 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nivola::testing::writeFile(path(), c.content, c.mode);
    const auto lease = QKReadRendererLease(folder_.string());
    ASSERT_EQ(lease.has_value(), c.read);
    if (lease) {
      EXPECT_EQ(*lease, leaseV2());
    }
  }
}

TEST_F(RendererLeaseFile, RefusesLinksFoldersAndMissingFiles) {
  EXPECT_FALSE(QKReadRendererLease(folder_.string())) << "missing";
  const auto target = folder_ / "real.json";
  nivola::testing::writeFile(target, leaseV2().dump(), 0600);
  std::filesystem::create_symlink(target, path());
  EXPECT_FALSE(QKReadRendererLease(folder_.string())) << "a link to a good file";
  std::filesystem::remove(path());
  nivola::testing::makeFolder(path(), 0700);
  EXPECT_FALSE(QKReadRendererLease(folder_.string())) << "a folder";
}

TEST_F(RendererLeaseFile, RefusesAFileOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  nivola::testing::writeFile(path(), leaseV2().dump(), 0600);
  ASSERT_TRUE(QKReadRendererLease(folder_.string())) << "the same file, ours";
  ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(QKReadRendererLease(folder_.string())) << "private, but another user's";
}

TEST_F(RendererLeaseFile, AFifoDoesNotBlock) {
  ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
  // A writer-less FIFO opened for reading would block without O_NONBLOCK.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(QKReadRendererLease(folder_.string()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The tick's reader keeps what it read while the item's stamp stays: an unchanged lease is not
// opened again, and every kind of change is seen on the very next read.
TEST_F(RendererLeaseFile, TheTickReaderSeesEachChangeOnItsNextRead) {
  json otherOwner = leaseV2();
  otherOwner["owner"] = "1A2B3C4D-5E6F-4A5B-8C7D-9E0F1A2B3C4D";
  const auto elsewhere = folder_ / "elsewhere.json";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<json> lease;
  };
  const Case cases[] = {
      {"rewritten in place, same size", [&] { std::ofstream(path(), std::ios::trunc) << otherOwner.dump(); },
       otherOwner},
      {"replaced by another file",
       [&] {
         nivola::testing::writeFile(elsewhere, leaseV1().dump(), 0600);
         std::filesystem::rename(elsewhere, path());
       },
       leaseV1()},
      {"opened to others", [&] { std::filesystem::permissions(path(), std::filesystem::perms(0644)); }, std::nullopt},
      {"replaced by a link to a good file",
       [&] {
         nivola::testing::writeFile(elsewhere, leaseV2().dump(), 0600);
         std::filesystem::remove(path());
         std::filesystem::create_symlink(elsewhere, path());
       },
       std::nullopt},
      {"replaced by a folder",
       [&] {
         std::filesystem::remove(path());
         nivola::testing::makeFolder(path(), 0700);
       },
       std::nullopt},
      {"removed", [&] { std::filesystem::remove(path()); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path());
    nivola::testing::writeFile(path(), leaseV2().dump(), 0600);
    QKRendererLeaseFile file(folder_.string());
    ASSERT_TRUE(file.read());
    EXPECT_EQ(*file.read(), leaseV2());
    // Read once more after the clock passed the file's times: from then on its stamp is trusted.
    ASSERT_TRUE(nivola::testing::waitUntilClockPasses(path()));
    ASSERT_TRUE(file.read());
    nivola::testing::FileOpenCounter opens(path());
    ASSERT_TRUE(file.read());
    EXPECT_EQ(*file.read(), leaseV2());
    EXPECT_EQ(opens.take(), 0) << "read again though unchanged";

    c.change();
    const json* lease = file.read();
    ASSERT_EQ(lease != nullptr, c.lease.has_value());
    if (lease) {
      EXPECT_EQ(*lease, *c.lease);
    }
  }
}

TEST(StatusPositionFile, ParsesFiniteCoordinates) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<appkit::Point> point;
  };
  const Case cases[] = {
      {"plain", R"({"version":1,"x":100,"y":50.5})", appkit::Point{100, 50.5}},
      {"version 7 still honoured", R"({"version":7,"x":-20,"y":3})", appkit::Point{-20, 3}},
      {"no version", R"({"x":1,"y":2})", appkit::Point{1, 2}},
      {"x as text", R"({"x":"1","y":2})", std::nullopt},
      {"y missing", R"({"x":1})", std::nullopt},
      {"x a bool", R"({"x":true,"y":2})", std::nullopt},
      {"overflowing to infinity", R"({"x":1e400,"y":2})", std::nullopt},
      {"an array", R"([1,2])", std::nullopt},
      {"empty", "", std::nullopt},
      {"1024 bytes", R"({"x":1,"y":2})" + std::string(1024 - 13, ' '), std::nullopt},
      {"1023 bytes", R"({"x":1,"y":2})" + std::string(1023 - 13, ' '), appkit::Point{1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto point = QKParseStatusPosition(c.text);
    ASSERT_EQ(point.has_value(), c.point.has_value());
    if (point) {
      EXPECT_EQ(point->x, c.point->x);
      EXPECT_EQ(point->y, c.point->y);
    }
  }
}

TEST(StatusPositionFile, ReaderRefusesLinksAndFifos) {
  const auto folder = nivola::testing::makeTemporaryFolder();
  const auto path = folder / kStatusPositionFile;
  nivola::testing::writeFile(folder / "elsewhere.json", R"({"x":1,"y":2})", 0600);
  std::filesystem::create_symlink(folder / "elsewhere.json", path);
  EXPECT_FALSE(QKReadStatusPosition(folder.string()));
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(QKReadStatusPosition(folder.string()));
  std::filesystem::remove(path);
  nivola::testing::writeFile(path, R"({"version":1,"x":10,"y":20})", 0600);
  const auto point = QKReadStatusPosition(folder.string());
  ASSERT_TRUE(point);
  EXPECT_EQ(point->x, 10);
  EXPECT_EQ(point->y, 20);
}

}  // namespace
}  // namespace orvane
