// Preparing a role entry: sampling onto evenly timed strips, geometry and hotspots, the strips
// made, every validation message, and the pixels compared between cursors.
#include "pointer_host/animation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/graphics.h"
#include "pointer_fixture.h"
#include "pointer_host/failure.h"

namespace nivola::pointer_host {
namespace {

using nivola::testing::errorMessage;
using nlohmann::json;
using testing::frame;
using testing::pngFile;
using testing::Rgba;
using testing::solidPng;

const Rgba kPalette[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};

// The premultiplied RGBA of the strip's pixel.
std::vector<std::uint8_t> pixelAt(const Image& strip, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * strip.width + x) * 4;
  return {strip.pixels.begin() + long(at), strip.pixels.begin() + long(at) + 4};
}

std::vector<std::uint8_t> rgba(Rgba c) { return {c.r, c.g, c.b, c.a}; }

// An 8-bit RGBA PNG of one colour whose compressed stream goes on after the image rows with
// `megabytes` MiB of zeros (about a kilobyte each) before it ends.
std::string pngWithTrailingZeros(std::uint32_t width, std::uint32_t height, Rgba colour, int megabytes) {
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back('\0');
    for (std::uint32_t x = 0; x < width; ++x) rows += {char(colour.r), char(colour.g), char(colour.b), char(colour.a)};
  }
  const std::string zeros(1 << 20, '\0');
  z_stream stream{};
  deflateInit(&stream, 9);
  auto pack = [&](const std::string& data, int flush) {
    std::string out(deflateBound(&stream, uLong(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, flush);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  // After a full flush nothing refers back, so one packed megabyte may be repeated.
  std::string packed = pack(rows, Z_FULL_FLUSH);
  const std::string megabyte = pack(zeros, Z_FULL_FLUSH);
  std::string end = pack("", Z_FINISH);
  deflateEnd(&stream);
  uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(rows.data()), uInt(rows.size()));
  const uLong zerosCheck =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size()));
  for (int i = 0; i < megabytes; ++i) {
    packed += megabyte;
    check = adler32_combine(check, zerosCheck, z_off_t(zeros.size()));
  }
  end.resize(end.size() - 4);
  end += {char(check >> 24), char(check >> 16), char(check >> 8), char(check)};
  packed += end;

  auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be(std::uint32_t(data.size())) + body +
           be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::string file =
      std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be(width) + be(height) + std::string{8, 6, 0, 0, 0});
  for (std::size_t at = 0; at < packed.size(); at += 65536) file += chunk("IDAT", packed.substr(at, 65536));
  return file + chunk("IEND", "");
}

TEST(PointerAnimation, SamplesEvenlyAtTheShortestFrame) {
  struct Case {
    std::vector<double> durations;  // milliseconds
    std::size_t count;
    double delay;
    std::vector<std::size_t> frames;
  };
  const std::vector<Case> cases = {
      {{5000}, 1, 0, {0}},
      {{100, 100, 200}, 4, 0.1, {0, 1, 2, 2}},
      {{100, 300}, 4, 0.1, {0, 1, 1, 1}},
      {{100, 150}, 3, 0.25 / 3, {0, 0, 1}},
      // 0.1 + 0.2 is a hair above 3 shortest frames: still 3 samples.
      {{100, 200}, 3, 0.1, {0, 1, 1}},
      {{100, 100}, 2, 0.1, {0, 1}},
      {{60000, 10}, 24, 60.01 / 24, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.durations));
    json frames = json::array();
    for (std::size_t i = 0; i < c.durations.size(); ++i)
      frames.push_back(frame(solidPng(24, 24, kPalette[i % 4]), c.durations[i]));
    const CursorDescription prepared = prepare({{"frames", frames}}, 24);
    EXPECT_EQ(prepared.count, c.count);
    EXPECT_NEAR(prepared.delay, c.delay, 1e-12);
    ASSERT_EQ(prepared.images.size(), 2u);
    const Image strip = image(prepared.images[0]);
    ASSERT_EQ(strip.width, 24u);
    ASSERT_EQ(strip.height, 24u * c.count);
    for (std::size_t k = 0; k < c.count; ++k)
      EXPECT_EQ(pixelAt(strip, 12, std::uint32_t(24 * k + 12)), rgba(kPalette[c.frames[k] % 4])) << "sample " << k;
  }
}

