#include "platform/images.h"

#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"

using namespace platform::images;
using Kind = ImageError::Kind;

namespace {

// ---- hand-made PNG files, so each colour type and bit depth is exactly what the case names

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

void putBe32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::string chunk(const std::string& name, const std::string& data) {
  std::string out;
  putBe32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = name + data;
  out += body;
  putBe32(out, crc32(body));
  return out;
}

// zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(const std::string& data) {
  std::string out = "\x78\x01";
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out += data.substr(pos, n);
    pos += n;
  } while (pos < data.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  putBe32(out, (b << 16) | a);
  return out;
}

std::string ihdr(std::uint32_t width, std::uint32_t height, int depth, int colourType, int interlace = 0) {
  std::string data;
  putBe32(data, width);
  putBe32(data, height);
  data += {static_cast<char>(depth), static_cast<char>(colourType), 0, 0, static_cast<char>(interlace)};
  return chunk("IHDR", data);
}

// The zlib stream of `data` (at most 65535 bytes) in two pieces: the header and `data` in a
// stored block that is not the last, then the rest (an empty last block and the checksum).
std::pair<std::string, std::string> zlibInTwo(const std::string& data) {
  const std::string whole = zlibStored(data);
  std::string head = whole.substr(0, whole.size() - 4);
  head[2] = 0;
  std::string tail = std::string("\x01\x00\x00\xff\xff", 5) + whole.substr(whole.size() - 4);
  return {head, tail};
}

// rows: each row's bytes without the filter byte (filter 0 is added).
std::string pngFile(std::uint32_t width, std::uint32_t height, int depth, int colourType,
                    const std::vector<std::string>& rows, const std::string& extraChunks = "") {
  std::string raw;
  for (const auto& row : rows) raw += '\0' + row;
  return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(width, height, depth, colourType) + extraChunks +
         chunk("IDAT", zlibStored(raw)) + chunk("IEND", "");
}

std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

using Pixel = std::array<int, 4>;

Pixel pixelAt(const Bitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = bitmap.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

Bitmap noise(std::uint32_t width, std::uint32_t height, bool opaque, unsigned seed = 7) {
  Bitmap bitmap = Bitmap::blank(width, height);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) {
    const unsigned a = opaque ? 255 : random() % 256;
    for (int c = 0; c < 3; ++c) bitmap.pixels[i + c] = static_cast<std::uint8_t>(random() % (a + 1));
    bitmap.pixels[i + 3] = static_cast<std::uint8_t>(a);
  }
  return bitmap;
}

Bitmap solid(std::uint32_t width, std::uint32_t height, Pixel colour) {
  Bitmap bitmap = Bitmap::blank(width, height);
  for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) {
    for (int c = 0; c < 4; ++c) bitmap.pixels[i + c] = static_cast<std::uint8_t>(colour[c]);
  }
  return bitmap;
}

void expectNear(const Pixel& actual, const Pixel& expected, int tolerance, const std::string& where) {
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(actual[c], expected[c], tolerance) << where << " channel " << c;
  }
}

Kind errorKind(const std::string& data, const Limits& limits = {}) {
  try {
    decode(data, limits);
  } catch (const ImageError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "decoded without an error";
  return Kind::encodeFailed;
}

}  // namespace

