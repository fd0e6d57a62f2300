#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <zlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "candidate_window/candidate_skin.h"
#include "platform/crypto.h"
#include "test_files.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace images = platform::images;

// A PNG of one colour (straight RGBA) in the given libpng colour type, bit depth and interlace.
std::string makePng(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba,
                    int colourType = PNG_COLOR_TYPE_RGB_ALPHA, int bitDepth = 8, bool interlaced = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, bitDepth, colourType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[1] = {{rgba[0], rgba[1], rgba[2]}};
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 1);
  png_write_info(png, info);
  const int channels = colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                       : colourType == PNG_COLOR_TYPE_RGB     ? 3
                       : colourType == PNG_COLOR_TYPE_GRAY    ? 1
                                                              : 1;
  const int bytes = bitDepth == 16 ? 2 : 1;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels * bytes);
  for (std::uint32_t x = 0; x < width; ++x) {
    for (int c = 0; c < channels; ++c) {
      const std::uint8_t v = colourType == PNG_COLOR_TYPE_PALETTE ? 0 : rgba[static_cast<std::size_t>(c)];
      for (int b = 0; b < bytes; ++b) row[(x * channels + c) * bytes + b] = v;
    }
  }
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

const json kSlices = json::array({10, 10, 10, 10});

struct FrameCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  json slices;
  bool accepted;
};

TEST(CandidateFrame, SizeAndSliceLimits) {
  const FrameCase cases[] = {
      {"2048 x 1024 is 2,097,152 pixels", 2048, 1024, kSlices, true},
      {"2048 x 1025 is too many pixels", 2048, 1025, kSlices, false},
      {"smallest side", 32, 32, kSlices, true},
      {"31 wide", 31, 40, json::array({1, 1, 1, 1}), false},
      {"2049 high", 40, 2049, kSlices, false},
      {"left + right equal to the width", 40, 64, json::array({10, 20, 10, 20}), false},
      {"left + right one below the width", 40, 64, json::array({10, 19, 10, 20}), true},
      {"top + bottom equal to the height", 64, 40, json::array({20, 10, 20, 10}), false},
      {"fractional slice", 64, 64, json::array({10.5, 10, 10, 10}), false},
      {"whole number written as a float", 64, 64, json::array({10.0, 10, 10, 10}), true},
      {"zero slice", 64, 64, json::array({0, 10, 10, 10}), false},
      {"513", 1100, 1100, json::array({513, 10, 10, 10}), false},
      {"512", 1100, 1100, json::array({512, 10, 10, 10}), true},
      {"three slices", 64, 64, json::array({10, 10, 10}), false},
      {"a string slice", 64, 64, json::array({"10", 10, 10, 10}), false},
      {"not an array", 64, 64, json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = makePng(c.width, c.height, {10, 20, 30, 255});
    const auto skin = QKDecodeCandidateFrame(png, c.slices, false);
    EXPECT_EQ(skin.has_value(), c.accepted);
    if (skin) {
      EXPECT_EQ(skin->image.width, c.width);
      EXPECT_EQ(skin->image.pointHeight, c.height);
      EXPECT_EQ(skin->slice, c.slices);
    }
  }
}

TEST(CandidateFrame, DarkImageScalesColourTo28Percent) {
  const auto skin = QKDecodeCandidateFrame(makePng(40, 40, {200, 100, 51, 255}), kSlices, true);
  ASSERT_TRUE(skin);
  EXPECT_TRUE(skin->decoratedHeader);
  const auto* light = skin->image.pixel(5, 5);
  const auto* dark = skin->darkImage.pixel(5, 5);
  EXPECT_EQ((std::array<int, 4>{light[0], light[1], light[2], light[3]}), (std::array<int, 4>{200, 100, 51, 255}));
  // The integer part of b × 28 / 100; alpha kept.
  EXPECT_EQ((std::array<int, 4>{dark[0], dark[1], dark[2], dark[3]}), (std::array<int, 4>{56, 28, 14, 255}));
  EXPECT_EQ(skin->darkImage.pointWidth, 40);
}

TEST(CandidateFrame, OtherPngKindsGiveTheRightPixelsOrNoSkin) {
  struct Kind {
    const char* name;
    int colourType;
    int depth;
    bool interlaced;
    std::array<std::uint8_t, 4> expected;
  };
  const Kind kinds[] = {
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, false, {90, 60, 30, 255}},
      {"grey", PNG_COLOR_TYPE_GRAY, 8, false, {90, 90, 90, 255}},
      {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, false, {90, 90, 90, 255}},
      {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, {90, 60, 30, 255}},
      {"RGB", PNG_COLOR_TYPE_RGB, 8, false, {90, 60, 30, 255}},
      {"interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, {90, 60, 30, 255}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const auto skin =
        QKDecodeCandidateFrame(makePng(48, 40, {90, 60, 30, 255}, k.colourType, k.depth, k.interlaced), kSlices, false);
    if (!skin) continue;  // refusing is allowed; a wrong picture is not
    ASSERT_EQ(skin->image.pixels.size(), 48u * 40 * 4);
    const auto* p = skin->image.pixel(47, 39);
    EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), k.expected);
  }
}