TEST(PointerAnimation, ThirtyShortFramesAreCappedAtTwentyFourSamples) {
  std::vector<double> ends;
  for (int i = 1; i <= 30; ++i) ends.push_back(0.02 * i);
  const Sampling sampling = sample(ends, 0.02);
  EXPECT_EQ(sampling.count, 24u);
  // Sample k shows the frame playing at k * 0.025 seconds (every fourth falls on a frame's end,
  // where rounding decides).
  for (std::size_t k = 0; k < sampling.count; ++k)
    if (k % 4 != 0) {
      EXPECT_EQ(sampling.frames[k], std::size_t(k * 0.025 / 0.02)) << k;
    }
  EXPECT_EQ(sampling.frames.back(), 28u);
}

TEST(PointerAnimation, FramesAreScaledToTheCursorSizeByTheirLargerSide) {
  // 64 x 32 pixels at size 32: drawn 32 x 16 points at the top of the cell, the rest clear.
  json entry = {{"frames", {frame(solidPng(64, 32, {0, 0, 255, 255}), 100, 63, 31)}}};
  const CursorDescription prepared = prepare(entry, 32);
  EXPECT_EQ(prepared.w, 32);
  EXPECT_EQ(prepared.h, 32);
  EXPECT_DOUBLE_EQ(prepared.x, 31.5);
  EXPECT_DOUBLE_EQ(prepared.y, 15.5);
  EXPECT_EQ(prepared.count, 1u);
  EXPECT_EQ(prepared.delay, 0);
  ASSERT_EQ(prepared.images.size(), 2u);
  const Image one = image(prepared.images[0]);
  EXPECT_EQ(pixelAt(one, 16, 8), rgba({0, 0, 255, 255}));
  EXPECT_EQ(pixelAt(one, 31, 15), rgba({0, 0, 255, 255}));
  EXPECT_EQ(pixelAt(one, 16, 24), rgba({0, 0, 0, 0}));
  const Image two = image(prepared.images[1]);
  EXPECT_EQ(two.width, 64u);
  EXPECT_EQ(pixelAt(two, 63, 31), rgba({0, 0, 255, 255}));
  EXPECT_EQ(pixelAt(two, 10, 32), rgba({0, 0, 0, 0}));

  entry["frames"][0]["hotspotX"] = 64;
  entry["frames"][0]["hotspotY"] = 0;
  EXPECT_EQ(errorMessage([&] { prepare(entry, 32); }), "指针热点无效");
}

TEST(PointerAnimation, DetailedFramesGetAThirdStripAtUpToFourTimesTheSize) {
  struct Case {
    unsigned size;
    std::uint32_t side;
    std::vector<std::uint32_t> widths;
  };
  const std::vector<Case> cases = {
      {32, 128, {32, 64, 128}}, {32, 64, {32, 64}},       {24, 100, {24, 48, 96}},
      {96, 512, {96, 192}},     {48, 512, {48, 96, 192}}, {24, 72, {24, 48, 72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.side));
    json entry = {
        {"frames",
         {frame(solidPng(c.side, c.side, {1, 2, 3, 255}), 100), frame(solidPng(c.side, c.side, {4, 5, 6, 255}), 100)}}};
    const CursorDescription prepared = prepare(entry, c.size);
    ASSERT_EQ(prepared.images.size(), c.widths.size());
    for (std::size_t i = 0; i < c.widths.size(); ++i) {
      const Image strip = image(prepared.images[i]);
      EXPECT_EQ(strip.width, c.widths[i]);
      EXPECT_EQ(strip.height, c.widths[i] * 2);
    }
  }
  // The smallest frame decides.
  json mixed = {
      {"frames", {frame(solidPng(128, 128, {1, 2, 3, 255}), 100), frame(solidPng(64, 64, {1, 2, 3, 255}), 100)}}};
  EXPECT_EQ(prepare(mixed, 32).images.size(), 2u);
}