TEST(Images, PngColourTypesAndDepthsDecodeToPremultipliedRgba) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<Pixel> expected;  // the first row, left to right
  };
  const std::string palette = chunk("PLTE", bytesOf({255, 0, 0, 0, 200, 0, 10, 20, 30}));
  const std::string paletteAlpha = chunk("tRNS", bytesOf({255, 0, 128}));
  const Case cases[] = {
      {"grey 8", pngFile(2, 1, 8, 0, {bytesOf({0, 200})}), {{0, 0, 0, 255}, {200, 200, 200, 255}}},
      {"grey 1",
       pngFile(3, 1, 1, 0, {bytesOf({0b10100000})}),
       {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}},
      {"grey + alpha 8", pngFile(2, 1, 8, 4, {bytesOf({200, 128, 90, 0})}), {{100, 100, 100, 128}, {0, 0, 0, 0}}},
      {"palette 8 with transparency",
       pngFile(3, 1, 8, 3, {bytesOf({0, 1, 2})}, palette + paletteAlpha),
       {{255, 0, 0, 255}, {0, 0, 0, 0}, {5, 10, 15, 128}}},
      {"palette 2",
       pngFile(3, 1, 2, 3, {bytesOf({0b10010000})}, palette),
       {{10, 20, 30, 255}, {0, 200, 0, 255}, {255, 0, 0, 255}}},
      {"rgb 8", pngFile(1, 1, 8, 2, {bytesOf({1, 2, 3})}), {{1, 2, 3, 255}}},
      {"rgba 8", pngFile(1, 1, 8, 6, {bytesOf({255, 255, 255, 51})}), {{51, 51, 51, 51}}},
      {"rgb 16",
       pngFile(2, 1, 16, 2, {bytesOf({0xFF, 0xFF, 0, 0, 0x80, 0x80, 0x10, 0x10, 0x20, 0x20, 0x30, 0x30})}),
       {{255, 0, 128, 255}, {16, 32, 48, 255}}},
      {"rgba 16", pngFile(1, 1, 16, 6, {bytesOf({0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF})}), {{255, 0, 0, 255}}},
      {"grey 16", pngFile(1, 1, 16, 0, {bytesOf({0x40, 0x40})}), {{64, 64, 64, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = probe(c.file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->type, kPngType);
    EXPECT_EQ(info->width, c.expected.size());
    EXPECT_EQ(info->height, 1u);
    Bitmap bitmap;
    ASSERT_NO_THROW(bitmap = decode(c.file));
    ASSERT_EQ(bitmap.width, c.expected.size());
    ASSERT_EQ(bitmap.height, 1u);
    EXPECT_EQ(bitmap.pointWidth, bitmap.width);
    EXPECT_EQ(bitmap.pixels.size(), bitmap.width * 4u);
    for (std::uint32_t x = 0; x < bitmap.width; ++x) {
      expectNear(pixelAt(bitmap, x, 0), c.expected[x], 1, "pixel " + std::to_string(x));
    }
  }
}

TEST(Images, PngRoundTripKeepsEveryOpaqueAndClearPixelExactly) {
  Bitmap source = noise(37, 23, true);
  // Fully clear pixels and a few translucent ones.
  for (std::uint32_t x = 0; x < source.width; ++x) std::memset(source.pixel(x, 5), 0, 4);
  const std::uint8_t translucent[4] = {64, 32, 0, 128};
  std::memcpy(source.pixel(3, 7), translucent, 4);
  const std::string file = encodePng(source);
  const auto info = probe(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, kPngType);
  EXPECT_EQ(info->width, 37u);
  EXPECT_EQ(info->height, 23u);
  EXPECT_TRUE(info->hasAlpha);
  const Bitmap back = decode(file);
  ASSERT_EQ(back.width, source.width);
  ASSERT_EQ(back.height, source.height);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < source.width; ++x) {
      if (x == 3 && y == 7) continue;
      ASSERT_EQ(pixelAt(back, x, y), pixelAt(source, x, y)) << x << "," << y;
    }
  }
  // Premultiplied 128 alpha survives within rounding.
  expectNear(pixelAt(back, 3, 7), {64, 32, 0, 128}, 1, "translucent");
  // Random translucent noise: every channel within one step after straight-alpha storage.
  const Bitmap translucentNoise = noise(16, 16, false, 3);
  const Bitmap noiseBack = decode(encodePng(translucentNoise));
  for (std::size_t i = 0; i < translucentNoise.pixels.size(); ++i) {
    ASSERT_NEAR(noiseBack.pixels[i], translucentNoise.pixels[i], 1) << "byte " << i;
  }
}

// Reading ends with the last image row: whatever follows the image data is never read, while a
// row still missing is an error.
TEST(Images, PngReadingEndsWithTheLastImageRow) {
  constexpr std::uint32_t width = 5;
  constexpr std::uint32_t height = 3;
  auto grey = [](std::uint32_t x, std::uint32_t y) { return static_cast<char>(10 * x + 50 * y); };
  std::string plain;
  for (std::uint32_t y = 0; y < height; ++y) {
    plain += '\0';
    for (std::uint32_t x = 0; x < width; ++x) plain += grey(x, y);
  }
  // Adam7: each pass's rows in turn (first column, first row, column step, row step).
  const std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::string interlaced;
  for (const auto& [x0, y0, dx, dy] : passes) {
    if (x0 >= width || y0 >= height) continue;
    for (std::uint32_t y = y0; y < height; y += dy) {
      interlaced += '\0';
      for (std::uint32_t x = x0; x < width; x += dx) interlaced += grey(x, y);
    }
  }
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  const std::string header = signature + ihdr(width, height, 8, 0);
  const std::string interlacedHeader = signature + ihdr(width, height, 8, 0, 1);
  const auto [plainHead, plainTail] = zlibInTwo(plain);
  const auto [interlacedHead, interlacedTail] = zlibInTwo(interlaced);
  std::string damaged = chunk("IDAT", plainTail);
  damaged.back() = static_cast<char>(damaged.back() ^ 0x55);  // its CRC

  struct Case {
    const char* name;
    std::string file;
  };
  const Case complete[] = {
      {"whole", header + chunk("IDAT", plainHead) + chunk("IDAT", plainTail) + chunk("IEND", "")},
      {"the file ends after the image data", header + chunk("IDAT", plainHead)},
      {"a damaged chunk after the image data", header + chunk("IDAT", plainHead) + damaged + chunk("IEND", "")},
      {"interlaced, whole",
       interlacedHeader + chunk("IDAT", interlacedHead) + chunk("IDAT", interlacedTail) + chunk("IEND", "")},
      {"interlaced, the file ends after the image data", interlacedHeader + chunk("IDAT", interlacedHead)},
  };
  for (const auto& c : complete) {
    SCOPED_TRACE(c.name);
    Bitmap bitmap;
    ASSERT_NO_THROW(bitmap = decode(c.file));
    ASSERT_EQ(bitmap.width, width);
    ASSERT_EQ(bitmap.height, height);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const int v = static_cast<std::uint8_t>(grey(x, y));
        EXPECT_EQ(pixelAt(bitmap, x, y), (Pixel{v, v, v, 255})) << x << "," << y;
      }
    }
  }
  const Case incomplete[] = {
      {"the last row cut short", header + chunk("IDAT", plainHead.substr(0, plainHead.size() - 1))},
      {"the last pass cut short",
       interlacedHeader + chunk("IDAT", interlacedHead.substr(0, interlacedHead.size() - 1))},
      {"the last row missing", header + chunk("IDAT", plainHead.substr(0, plainHead.size() - width - 1))},
  };
  for (const auto& c : incomplete) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorKind(c.file), Kind::corrupt);
  }
}