TEST(CandidateFrame, BrokenDataIsNoSkin) {
  const std::string good = makePng(40, 40, {1, 2, 3, 255});
  std::string corrupt = good;
  corrupt[corrupt.size() - 20] ^= 0x5A;  // inside the image data or its checksum
  std::string badIhdr = good;
  badIhdr[12] = 'i';
  const std::string cases[] = {
      good.substr(0, good.size() / 2), good.substr(0, 32), corrupt, badIhdr, std::string(64, '\0'), ""};
  for (const auto& data : cases) EXPECT_FALSE(QKDecodeCandidateFrame(data, kSlices, false));
}

TEST(CandidateFrame, CompressedTextChunksAreNotInflated) {
  // A frame under 4 MiB can carry hundreds of zTXt chunks of 8 MB each once inflated. A package
  // whose image data then fails is decoded again on every key, so inflating them would stall
  // typing for seconds each time. None of them is needed to draw the artwork.
  const std::string good = makePng(48, 40, {90, 60, 30, 255});
  const std::string zeros(7'900'000, '\0');
  uLongf packedSize = compressBound(zeros.size());
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                      reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9),
            Z_OK);
  packed.resize(packedSize);
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(data.size() >> shift & 0xFF);
    out += type + data;
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
                            reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift & 0xFF);
    return out;
  };
  const std::string text = chunk("zTXt", std::string("Comment") + '\0' + '\0' + packed);
  const std::string international = chunk("iTXt", std::string("Comment") + '\0' + '\1' + '\0' + '\0' + '\0' + packed);
  std::string bomb = good.substr(0, 33);                       // signature and header
  for (int i = 0; i < 100; ++i) bomb += text + international;  // 1.58 GB inflated
  bomb += good.substr(33);
  ASSERT_LE(bomb.size(), kSkinFrameCap);

  const auto start = std::chrono::steady_clock::now();
  const auto skin = QKDecodeCandidateFrame(bomb, kSlices, false);
  const auto spent = std::chrono::steady_clock::now() - start;
  // Skipping the chunks takes milliseconds; inflating them takes many seconds.
  EXPECT_LT(spent, std::chrono::seconds(2));
  ASSERT_TRUE(skin) << "the artwork itself is fine";
  const auto* p = skin->image.pixel(47, 39);
  EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{90, 60, 30, 255}));
}

// ---- packages ----

struct Package {
  std::string id;
  fs::path folder;
};

class SkinPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    QKResetSkinCaches();
    shared_ = fs::canonical(nivola::testing::makeTemporaryFolder());
  }

  static std::string manifestText(const json& slices, const char* design = nullptr, int version = 1) {
    json manifest = {{"format", "nivola-input-skin"},
                     {"version", version},
                     {"candidate", {{"frame", "frame.png"}, {"slice", slices}}}};
    if (design) manifest["id"] = design;
    return manifest.dump();
  }

  Package addPackage(const std::string& manifest, const std::string& frame) {
    const std::string id = platform::crypto::digestHex(platform::crypto::Algorithm::sha256, manifest + frame);
    const fs::path folder = shared_ / "skins" / id;
    fs::create_directories(folder);
    nivola::testing::writeFile(folder / "manifest.json", manifest);
    nivola::testing::writeFile(folder / "frame.png", frame);
    return {id, folder};
  }

  void select(const std::string& id, int version = 1) {
    nivola::testing::writeFile(shared_ / "skin-selection.json", json{{"version", version}, {"id", id}}.dump());
  }

  std::shared_ptr<const QKSkin> read() { return QKReadSkin(shared_.string(), CANDIDATE_RESOURCES); }

  fs::path shared_;
  const std::string frame_ = makePng(64, 64, {100, 150, 200, 255});
};

TEST_F(SkinPackages, ValidPackageIsReadAndCached) {
  const auto package = addPackage(manifestText(kSlices), frame_);
  select(package.id);
  const auto skin = read();
  ASSERT_TRUE(skin);
  EXPECT_FALSE(skin->decoratedHeader);
  EXPECT_EQ(skin->slice, kSlices);
  EXPECT_EQ(read(), skin) << "an unchanged package comes from the cache";
}