// Frames shown at exactly their pixel size are copied into their cells; the strip must be what
// drawing them on a canvas gives, and a strip that scales goes on being drawn.
TEST(PointerAnimation, UnscaledFramesGiveTheStripDrawingThemWouldGive) {
  const auto patterned = [](std::uint32_t width, std::uint32_t height, int seed) {
    return image(pngFile(width, height, [&](int x, int y) {
      const auto a = std::uint8_t((x * 7 + y * 13 + seed * 31) % 256);
      return Rgba{std::uint8_t((x * 5 + seed) % 256), std::uint8_t(y * 3 % 256), std::uint8_t(seed * 40), a};
    }));
  };
  const Image square = patterned(64, 64, 1);
  const Image other = patterned(64, 64, 2);
  const Image wide = patterned(64, 32, 3);
  const auto drawn = [](const std::vector<StripSample>& samples, unsigned size, unsigned scale) {
    platform::graphics::CairoCanvas canvas(size, double(size) * double(samples.size()), scale);
    for (std::size_t k = 0; k < samples.size(); ++k)
      canvas.drawImage(*samples[k].image, platform::graphics::Rect{0, double(k) * size, samples[k].w, samples[k].h},
                       platform::graphics::Interpolation::high);
    return canvas.bitmap();
  };
  struct Case {
    const char* what;
    std::vector<StripSample> samples;
    unsigned scale;
  };
  const std::vector<Case> cases = {
      {"unscaled at 2x", {{&square, 32, 32}, {&other, 32, 32}, {&wide, 32, 16}, {&square, 32, 32}}, 2},
      {"unscaled at 1x", {{&square, 64, 64}, {&wide, 64, 32}}, 1},
      {"reduced", {{&square, 16, 16}, {&wide, 16, 8}}, 2},
      {"one of them reduced", {{&square, 32, 32}, {&other, 16, 16}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned size = c.scale == 1 ? 64 : 32;
    const Image strip = renderStripImage(c.samples, size, c.scale);
    const Image expected = drawn(c.samples, size, c.scale);
    EXPECT_EQ(strip.width, expected.width);
    EXPECT_EQ(strip.height, expected.height);
    EXPECT_EQ(strip.pointWidth, expected.pointWidth);
    EXPECT_EQ(strip.pointHeight, expected.pointHeight);
    EXPECT_EQ(strip.pixels, expected.pixels);
  }
}

TEST(PointerAnimation, SharedImagesAreReferencedByIndex) {
  const std::string red = nivola::codec::toBase64(solidPng(24, 24, kPalette[0]));
  const std::string green = nivola::codec::toBase64(solidPng(24, 24, kPalette[1]));
  json entry = {{"images", {red, green}},
                {"frames",
                 {{{"imageIndex", 1}, {"duration", 100}, {"png", 5}},
                  {{"imageIndex", 0.0}, {"duration", 100}},
                  {{"imageIndex", 1}, {"duration", 100}}}}};
  const CursorDescription prepared = prepare(entry, 24);
  ASSERT_EQ(prepared.count, 3u);
  const Image strip = image(prepared.images[0]);
  EXPECT_EQ(pixelAt(strip, 5, 5), rgba(kPalette[1]));
  EXPECT_EQ(pixelAt(strip, 5, 29), rgba(kPalette[0]));
  EXPECT_EQ(pixelAt(strip, 5, 53), rgba(kPalette[1]));
}

TEST(PointerAnimation, EveryDefectHasItsMessage) {
  const std::string png24 = solidPng(24, 24, {9, 9, 9, 255});
  const json good = frame(png24, 100, 1, 1);
  const std::string goodImage = nivola::codec::toBase64(png24);
  auto with = [&](const char* key, json value) {
    json f = good;
    f[key] = std::move(value);
    return json{{"frames", {f}}};
  };
  auto indexed = [&](json index) {
    return json{{"images", {goodImage}}, {"frames", {{{"imageIndex", index}, {"duration", 100}}}}};
  };
  std::string corrupt = png24;
  corrupt[corrupt.size() - 20] ^= 0x55;  // inside the compressed pixels
  const std::string huge(2796208, 'A');
  struct Case {
    const char* what;
    json entry;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"entry not an object", json::array(), "指针帧数无效"},
      {"no frames", json::object(), "指针帧数无效"},
      {"frames not a list", {{"frames", good}}, "指针帧数无效"},
      {"no frame", {{"frames", json::array()}}, "指针帧数无效"},
      {"1025 frames", {{"frames", json::array()}}, "指针帧数无效"},
      {"images not a list", {{"images", goodImage}, {"frames", {good}}}, "指针图像列表无效"},
      {"no image", {{"images", json::array()}, {"frames", {good}}}, "指针图像列表无效"},
      {"129 images", {{"images", std::vector<std::string>(129, goodImage)}, {"frames", {good}}}, "指针图像列表无效"},
      {"fractional index", indexed(1.5), "指针帧引用无效"},
      {"negative index", indexed(-1), "指针帧引用无效"},
      {"index past the images", indexed(1), "指针帧引用无效"},
      {"index as text", indexed("0"), "指针帧引用无效"},
      {"index as boolean", indexed(false), "指针帧引用无效"},
      {"no index", {{"images", {goodImage}}, {"frames", {good}}}, "指针帧引用无效"},
      {"zero duration", with("duration", 0), "指针帧参数无效"},
      {"duration over a minute", with("duration", 60001), "指针帧参数无效"},
      {"negative duration", with("duration", -5), "指针帧参数无效"},
      {"duration as text", with("duration", "100"), "指针帧参数无效"},
      {"negative hotspot", with("hotspotY", -0.5), "指针热点无效"},
      {"hotspot at the size", with("hotspotX", 24), "指针热点无效"},
      {"hotspot as text", with("hotspotX", "3"), "指针热点无效"},
      {"hotspots differ", {{"frames", {good, frame(png24, 100, 1.02, 1)}}}, "此动画每帧热点不同，无法安全使用系统动画"},
      {"png a number", with("png", 7), "指针帧图像无效"},
      {"no png", {{"frames", {{{"duration", 100}}}}}, "指针帧图像无效"},
      {"frame not an object", {{"frames", {5}}}, "指针帧图像无效"},
      {"not base64", with("png", "not base64!"), "指针帧过大"},
      {"base64 with a line break", with("png", goodImage.substr(0, 8) + "\n" + goodImage.substr(8)), "指针帧过大"},
      {"base64 without padding", with("png", "QUJDRA"), "指针帧过大"},
      {"over 2 MiB", with("png", huge), "指针帧过大"},
      {"600 x 10", with("png", nivola::codec::toBase64(solidPng(600, 10, {1, 1, 1, 255}))), "指针帧尺寸无效"},
      {"10 x 513", with("png", nivola::codec::toBase64(solidPng(10, 513, {1, 1, 1, 255}))), "指针帧尺寸无效"},
      {"not a PNG", with("png", nivola::codec::toBase64(std::string("GIF89a and more bytes than a header"))),
       "指针图像无效"},
      {"damaged PNG", with("png", nivola::codec::toBase64(corrupt)), "指针图像无效"},
      {"cut PNG", with("png", nivola::codec::toBase64(png24.substr(0, 40))), "指针图像无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json entry = c.entry;
    if (std::string(c.what) == "1025 frames") entry["frames"] = std::vector<json>(1025, good);
    EXPECT_EQ(errorMessage([&] { prepare(entry, 24); }), c.message);
  }
  EXPECT_EQ(errorMessage([&] { decodeFrame(json::array()); }), "指针帧图像无效");
}

// A frame is read up to its last image row: about 2 GB of compressed zeros after it, within the
// 2 MiB a frame may have, are never inflated.
TEST(PointerAnimation, FramesAreReadOnlyUpToTheirLastRow) {
  const Rgba colour{30, 60, 90, 255};
  const std::string file = pngWithTrailingZeros(512, 512, colour, 1900);
  ASSERT_LE(file.size(), kMaxFrameBytes);
  ASSERT_GT(file.size(), kMaxFrameBytes * 9 / 10);
  const json value = nivola::codec::toBase64(file);
  const auto start = std::chrono::steady_clock::now();
  Image decoded;
  EXPECT_EQ(errorMessage([&] { decoded = decodeFrame(value); }), "");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A few milliseconds of work; the budget only has to tell it from inflating gigabytes.
  EXPECT_LT(seconds, 2.0);
  ASSERT_EQ(decoded.width, 512u);
  ASSERT_EQ(decoded.height, 512u);
  EXPECT_EQ(pixelAt(decoded, 0, 0), rgba(colour));
  EXPECT_EQ(pixelAt(decoded, 511, 511), rgba(colour));
}

TEST(PointerAnimation, LimitsThemselvesAreAccepted) {
  const std::string png24 = solidPng(24, 24, {9, 9, 9, 255});
  struct Case {
    const char* what;
    json entry;
  };
  const std::vector<Case> cases = {
      {"a minute", {{"frames", {frame(png24, 60000)}}}},
      {"hotspots within 0.01", {{"frames", {frame(png24, 100, 3, 3), frame(png24, 100, 3.009, 3)}}}},
      {"hotspot just inside", {{"frames", {frame(png24, 100, 23.99, 0)}}}},
      {"no hotspot", {{"frames", {{{"png", nivola::codec::toBase64(png24)}, {"duration", 1}}}}}},
      {"512 pixels", {{"frames", {frame(solidPng(512, 3, {1, 1, 1, 255}), 10)}}}},
      {"128 images",
       {{"images", std::vector<std::string>(128, nivola::codec::toBase64(png24))},
        {"frames", {{{"imageIndex", 127}, {"duration", 10}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorMessage([&] { prepare(c.entry, 24); }), "");
  }
  EXPECT_EQ(errorMessage([&] { prepare({{"frames", std::vector<json>(1024, frame(png24, 10))}}, 24); }), "");
}

TEST(PointerAnimation, PixelsArePremultipliedRgbaInByteOrder) {
  const Image red = image(pngFile(2, 1, [](int x, int) { return x == 0 ? Rgba{255, 0, 0, 128} : Rgba{0, 0, 0, 0}; }));
  EXPECT_EQ(pixels(red), (std::vector<std::uint8_t>{128, 0, 0, 128, 0, 0, 0, 0}));
  const Image opaque = image(solidPng(1, 1, {10, 20, 30, 255}));
  EXPECT_EQ(pixels(opaque), (std::vector<std::uint8_t>{10, 20, 30, 255}));

  EXPECT_EQ(errorMessage([] { pixels(Image{}); }), "指针图像过大");
  EXPECT_EQ(errorMessage([] { pixels(Image{.width = 0, .height = 5, .pixels = {}}); }), "指针图像过大");
  EXPECT_EQ(errorMessage([] { pixels(Image{.width = 4097, .height = 4096, .pixels = {}}); }), "指针图像过大");
  EXPECT_EQ(errorMessage([] { image("not a png"); }), "指针图像无效");
  // Refused from the header alone: the pixels would take 4 GiB.
  std::string huge = testing::solidPng(1, 1, {0, 0, 0, 0});
  huge.replace(16, 8, std::string("\x00\x00\x7f\xff\x00\x00\x7f\xff", 8));
  EXPECT_EQ(errorMessage([&] { image(huge); }), "指针图像过大");
  EXPECT_EQ(errorMessage([] { png(Image{}); }), "无法编码指针");
}

// Cursors are compared through PNG: every premultiplied pixel must come back exactly.
TEST(PointerAnimation, EncodingAndDecodingKeepEveryPremultipliedPixel) {
  Image all = Image::blank(256, 256);
  all.pixels.clear();
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c) {
      const std::uint8_t v = std::uint8_t(c <= a ? c : a);
      all.pixels.insert(all.pixels.end(), {v, std::uint8_t(a - v), std::uint8_t(v / 2), std::uint8_t(a)});
    }
  const Image back = image(png(all));
  EXPECT_EQ(back.width, 256u);
  EXPECT_TRUE(back.pixels == all.pixels);
}

}  // namespace
}  // namespace nivola::pointer_host