TEST(Images, BrokenAndTruncatedFilesAreErrorsOfTheirKind) {
  const std::string png = encodePng(noise(64, 64, true));
  ASSERT_GT(png.size(), 200u);
  std::string badCrc = png;
  badCrc[png.size() / 2] = static_cast<char>(badCrc[png.size() / 2] ^ 0x55);
  std::string noIhdr = png;
  std::memcpy(noIhdr.data() + 12, "IHDX", 4);
  const std::string zeroWidth = std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(0, 5, 8, 6) + chunk("IEND", "");
  const std::string headerOnly = std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(8, 8, 8, 6);
  const std::string garbageData = std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(8, 8, 8, 6) +
                                  chunk("IDAT", "not a zlib stream at all") + chunk("IEND", "");
  const std::string jpeg = encode(noise(40, 40, true), kJpegType);
  const std::string webp = encode(noise(40, 40, true), kWebPType);
  struct Case {
    const char* name;
    std::string data;
    Kind kind;
  };
  const Case cases[] = {
      {"empty", "", Kind::unknownFormat},
      {"text", "hello, this is no picture", Kind::unknownFormat},
      {"half a signature", png.substr(0, 5), Kind::unknownFormat},
      {"png cut inside the header", png.substr(0, 20), Kind::corrupt},
      {"png header without data", headerOnly, Kind::corrupt},
      {"png cut inside the pixels", png.substr(0, png.size() / 2), Kind::corrupt},
      {"png with a damaged byte", badCrc, Kind::corrupt},
      {"png whose first chunk is not IHDR", noIhdr, Kind::corrupt},
      {"png of width 0", zeroWidth, Kind::corrupt},
      {"png with a broken stream", garbageData, Kind::corrupt},
      {"jpeg cut after the header", jpeg.substr(0, 4), Kind::corrupt},
      {"jpeg cut inside the pixels", jpeg.substr(0, jpeg.size() / 2), Kind::corrupt},
      {"webp cut inside the header", webp.substr(0, 20), Kind::corrupt},
      {"webp cut inside the pixels", webp.substr(0, webp.size() / 2), Kind::corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorKind(c.data), c.kind);
  }
}

TEST(Images, DeclaredSizesAreCheckedBeforeDecoding) {
  // Headers alone: no pixel data follows, so only the size check can answer badSize.
  auto pngHeader = [](std::uint32_t w, std::uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(w, h, 8, 6) + chunk("IEND", "");
  };
  auto jpegHeader = [](std::uint32_t w, std::uint32_t h) {
    return bytesOf({0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, static_cast<int>(h >> 8), static_cast<int>(h & 0xFF),
                    static_cast<int>(w >> 8), static_cast<int>(w & 0xFF), 1, 1, 0x11, 0, 0xFF, 0xD9});
  };
  Limits unlimited;
  unlimited.maxWidth = unlimited.maxHeight = 0x7fffffff;
  unlimited.maxPixels = UINT64_MAX;
  Limits skin;  // a frame artwork: 32 to 2048 a side, at most 2,097,152 pixels
  skin.minSide = 32;
  skin.maxWidth = skin.maxHeight = 2048;
  skin.maxPixels = 2'097'152;
  struct Case {
    const char* name;
    std::string data;
    Limits limits;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"png 20001 x 1", pngHeader(20001, 1), Limits{}, 20001, 1},
      {"png 10001 x 10000 (too many pixels)", pngHeader(10001, 10000), Limits{}, 10001, 10000},
      {"png 2^31-1 square beyond any bitmap", pngHeader(0x7fffffff, 0x7fffffff), unlimited, 0x7fffffff, 0x7fffffff},
      {"png 31 wide for a skin", pngHeader(31, 100), skin, 31, 100},
      {"png 2048 x 1025 for a skin", pngHeader(2048, 1025), skin, 2048, 1025},
      {"jpeg 65000 x 65000", jpegHeader(65000, 65000), Limits{}, 65000, 65000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = probe(c.data);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_FALSE(withinLimits(c.width, c.height, c.limits));
    EXPECT_EQ(errorKind(c.data, c.limits), Kind::badSize);
  }
  // The edges that are allowed.
  EXPECT_TRUE(withinLimits(20000, 5000, Limits{}));
  EXPECT_TRUE(withinLimits(2048, 1024, skin));
  EXPECT_TRUE(withinLimits(32, 32, skin));
  EXPECT_FALSE(withinLimits(0, 10, unlimited));
  // Within the limits, a header without data is corrupt, not too large.
  EXPECT_EQ(errorKind(pngHeader(64, 64), skin), Kind::corrupt);
  EXPECT_THROW(Bitmap::blank(0, 4), ImageError);
  EXPECT_THROW(Bitmap::blank(1u << 15, 1u << 14), ImageError);
}