TEST_F(SkinPackages, SelectionsThatMeanNoSkin) {
  const auto package = addPackage(manifestText(kSlices), frame_);
  std::string upper = package.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  select(upper);
  EXPECT_FALSE(read()) << "upper-case id";
  select(package.id, 2);
  EXPECT_FALSE(read()) << "selection version 2";
  select("classic");
  EXPECT_FALSE(read());
  select(package.id.substr(1));
  EXPECT_FALSE(read()) << "63 digits";
  nivola::testing::writeFile(shared_ / "skin-selection.json", "[1]");
  EXPECT_FALSE(read());
  nivola::testing::writeFile(shared_ / "skin-selection.json",
                             json{{"version", 1}, {"id", package.id}, {"pad", std::string(8200, ' ')}}.dump());
  EXPECT_FALSE(read()) << "selection past 8192 bytes";
  select(package.id);
  EXPECT_TRUE(read());
}

TEST_F(SkinPackages, ATextWithANulByteIsRefusedWhole) {
  // The JSON reader would stop at the NUL and take what came before it for the whole file.
  const std::string tail = std::string("\0", 1) + "anything at all";
  const auto package = addPackage(manifestText(kSlices), frame_);
  ASSERT_TRUE(QKReadSkinManifest(manifestText(kSlices)));
  EXPECT_FALSE(QKReadSkinManifest(manifestText(kSlices) + tail));
  nivola::testing::writeFile(shared_ / "skin-selection.json", json{{"version", 1}, {"id", package.id}}.dump() + tail);
  EXPECT_FALSE(read()) << "selection";
  select(package.id);
  EXPECT_TRUE(read());
}

TEST_F(SkinPackages, ASelectionRewrittenInPlaceIsReadAgain) {
  // The same file and the same size each time: only its times tell the new choice from the old.
  const fs::path path = shared_ / "skin-selection.json";
  const auto rewrite = [&path](const std::string& id) {
    std::ofstream(path, std::ios::trunc) << json{{"version", 1}, {"id", id}}.dump();
  };
  rewrite("birds");
  ASSERT_TRUE(read());
  // Once the clock has passed the file's times, a read of it is remembered.
  ASSERT_TRUE(nivola::testing::waitUntilClockPasses(path));
  ASSERT_TRUE(read());
  ASSERT_TRUE(read());
  rewrite("bird5");
  EXPECT_FALSE(read()) << "an unknown id of the same length";
  // Back within the same clock tick as the read before it.
  rewrite("birds");
  EXPECT_TRUE(read());
  fs::remove(path);
  EXPECT_FALSE(read()) << "no selection";
}

// The same where the file system stamps from a coarse clock (or in whole seconds): a rewrite soon
// after a read can leave the selection's identity, size and times as they were.
TEST_F(SkinPackages, ASelectionRewrittenWithinOneTickOfTheReadIsReadAgain) {
  const nivola::testing::RamFolder ram;
  if (!ram.mounted()) GTEST_SKIP() << "mounting a ramfs takes root";
  shared_ = fs::canonical(ram.path());
  const fs::path path = shared_ / "skin-selection.json";
  const std::string known = json{{"version", 1}, {"id", "birds"}}.dump();
  const std::string unknown = json{{"version", 1}, {"id", "bird5"}}.dump();
  nivola::testing::writeFile(path, known);
  const bool withinOneTick = nivola::testing::rewriteWithinOneTick(path, known, unknown, [&] { EXPECT_TRUE(read()); });
  if (!withinOneTick) GTEST_SKIP() << "this kernel stamps ramfs files finely";
  EXPECT_FALSE(read()) << "an unknown id of the same length";
}

TEST_F(SkinPackages, LinkedFolderIsRefused) {
  const auto package = addPackage(manifestText(kSlices), frame_);
  const fs::path real = shared_ / "elsewhere";
  fs::rename(package.folder, real);
  fs::create_directory_symlink(real, package.folder);
  select(package.id);
  EXPECT_FALSE(read());
}

TEST_F(SkinPackages, ASharedFolderReachedThroughALinkTurnsPackagesOff) {
  const auto package = addPackage(manifestText(kSlices), frame_);
  select(package.id);
  const fs::path linked = shared_.parent_path() / (shared_.filename().string() + "-link");
  fs::create_directory_symlink(shared_, linked);
  EXPECT_FALSE(QKReadSkin(linked.string(), CANDIDATE_RESOURCES)) << "a package behind the link";
  select("birds");
  EXPECT_TRUE(QKReadSkin(linked.string(), CANDIDATE_RESOURCES)) << "the built-in skin needs no package";
  fs::remove(linked);
}