TEST(Images, JpegDecodesCloseToTheSourceAndQualityMatters) {
  Bitmap source = Bitmap::blank(32, 16);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const std::uint8_t colour[4] = {static_cast<std::uint8_t>(x < 16 ? 220 : 20), 40,
                                      static_cast<std::uint8_t>(x < 16 ? 30 : 200), 255};
      std::memcpy(source.pixel(x, y), colour, 4);
    }
  }
  const std::string file = encode(source, kJpegType);
  const auto info = probe(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, kJpegType);
  EXPECT_EQ(info->width, 32u);
  EXPECT_EQ(info->height, 16u);
  EXPECT_EQ(info->orientation, 1);
  const Bitmap back = decode(file);
  ASSERT_EQ(back.width, 32u);
  ASSERT_EQ(back.height, 16u);
  expectNear(pixelAt(back, 4, 8), {220, 40, 30, 255}, 12, "left");
  expectNear(pixelAt(back, 28, 8), {20, 40, 200, 255}, 12, "right");
  // No alpha in JPEG: a clear pixel is written as black and read back opaque.
  const Bitmap clear = decode(encode(Bitmap::blank(8, 8), kJpegType));
  expectNear(pixelAt(clear, 4, 4), {0, 0, 0, 255}, 2, "clear");
  const Bitmap detail = noise(64, 64, true);
  EXPECT_LT(encode(detail, kJpegType, {0.3}).size(), encode(detail, kJpegType, {0.95}).size());
}

TEST(Images, JpegExifOrientationTurnsThePicture) {
  // 16 x 8: left half red, right half blue.
  Bitmap source = Bitmap::blank(16, 8);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint8_t colour[4] = {static_cast<std::uint8_t>(x < 8 ? 255 : 0), 0,
                                      static_cast<std::uint8_t>(x < 8 ? 0 : 255), 255};
      std::memcpy(source.pixel(x, y), colour, 4);
    }
  }
  const std::string plain = encode(source, kJpegType, {1.0});
  auto withExif = [&](int orientation, bool bigEndian) {
    std::string tiff = bigEndian ? bytesOf({'M', 'M', 0, 42, 0, 0, 0,           8, 0, 1, 0x01, 0x12, 0,
                                            3,   0,   0, 0,  1, 0, orientation, 0, 0, 0, 0,    0,    0})
                                 : bytesOf({'I', 'I', 42, 0, 8, 0,           0, 0, 1, 0, 0x12, 0x01, 3,
                                            0,   1,   0,  0, 0, orientation, 0, 0, 0, 0, 0,    0,    0});
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    return plain.substr(0, 2) + bytesOf({0xFF, 0xE1, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF)}) +
           payload + plain.substr(2);
  };
  struct Case {
    int orientation;
    bool bigEndian;
    std::uint32_t width, height;
    Pixel topLeft, bottomRight;
  };
  const Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  const Case cases[] = {
      {1, false, 16, 8, red, blue}, {2, true, 16, 8, blue, red}, {3, false, 16, 8, blue, red},
      {6, false, 8, 16, red, blue}, {6, true, 8, 16, red, blue}, {8, true, 8, 16, blue, red},
      {9, false, 16, 8, red, blue},  // out of range: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (c.bigEndian ? " MM" : " II"));
    const std::string file = withExif(c.orientation, c.bigEndian);
    const auto info = probe(file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->orientedWidth(), c.width);
    const Bitmap bitmap = decode(file);
    ASSERT_EQ(bitmap.width, c.width);
    ASSERT_EQ(bitmap.height, c.height);
    EXPECT_EQ(bitmap.pointWidth, c.width);
    expectNear(pixelAt(bitmap, 1, 1), c.topLeft, 30, "top left");
    expectNear(pixelAt(bitmap, c.width - 2, c.height - 2), c.bottomRight, 30, "bottom right");
  }
}

TEST(Images, OrientedMapsEveryExifCase) {
  // a b c / d e f, one letter per pixel in the red channel.
  Bitmap source = Bitmap::blank(3, 2);
  const std::string letters = "abcdef";
  for (std::uint32_t i = 0; i < 6; ++i) source.pixel(i % 3, i / 3)[0] = static_cast<std::uint8_t>(letters[i]);
  source.pointWidth = 1.5;
  source.pointHeight = 1;
  struct Case {
    int orientation;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {1, {"abc", "def"}},     {2, {"cba", "fed"}},     {3, {"fed", "cba"}},     {4, {"def", "abc"}},
      {5, {"ad", "be", "cf"}}, {6, {"da", "eb", "fc"}}, {7, {"fc", "eb", "da"}}, {8, {"cf", "be", "ad"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const Bitmap turned = oriented(source, c.orientation);
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < turned.height; ++y) {
      std::string row;
      for (std::uint32_t x = 0; x < turned.width; ++x) row += static_cast<char>(turned.pixel(x, y)[0]);
      rows.push_back(row);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(turned.pointWidth, c.orientation >= 5 ? 1 : 1.5);
  }
}

TEST(Images, WebPRoundTripKeepsAlphaAndColour) {
  Bitmap source = solid(24, 24, {0, 200, 0, 255});
  for (std::uint32_t y = 0; y < 24; ++y) {
    for (std::uint32_t x = 12; x < 24; ++x) std::memset(source.pixel(x, y), 0, 4);
  }
  const std::string file = encode(source, kWebPType, {0.9});
  const auto info = probe(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, kWebPType);
  EXPECT_EQ(info->width, 24u);
  EXPECT_TRUE(info->hasAlpha);
  EXPECT_FALSE(info->animated);
  const Bitmap back = decode(file);
  ASSERT_EQ(back.width, 24u);
  expectNear(pixelAt(back, 3, 12), {0, 200, 0, 255}, 10, "opaque half");
  expectNear(pixelAt(back, 20, 12), {0, 0, 0, 0}, 2, "clear half");
}

TEST(Images, WritableTypesAndEncodeRefusals) {
  EXPECT_EQ(writableTypes(),
            (std::vector<std::string>{"public.png", "public.jpeg", "org.webmproject.webp", "com.microsoft.ico"}));
  EXPECT_TRUE(canWrite("public.jpeg"));
  EXPECT_FALSE(canWrite("public.tiff"));
  EXPECT_FALSE(canWrite("public.heic"));
  const Bitmap bitmap = solid(4, 4, {1, 2, 3, 255});
  try {
    encode(bitmap, "com.microsoft.bmp");
    ADD_FAILURE() << "encoded an unwritable type";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.kind(), Kind::unsupported);
  }
  Bitmap inconsistent = bitmap;
  inconsistent.pixels.resize(10);
  EXPECT_THROW(encode(inconsistent, kPngType), ImageError);
  EXPECT_THROW(encode(Bitmap{}, kPngType), ImageError);
  // Every writable type reads back at its size.
  for (const auto& type : writableTypes()) {
    SCOPED_TRACE(type);
    const std::string file = encode(solid(9, 5, {90, 90, 90, 255}), type);
    const auto info = probe(file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->type, type);
    const Bitmap back = decode(file);
    EXPECT_EQ(back.width, 9u);
    EXPECT_EQ(back.height, 5u);
  }
}

TEST(Images, FlattenedAndPremultiplyArithmetic) {
  const Bitmap halfRed = solid(1, 1, {128, 0, 0, 128});
  EXPECT_EQ(pixelAt(flattened(halfRed, 255, 255, 255), 0, 0), (Pixel{255, 127, 127, 255}));
  EXPECT_EQ(pixelAt(flattened(Bitmap::blank(1, 1), 255, 255, 255), 0, 0), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixelAt(flattened(halfRed, 0, 0, 0), 0, 0), (Pixel{128, 0, 0, 255}));
  std::uint8_t straight[8] = {255, 100, 0, 128, 10, 20, 30, 0};
  premultiply(straight, 2);
  EXPECT_EQ((std::vector<int>(straight, straight + 8)), (std::vector<int>{128, 50, 0, 128, 0, 0, 0, 0}));
  const auto back = unpremultiplied(halfRed);
  EXPECT_EQ((std::vector<int>(back.begin(), back.end())), (std::vector<int>{255, 0, 0, 128}));
}

namespace {

void putLe16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void putLe32(std::string& out, std::uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

// A DIB entry as icons store it: header with doubled height, palette, colour rows bottom-up,
// then the 1-bit mask rows bottom-up (each row padded to 4 bytes).
std::string dib(std::int32_t width, std::int32_t height, int bits, const std::string& palette,
                const std::vector<std::string>& colourRowsTopDown, const std::vector<std::string>& maskRowsTopDown) {
  std::string out;
  putLe32(out, 40);
  putLe32(out, static_cast<std::uint32_t>(width));
  putLe32(out, static_cast<std::uint32_t>(height * 2));
  putLe16(out, 1);
  putLe16(out, static_cast<std::uint32_t>(bits));
  for (int i = 0; i < 4; ++i) putLe32(out, 0);                   // compression, image size, resolution
  putLe32(out, static_cast<std::uint32_t>(palette.size() / 4));  // colours used (0: all 2^bits)
  putLe32(out, 0);
  out += palette;
  auto padded = [](std::string row) {
    while (row.size() % 4) row.push_back('\0');
    return row;
  };
  for (auto it = colourRowsTopDown.rbegin(); it != colourRowsTopDown.rend(); ++it) out += padded(*it);
  for (auto it = maskRowsTopDown.rbegin(); it != maskRowsTopDown.rend(); ++it) out += padded(*it);
  return out;
}

std::string icoFile(const std::vector<std::string>& bodies) {
  std::string out;
  putLe16(out, 0);
  putLe16(out, 1);
  putLe16(out, static_cast<std::uint32_t>(bodies.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * bodies.size());
  for (const auto& body : bodies) {
    out += std::string(8, '\0');  // sizes, colours, planes and bits: readers take the entry's own
    putLe32(out, static_cast<std::uint32_t>(body.size()));
    putLe32(out, offset);
    offset += static_cast<std::uint32_t>(body.size());
  }
  for (const auto& body : bodies) out += body;
  return out;
}

}  // namespace

TEST(Images, IcoBitmapEntriesOfEveryDepth) {
  const std::string noMask = "";
  struct Case {
    const char* name;
    std::string entry;
    std::vector<Pixel> expected;  // 2 × 2, top row first
  };
  const Case cases[] = {
      {"32-bit with alpha (the mask is ignored)",
       dib(2, 2, 32, "", {bytesOf({0, 0, 255, 255, 0, 255, 0, 128}), bytesOf({255, 0, 0, 0, 10, 20, 30, 255})},
           {bytesOf({0xC0}), bytesOf({0xC0})}),
       {{255, 0, 0, 255}, {0, 128, 0, 128}, {0, 0, 0, 0}, {30, 20, 10, 255}}},
      {"32-bit without alpha takes the mask",
       dib(2, 2, 32, "", {bytesOf({0, 0, 255, 0, 0, 255, 0, 0}), bytesOf({255, 0, 0, 0, 10, 20, 30, 0})},
           {bytesOf({0x40}), bytesOf({0x80})}),
       {{255, 0, 0, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}, {30, 20, 10, 255}}},
      {"24-bit with a mask",
       dib(2, 2, 24, "", {bytesOf({0, 0, 255, 0, 255, 0}), bytesOf({255, 0, 0, 1, 2, 3})},
           {bytesOf({0x00}), bytesOf({0x40})}),
       {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0}}},
      {"8-bit palette",
       dib(2, 2, 8, bytesOf({0, 0, 255, 0, 255, 255, 255, 0}), {bytesOf({0, 1}), bytesOf({1, 0})},
           {bytesOf({0}), bytesOf({0})}),
       {{255, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 0, 0, 255}}},
      {"4-bit palette",
       dib(2, 2, 4, bytesOf({0, 0, 0, 0, 0, 200, 0, 0}), {bytesOf({0x01}), bytesOf({0x10})}, {}),
       {{0, 0, 0, 255}, {0, 200, 0, 255}, {0, 200, 0, 255}, {0, 0, 0, 255}}},
      {"1-bit palette",
       dib(2, 2, 1, bytesOf({0, 0, 0, 0, 255, 255, 255, 0}), {bytesOf({0x40}), bytesOf({0x80})},
           {bytesOf({0x80}), bytesOf({0x00})}),
       {{0, 0, 0, 0}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = icoFile({c.entry});
    const auto info = probe(file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->type, kIcoType);
    EXPECT_EQ(info->width, 2u);
    EXPECT_EQ(info->height, 2u);
    Bitmap bitmap;
    ASSERT_NO_THROW(bitmap = decode(file));
    ASSERT_EQ(bitmap.width, 2u);
    ASSERT_EQ(bitmap.height, 2u);
    for (std::uint32_t i = 0; i < 4; ++i) {
      expectNear(pixelAt(bitmap, i % 2, i / 2), c.expected[i], 1, "pixel " + std::to_string(i));
    }
  }
}

TEST(Images, IcoWithPngEntriesRoundTripsAndPicksTheLargest) {
  const Bitmap small = noise(16, 16, true, 1);
  const Bitmap large = noise(32, 32, true, 2);
  const Bitmap middle = noise(24, 24, true, 3);
  const std::string file = encodeIco({small, large, middle});
  const auto info = probe(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, kIcoType);
  EXPECT_EQ(info->width, 32u);
  EXPECT_EQ(info->imageCount, 3u);
  EXPECT_EQ(decode(file).pixels, large.pixels);
  const auto all = decodeAll(file);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].pixels, small.pixels);
  EXPECT_EQ(all[1].pixels, large.pixels);
  EXPECT_EQ(all[2].pixels, middle.pixels);
  // Other formats give one image.
  EXPECT_EQ(decodeAll(encodePng(small)).size(), 1u);
  // 256 is the largest side an entry can have.
  EXPECT_NO_THROW(encodeIco({Bitmap::blank(256, 256)}));
  try {
    encodeIco({Bitmap::blank(257, 16)});
    ADD_FAILURE() << "encoded a 257-pixel entry";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.kind(), Kind::encodeFailed);
  }
  // Limits apply to every entry before any is decoded.
  Limits limits;
  limits.maxWidth = limits.maxHeight = 24;
  EXPECT_EQ(errorKind(file, limits), Kind::badSize);
  try {
    decodeAll(file, limits);
    ADD_FAILURE() << "decoded past the limits";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.kind(), Kind::badSize);
  }
}