TEST_F(SkinPackages, LinkedFilesAreRefused) {
  const auto package = addPackage(manifestText(kSlices), frame_);
  fs::rename(package.folder / "frame.png", shared_ / "frame.png");
  fs::create_symlink(shared_ / "frame.png", package.folder / "frame.png");
  select(package.id);
  EXPECT_FALSE(read());
}

TEST_F(SkinPackages, AFifoInPlaceOfTheFrameNeverBlocks) {
  const auto package = addPackage(manifestText(kSlices), frame_);
  fs::remove(package.folder / "frame.png");
  ASSERT_EQ(::mkfifo((package.folder / "frame.png").c_str(), 0600), 0);
  select(package.id);
  EXPECT_FALSE(read());
}

TEST_F(SkinPackages, OneChangedByteFailsTheIdCheck) {
  const std::string manifest = manifestText(kSlices);
  const auto package = addPackage(manifest, frame_);
  std::string changed = manifest;
  changed[changed.find("\"format\"") + 1] = 'F';
  nivola::testing::writeFile(package.folder / "manifest.json", changed);
  select(package.id);
  EXPECT_FALSE(read());
}

TEST_F(SkinPackages, WrongManifestVersionOrFormat) {
  select(addPackage(manifestText(kSlices, nullptr, 2), frame_).id);
  EXPECT_FALSE(read());
  json other = json::parse(manifestText(kSlices));
  other["candidate"]["frame"] = "other.png";
  select(addPackage(other.dump(), frame_).id);
  EXPECT_FALSE(read());
}

TEST_F(SkinPackages, ManifestCapIs8192Bytes) {
  for (const std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    SCOPED_TRACE(size);
    QKResetSkinCaches();
    std::string manifest = manifestText(kSlices);
    manifest.append(size - manifest.size(), ' ');
    select(addPackage(manifest, frame_).id);
    EXPECT_EQ(read() != nullptr, size == 8192);
  }
}

TEST_F(SkinPackages, ChangedPackageIsDecodedAgain) {
  const auto package = addPackage(manifestText(kSlices), frame_);
  select(package.id);
  const auto first = read();
  ASSERT_TRUE(first);
  // Same content written again later: the key (dates) changes, the content still matches.
  const auto later = fs::last_write_time(package.folder / "frame.png") + std::chrono::seconds(5);
  fs::last_write_time(package.folder / "frame.png", later);
  const auto second = read();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST_F(SkinPackages, BuiltInBirds) {
  select("birds");
  const auto skin = read();
  ASSERT_TRUE(skin);
  EXPECT_TRUE(skin->decoratedHeader);
  EXPECT_EQ(skin->slice, json::parse("[76,110,41,100]"));
  EXPECT_EQ(read(), skin);
  EXPECT_FALSE(QKReadSkin(shared_.string(), (shared_ / "no-resources").string())) << "missing artwork";
}

TEST(SkinManifest, BuiltInDesigns) {
  struct Row {
    const char* design;
    json slices;
    json expected;
    bool decorated;
  };
  const Row rows[] = {
      {"orvane-travel", json::parse("[45,40,30,40]"), json::parse("[68,104,60,90]"), false},
      {"orvane-travel", json::parse("[56,162,40,113]"), json::parse("[56,162,40,113]"), true},
      {"orvane-surprise", json::parse("[50,40,30,40]"), json::parse("[52,80,50,78]"), true},
      {"orvane-surprise", json::parse("[52,76,50,76]"), json::parse("[52,80,50,78]"), true},
      {"orvane-surprise", json::parse("[52,80,50,78]"), json::parse("[52,80,50,78]"), true},
      {"orvane-surprise", json::parse("[45,40,30,40]"), json::parse("[45,40,30,40]"), false},
      {"orvane-garden", json::parse("[98,166,42,112]"), json::parse("[98,166,42,112]"), true},
      {"orvane-garden", json::parse("[45,40,30,40]"), json::parse("[45,40,30,40]"), false},
      {"orvane-birds", json::parse("[76,110,41,100]"), json::parse("[76,110,41,100]"), true},
      {"someone-else", json::parse("[76,110,41,100]"), json::parse("[76,110,41,100]"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.design) + " " + row.slices.dump());
    json manifest = {{"format", "nivola-input-skin"},
                     {"version", 1},
                     {"id", row.design},
                     {"candidate", {{"frame", "frame.png"}, {"slice", row.slices}}}};
    const auto read = QKReadSkinManifest(manifest.dump());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->slices, row.expected);
    EXPECT_EQ(read->decoratedHeader, row.decorated);
  }
}

}  // namespace
}  // namespace orvane