TEST(Images, BrokenIcoFilesAreCorruptOrTooLarge) {
  const std::string good = dib(2, 2, 32, "", {std::string(8, '\x7f'), std::string(8, '\x7f')}, {});
  std::string countBeyond = icoFile({good});
  countBeyond[4] = 9;  // nine entries, one present
  std::string offsetBeyond = icoFile({good});
  offsetBeyond[18] = static_cast<char>(0xF0);  // entry offset far past the end
  std::string oddHeight = good;
  oddHeight[8] = 3;
  std::string sixteenBits = good;
  sixteenBits[14] = 16;
  std::string rle = good;
  rle[16] = 1;
  const std::string huge = dib(60000, 60000, 32, "", {}, {});
  struct Case {
    const char* name;
    std::string data;
    Kind kind;
  };
  const Case cases[] = {
      {"directory longer than the file", countBeyond, Kind::corrupt},
      {"entry past the end", offsetBeyond, Kind::corrupt},
      {"odd doubled height", icoFile({oddHeight}), Kind::corrupt},
      {"16-bit colours", icoFile({sixteenBits}), Kind::corrupt},
      {"run-length compressed", icoFile({rle}), Kind::corrupt},
      {"colour rows cut short", icoFile({good.substr(0, 44)}), Kind::corrupt},
      {"damaged PNG entry", icoFile({encodePng(noise(8, 8, true)).substr(0, 60)}), Kind::corrupt},
      {"60000 square entry", icoFile({huge}), Kind::badSize},
      {"no entries", std::string("\0\0\1\0\0\0", 6), Kind::unknownFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorKind(c.data), c.kind);
  }
}

namespace {

// A JPEG made with libjpeg directly, for the kinds our encoder never writes.
std::string libjpegFile(int width, int height, J_COLOR_SPACE space, int components, bool progressive,
                        const std::vector<std::uint8_t>& samples) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(samples.data()) + cinfo.next_scanline * width * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace

namespace {

// Virtual memory of this process in bytes: "VmSize" or "VmPeak" of its status.
std::uint64_t virtualMemory(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// How far above its start the virtual memory of a child process rose while it decoded the data
// (a new process starts its peak afresh).
std::uint64_t reservedWhileDecoding(const std::string& data) {
  int out[2];
  if (::pipe(out) != 0) return UINT64_MAX;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const std::uint64_t before = virtualMemory("VmSize");
    try {
      decode(data);
    } catch (const ImageError&) {
    }
    const std::uint64_t growth = virtualMemory("VmPeak") - before;
    const bool written = ::write(out[1], &growth, sizeof growth) == sizeof growth;
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::uint64_t growth = UINT64_MAX;
  if (child < 0 || ::read(out[0], &growth, sizeof growth) != sizeof growth) growth = UINT64_MAX;
  ::close(out[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return growth;
}

}  // namespace

// Of the chunks before the pixels only the palette and its transparency are read: one that says
// it holds gigabytes never has them set aside (nor the EXIF block, whose orientation the probe
// reads itself).
TEST(Images, PngChunksThePixelsDoNotNeedAreNeverLoaded) {
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  const std::string rows = zlibStored(std::string(1, '\0') + bytesOf({1, 2, 3}));
  const auto fuzzedBytes = nivola::codec::fromBase64(
      "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACAgMAAAACxpXwaAAADGVYSWb/AAAA/wAAAP9rCQlccX6GAAAAAnRSTlP/xahRcAAAAABJRQ==");
  ASSERT_TRUE(fuzzedBytes.has_value());
  const std::string fuzzed(fuzzedBytes->begin(), fuzzedBytes->end());
  // A chunk that declares 1.6 GiB and breaks off after a few bytes.
  auto huge = [&](const std::string& name, const std::string& start) {
    std::string out = signature + ihdr(1, 1, 8, 2);
    putBe32(out, 0x6800000c);
    return out + name + start;
  };
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"found by fuzzing", fuzzed},
      {"eXIf, little-endian", huge("eXIf", std::string("II*\0", 4) + std::string(64, '\0'))},
      {"eXIf, no byte order", huge("eXIf", std::string(64, '\xff'))},
      {"pCAL", huge("pCAL", "calibration" + std::string(64, '\0'))},
      {"sCAL", huge("sCAL", std::string(1, '\x01') + "1.0" + std::string(64, '\0'))},
      {"iCCP", huge("iCCP", "profile" + std::string(64, '\0'))},
      {"zTXt", huge("zTXt", "key" + std::string(64, '\0'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorKind(c.file), Kind::corrupt);
    EXPECT_LT(reservedWhileDecoding(c.file), std::uint64_t{256} << 20);
  }
  // Whole, such chunks change nothing.
  const std::string tiff = bytesOf({'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0});
  const std::string whole =
      signature + ihdr(1, 1, 8, 2) + chunk("eXIf", tiff) + chunk("gAMA", bytesOf({0, 0, 0x27, 0x10})) +
      chunk("pCAL", std::string("calibration\0", 12) + std::string(12, '\0')) + chunk("IDAT", rows) + chunk("IEND", "");
  Bitmap bitmap;
  ASSERT_NO_THROW(bitmap = decode(whole));
  EXPECT_EQ(pixelAt(bitmap, 0, 0), (Pixel{1, 2, 3, 255}));
}

// An icon's entries are only measured, never searched for an EXIF block: 65,535 entries sharing
// one PNG with a long run of chunks before its pixels stay quick to probe and decode.
TEST(Images, IcoEntriesSharingOnePngAreMeasuredCheaply) {
  std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(1, 1, 8, 6);
  const std::string filler = chunk("skIp", "");
  for (int i = 0; i < 80000; ++i) body += filler;
  body += chunk("IDAT", zlibStored(std::string(1, '\0') + bytesOf({10, 20, 30, 255}))) + chunk("IEND", "");
  constexpr std::uint32_t count = 65535;
  std::string file;
  putLe16(file, 0);
  putLe16(file, 1);
  putLe16(file, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    file += std::string(8, '\0');
    putLe32(file, static_cast<std::uint32_t>(body.size()));
    putLe32(file, 6 + 16 * count);
  }
  file += body;

  const auto start = std::chrono::steady_clock::now();
  const auto info = probe(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->imageCount, count);
  Bitmap bitmap;
  ASSERT_NO_THROW(bitmap = decode(file));
  EXPECT_EQ(pixelAt(bitmap, 0, 0), (Pixel{10, 20, 30, 255}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Milliseconds of work; searching every entry takes billions of steps.
  EXPECT_LT(seconds, 3.0);
}

TEST(Images, JpegColourSpacesAndProgressiveScans) {
  // CMYK as Adobe writes it (inverted: 255 is no ink): red is no cyan, full magenta and yellow.
  std::vector<std::uint8_t> cmyk;
  for (int i = 0; i < 64; ++i) cmyk.insert(cmyk.end(), {255, 0, 0, 255});
  std::vector<std::uint8_t> grey(64, 90);
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 64; ++i) rgb.insert(rgb.end(), {20, 160, 240});
  struct Case {
    const char* name;
    std::string file;
    Pixel expected;
  };
  const Case cases[] = {
      {"CMYK with the Adobe marker", libjpegFile(8, 8, JCS_CMYK, 4, false, cmyk), {255, 0, 0, 255}},
      {"greyscale", libjpegFile(8, 8, JCS_GRAYSCALE, 1, false, grey), {90, 90, 90, 255}},
      {"progressive", libjpegFile(8, 8, JCS_RGB, 3, true, rgb), {20, 160, 240, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap bitmap;
    ASSERT_NO_THROW(bitmap = decode(c.file));
    ASSERT_EQ(bitmap.width, 8u);
    expectNear(pixelAt(bitmap, 4, 4), c.expected, 4, "centre");
  }
}

TEST(Images, ExifOrientationInPngAndWebP) {
  // 16 × 8: left half red, right half blue; orientation 6 stands it up, red on top.
  std::vector<std::string> rows;
  for (int y = 0; y < 8; ++y) {
    std::string row;
    for (int x = 0; x < 16; ++x) row += x < 8 ? bytesOf({255, 0, 0}) : bytesOf({0, 0, 255});
    rows.push_back(row);
  }
  const std::string tiff =
      bytesOf({'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0});
  const std::string png = pngFile(16, 8, 8, 2, rows, chunk("eXIf", tiff));

  Bitmap source = Bitmap::blank(16, 8);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint8_t colour[4] = {static_cast<std::uint8_t>(x < 8 ? 255 : 0), 0,
                                      static_cast<std::uint8_t>(x < 8 ? 0 : 255), 255};
      std::memcpy(source.pixel(x, y), colour, 4);
    }
  }
  const std::string simple = encode(source, kWebPType, {1.0});
  ASSERT_EQ(simple.substr(12, 4), "VP8 ");
  std::string extended = "VP8X";
  putLe32(extended, 10);
  extended += bytesOf({0x08, 0, 0, 0, 15, 0, 0, 7, 0, 0});  // EXIF flag; canvas 16 × 8
  extended += simple.substr(12);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  extended += "EXIF";
  putLe32(extended, static_cast<std::uint32_t>(payload.size()));
  extended += payload;
  std::string webp = "RIFF";
  putLe32(webp, static_cast<std::uint32_t>(4 + extended.size()));
  webp += "WEBP" + extended;

  for (const auto& [name, file] : {std::pair{"png eXIf", png}, std::pair{"webp EXIF", webp}}) {
    SCOPED_TRACE(name);
    const auto info = probe(file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->orientation, 6);
    EXPECT_EQ(info->width, 16u);
    Bitmap bitmap;
    ASSERT_NO_THROW(bitmap = decode(file));
    ASSERT_EQ(bitmap.width, 8u);
    ASSERT_EQ(bitmap.height, 16u);
    expectNear(pixelAt(bitmap, 4, 2), {255, 0, 0, 255}, 30, "top");
    expectNear(pixelAt(bitmap, 4, 13), {0, 0, 255, 255}, 30, "bottom");
  }
  // Without the chunk nothing turns.
  EXPECT_EQ(probe(pngFile(16, 8, 8, 2, rows))->orientation, 1);
  EXPECT_EQ(probe(simple)->orientation, 1);
}
