#include "platform/graphics.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "build_paths.h"
#include "test_files.h"

using namespace platform::graphics;
using nivola::testing::readFile;
using platform::images::Bitmap;

namespace {

using Pixel = std::array<int, 4>;

Pixel pixelAt(const Bitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = bitmap.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

const Pixel kClear{0, 0, 0, 0};
const Pixel kRed{255, 0, 0, 255};
const Pixel kGreen{0, 255, 0, 255};
const Pixel kBlue{0, 0, 255, 255};
const Pixel kWhite{255, 255, 255, 255};

const Color kRedColour{1, 0, 0, 1};

// A w × h bitmap with four coloured quadrants: red, green / blue, white.
Bitmap quadrants(std::uint32_t w, std::uint32_t h) {
  Bitmap bitmap = Bitmap::blank(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Pixel& p = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite);
      for (int c = 0; c < 4; ++c) bitmap.pixel(x, y)[c] = static_cast<std::uint8_t>(p[c]);
    }
  }
  return bitmap;
}

// Pixels whose alpha is above zero inside [x0, x1) × [y0, y1).
int inkIn(const Bitmap& bitmap, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  int count = 0;
  for (std::uint32_t y = y0; y < std::min(y1, bitmap.height); ++y) {
    for (std::uint32_t x = x0; x < std::min(x1, bitmap.width); ++x) count += bitmap.pixel(x, y)[3] > 0;
  }
  return count;
}

}  // namespace

TEST(GraphicsPath, ShapesDescribeThemselvesAndClampRadii) {
  EXPECT_EQ(Path::rect({1, 2, 3, 4}).describe(), "rect(1,2,3,4)");
  EXPECT_EQ(Path::rect({1, 2, 3, 4}).elements().size(), 5u);
  EXPECT_EQ(Path::oval({0, 0, 24, 24}).describe(), "oval(0,0,24,24)");
  EXPECT_EQ(Path::roundedRect({0.5, 0.5, 279, 37}, 18.5, 18.5).describe(), "roundedRect(0.5,0.5,279,37,18.5,18.5)");
  // Radii larger than half a side are limited to it: a 10 × 4 rect with radius 9 becomes a pill
  // with radii 5 and 2.
  const Path pill = Path::roundedRect({0, 0, 10, 4}, 9, 9);
  EXPECT_EQ(pill.elements()[0].points[0], (Point{5, 0}));
  EXPECT_EQ(pill.elements()[2].points[2], (Point{10, 2}));
  EXPECT_EQ(Path::roundedRect({0, 0, 10, 4}, 0, 0), Path::rect({0, 0, 10, 4}));
  Path triangle = Path::polygon({{28, 15}, {33, 12}, {33, 18}});
  EXPECT_EQ(triangle.describe(), "M 28,15 L 33,12 L 33,18 Z");
  // A shape changed afterwards is described by its elements.
  Path changed = Path::rect({0, 0, 1, 1});
  changed.lineTo({5, 5});
  EXPECT_EQ(changed.describe(), "M 0,0 L 1,0 L 1,1 L 0,1 Z L 5,5");
}

TEST(GraphicsRecording, KeepsEveryCallInOrder) {
  RecordingCanvas canvas([](std::string_view text, const TextStyle&, double) {
    return Size{static_cast<double>(text.size()) * 7, 16};
  });
  canvas.save();
  canvas.translate(0, 96);
  canvas.scale(1, -1);
  canvas.clipRect({0, 0, 520, 96});
  canvas.setShadow(Shadow{{0, -2}, 4, Color::rgb255(70, 55, 52, 50)});
  canvas.fill(Path::roundedRect({0, 0, 520, 96}, 8, 8), Color::rgb255(41, 42, 48));
  canvas.setShadow(std::nullopt);
  canvas.stroke(Path::oval({3, 3, 24, 24}), Color{0.91, 0.92, 0.94, 1}, 1);
  TextStyle style;
  style.font = Font::system(13);
  style.colour = Color::rgb255(115, 123, 139);
  style.lineBreak = LineBreak::truncateTail;
  canvas.drawText("ni hao", {12, 24, 300, 20}, style);
  style.lineBreak = LineBreak::wordWrap;
  style.truncateLastLine = true;
  style.lineHeight = 22;
  style.alignment = TextAlignment::center;
  style.font.weight = FontWeight::semibold;
  canvas.drawText("你好", {26, 0, 55.6, 40}, style);
  Bitmap skin = Bitmap::blank(447, 451);
  canvas.drawImage(skin, {0, 0, 100, 41}, {0, 0, 25, 10.25}, Interpolation::high);
  canvas.drawImage(skin, {10, 10, 60, 60});
  canvas.restore();
  EXPECT_EQ(canvas.describe(),
            "save\n"
            "translate 0,96\n"
            "scale 1,-1\n"
            "clip rect(0,0,520,96)\n"
            "shadow 0,-2 blur 4 rgba(70,55,52,50)\n"
            "fill roundedRect(0,0,520,96,8,8) rgba(41,42,48,255)\n"
            "shadow none\n"
            "stroke oval(3,3,24,24) rgba(232.05,234.6,239.7,255) width 1\n"
            "text \"ni hao\" in rect(12,24,300,20) font \"WenQuanYi Micro Hei\" 13 w400 rgba(115,123,139,255) left "
            "top truncateTail\n"
            "text \"你好\" in rect(26,0,55.6,40) font \"WenQuanYi Micro Hei\" 13 w600 rgba(115,123,139,255) center "
            "top wordWrap truncateLastLine lineHeight 22\n"
            "image 447x451 from rect(0,0,100,41) to rect(0,0,25,10.25) high\n"
            "image 447x451 from rect(0,0,447,451) to rect(10,10,60,60) medium\n"
            "restore\n");
  ASSERT_EQ(canvas.operations().size(), 13u);
  EXPECT_EQ(canvas.operations()[5].path, Path::roundedRect({0, 0, 520, 96}, 8, 8));
  EXPECT_EQ(canvas.measureText("abc", style), (Size{21, 16}));
  // Without a measure function it measures with Pango.
  RecordingCanvas pango;
  EXPECT_EQ(pango.measureText("abc", style), measureText("abc", style));
}

TEST(GraphicsCairo, FillsLandOnTheirPixelsAtEachBackingScale) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    CairoCanvas canvas(20, 10, scale);
    canvas.fillRect({5, 2, 10, 4}, kRedColour);
    const Bitmap bitmap = canvas.bitmap();
    ASSERT_EQ(bitmap.width, static_cast<std::uint32_t>(20 * scale));
    ASSERT_EQ(bitmap.height, static_cast<std::uint32_t>(10 * scale));
    EXPECT_EQ(bitmap.pointWidth, 20);
    auto at = [&](double x, double y) {
      return pixelAt(bitmap, static_cast<std::uint32_t>(x * scale), static_cast<std::uint32_t>(y * scale));
    };
    EXPECT_EQ(at(5, 2), kRed);
    EXPECT_EQ(at(14.5, 5.5), kRed);
    EXPECT_EQ(at(4.5, 2), kClear);
    EXPECT_EQ(at(15, 3), kClear);
    EXPECT_EQ(at(10, 6), kClear);
    EXPECT_EQ(inkIn(bitmap, 0, 0, bitmap.width, bitmap.height), static_cast<int>(40 * scale * scale));
  }
  // Colours are kept premultiplied: half-transparent white reads 128,128,128,128.
  CairoCanvas half(4, 4);
  half.fillRect({0, 0, 4, 4}, Color::white(1, 0.5));
  const Pixel p = pixelAt(half.bitmap(), 1, 1);
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(p[c], 128, 1);
}

TEST(GraphicsCairo, RoundedRectsOvalsStrokesAndClips) {
  CairoCanvas canvas(40, 40);
  canvas.fill(Path::roundedRect({0, 0, 20, 20}, 8, 8), kRedColour);
  canvas.fill(Path::oval({20, 20, 20, 20}), Color{0, 0, 1, 1});
  const Bitmap shapes = canvas.bitmap();
  EXPECT_EQ(pixelAt(shapes, 0, 0), kClear);    // cut corner
  EXPECT_EQ(pixelAt(shapes, 10, 10), kRed);    // inside
  EXPECT_EQ(pixelAt(shapes, 10, 0), kRed);     // straight top edge
  EXPECT_EQ(pixelAt(shapes, 21, 21), kClear);  // outside the oval's curve
  EXPECT_EQ(pixelAt(shapes, 30, 30), kBlue);   // its centre
  EXPECT_EQ(pixelAt(shapes, 38, 30), kBlue);   // just inside its right edge

  CairoCanvas stroked(20, 20);
  stroked.stroke(Path().moveTo({10, 0}).lineTo({10, 20}), kRedColour, 2);
  const Bitmap line = stroked.bitmap();
  EXPECT_EQ(pixelAt(line, 9, 5), kRed);
  EXPECT_EQ(pixelAt(line, 10, 5), kRed);
  EXPECT_EQ(pixelAt(line, 8, 5), kClear);
  EXPECT_EQ(pixelAt(line, 11, 5), kClear);

  CairoCanvas clipped(20, 20);
  clipped.save();
  clipped.clipRect({0, 0, 10, 20});
  clipped.fillRect({0, 0, 20, 20}, kRedColour);
  clipped.restore();
  clipped.fillRect({0, 15, 20, 5}, Color{0, 0, 1, 1});  // the clip is gone after restore
  const Bitmap clip = clipped.bitmap();
  EXPECT_EQ(pixelAt(clip, 5, 5), kRed);
  EXPECT_EQ(pixelAt(clip, 15, 5), kClear);
  EXPECT_EQ(pixelAt(clip, 15, 17), kBlue);
  // A restore without a save changes nothing and drawing goes on.
  clipped.restore();
  clipped.fillRect({15, 0, 5, 5}, kRedColour);
  EXPECT_EQ(pixelAt(clipped.bitmap(), 17, 2), kRed);
}

TEST(GraphicsCairo, TransformsMoveAndFlipTheSpace) {
  CairoCanvas canvas(20, 20);
  canvas.save();
  canvas.translate(0, 20);
  canvas.scale(1, -1);  // y upward, as an unflipped view
  canvas.fillRect({0, 0, 20, 2}, kRedColour);
  canvas.restore();
  canvas.translate(10, 0);
  canvas.scale(2, 2);
  canvas.fillRect({0, 0, 2, 2}, Color{0, 0, 1, 1});
  const Bitmap bitmap = canvas.bitmap();
  EXPECT_EQ(pixelAt(bitmap, 5, 19), kRed);
  EXPECT_EQ(pixelAt(bitmap, 5, 0), kClear);
  EXPECT_EQ(pixelAt(bitmap, 13, 3), kBlue);
  EXPECT_EQ(pixelAt(bitmap, 9, 3), kClear);
  EXPECT_EQ(pixelAt(bitmap, 14, 3), kClear);
}

TEST(GraphicsCairo, DrawImageScalesPartsAndStaysUpright) {
  const Bitmap source = quadrants(2, 2);
  struct Case {
    const char* name;
    bool flipped;
    Rect part;
    Pixel topLeft, bottomRight;
  };
  const Case cases[] = {
      {"whole", false, {0, 0, 2, 2}, kRed, kWhite},
      {"whole in a y-up space", true, {0, 0, 2, 2}, kRed, kWhite},
      {"right column", false, {1, 0, 1, 2}, kGreen, kWhite},
      {"bottom row in a y-up space", true, {0, 1, 2, 1}, kBlue, kWhite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CairoCanvas canvas(20, 20);
    if (c.flipped) {
      canvas.translate(0, 20);
      canvas.scale(1, -1);
    }
    canvas.drawImage(source, c.part, {0, 0, 20, 20}, Interpolation::none);
    const Bitmap bitmap = canvas.bitmap();
    EXPECT_EQ(pixelAt(bitmap, 2, 2), c.topLeft);
    EXPECT_EQ(pixelAt(bitmap, 17, 17), c.bottomRight);
  }
  // Only the destination is touched, and the point size decides the source's units.
  Bitmap doubleDensity = quadrants(4, 4);
  doubleDensity.pointWidth = doubleDensity.pointHeight = 2;
  CairoCanvas canvas(20, 20);
  canvas.drawImage(doubleDensity, {1, 1, 1, 1}, {5, 5, 10, 10}, Interpolation::none);
  const Bitmap bitmap = canvas.bitmap();
  EXPECT_EQ(pixelAt(bitmap, 10, 10), kWhite);
  EXPECT_EQ(pixelAt(bitmap, 4, 10), kClear);
  EXPECT_EQ(pixelAt(bitmap, 15, 10), kClear);
  // A part starting inside a pixel: 1.5 to 3.5 of red, green, blue, white.
  Bitmap strip = Bitmap::blank(4, 1);
  const Pixel colours[4] = {kRed, kGreen, kBlue, kWhite};
  for (std::uint32_t x = 0; x < 4; ++x) {
    for (int c = 0; c < 4; ++c) strip.pixel(x, 0)[c] = static_cast<std::uint8_t>(colours[x][c]);
  }
  CairoCanvas row(20, 1);
  row.drawImage(strip, {1.5, 0, 2, 1}, {0, 0, 20, 1}, Interpolation::none);
  const Bitmap rowPixels = row.bitmap();
  for (std::uint32_t x = 0; x < 20; ++x) {
    EXPECT_EQ(pixelAt(rowPixels, x, 0), x < 5 ? kGreen : (x < 15 ? kBlue : kWhite)) << x;
  }
  // The same down a column, in a y-up space: still upright, green at the top.
  Bitmap column = Bitmap::blank(1, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (int c = 0; c < 4; ++c) column.pixel(0, y)[c] = static_cast<std::uint8_t>(colours[y][c]);
  }
  CairoCanvas tall(1, 20);
  tall.translate(0, 20);
  tall.scale(1, -1);
  tall.drawImage(column, {0, 1.5, 1, 2}, {0, 0, 1, 20}, Interpolation::none);
  const Bitmap columnPixels = tall.bitmap();
  for (std::uint32_t y = 0; y < 20; ++y) {
    EXPECT_EQ(pixelAt(columnPixels, 0, y), y < 5 ? kGreen : (y < 15 ? kBlue : kWhite)) << y;
  }
  // Half opacity.
  CairoCanvas faint(2, 2);
  faint.drawImage(quadrants(2, 2), {0, 0, 2, 2}, {0, 0, 2, 2}, Interpolation::none, 0.5);
  EXPECT_NEAR(pixelAt(faint.bitmap(), 0, 0)[3], 128, 1);
}

TEST(GraphicsCairo, InterpolationDecidesHowAScaledImageLooks) {
  // A one-pixel checkerboard drawn at a quarter of its size: smoothing averages it to grey,
  // no interpolation keeps pure black or white.
  Bitmap checker = Bitmap::blank(16, 16);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint8_t v = (x + y) % 2 ? 255 : 0;
      const std::uint8_t p[4] = {v, v, v, 255};
      std::memcpy(checker.pixel(x, y), p, 4);
    }
  }
  auto centre = [&](Interpolation interpolation) {
    CairoCanvas canvas(4, 4);
    canvas.drawImage(checker, {0, 0, 4, 4}, interpolation);
    return pixelAt(canvas.bitmap(), 2, 2)[0];
  };
  const int nearest = centre(Interpolation::none);
  EXPECT_TRUE(nearest == 0 || nearest == 255) << nearest;
  EXPECT_NEAR(centre(Interpolation::high), 128, 24);
  // Upscaled smoothly, the edge between two colours gets intermediate values.
  Bitmap pair = Bitmap::blank(2, 1);
  const std::uint8_t black[4] = {0, 0, 0, 255}, white[4] = {255, 255, 255, 255};
  std::memcpy(pair.pixel(0, 0), black, 4);
  std::memcpy(pair.pixel(1, 0), white, 4);
  auto greys = [&](Interpolation interpolation) {
    CairoCanvas canvas(20, 1);
    canvas.drawImage(pair, {0, 0, 20, 1}, interpolation);
    const Bitmap row = canvas.bitmap();
    int between = 0;
    for (std::uint32_t x = 0; x < 20; ++x) between += pixelAt(row, x, 0)[0] > 10 && pixelAt(row, x, 0)[0] < 245;
    return between;
  };
  EXPECT_EQ(greys(Interpolation::none), 0);
  EXPECT_GE(greys(Interpolation::high), 3);
  EXPECT_GE(greys(Interpolation::low), 3);
}

TEST(GraphicsCairo, ShadowFallsWhereItsOffsetSays) {
  CairoCanvas plain(30, 30);
  plain.fillRect({10, 5, 10, 10}, kRedColour);
  EXPECT_EQ(inkIn(plain.bitmap(), 0, 16, 30, 30), 0);

  CairoCanvas shadowed(30, 30);
  shadowed.save();
  shadowed.setShadow(Shadow{{0, -6}, 0, Color{0, 0, 0, 1}});  // six points below
  shadowed.fillRect({10, 5, 10, 10}, kRedColour);
  shadowed.restore();
  shadowed.fillRect({0, 25, 5, 5}, kRedColour);  // no shadow after restore
  const Bitmap bitmap = shadowed.bitmap();
  EXPECT_EQ(pixelAt(bitmap, 15, 10), kRed);
  EXPECT_EQ(pixelAt(bitmap, 15, 18), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixelAt(bitmap, 15, 22), kClear);
  EXPECT_EQ(inkIn(bitmap, 0, 20, 5, 25), 0);

  // A blurred shadow spreads past the shape's edge and fades.
  CairoCanvas blurred(40, 40);
  blurred.setShadow(Shadow{{0, 0}, 6, Color{0, 0, 0, 1}});
  blurred.fillRect({15, 15, 10, 10}, kRedColour);
  const Bitmap soft = blurred.bitmap();
  const int near = pixelAt(soft, 20, 26)[3];
  const int far = pixelAt(soft, 20, 29)[3];
  EXPECT_GT(near, 0);
  EXPECT_LT(near, 255);
  EXPECT_LT(far, near);
}

TEST(GraphicsText, PangoWidthsAreRealAndGrowWithTheText) {
  const Font font = Font::system(18);
  const double one = textWidth("a", font);
  const double five = textWidth("aaaaa", font);
  EXPECT_GT(one, 0);
  EXPECT_NEAR(five, 5 * one, 0.01);
  EXPECT_GT(textWidth("nihao", font), textWidth("niha", font));
  EXPECT_EQ(textWidth("", font), 0);
  // CJK ideographs from the installed face take about an em each.
  const double cjk = textWidth("你好", font);
  EXPECT_GT(cjk, 2 * 18 * 0.8);
  EXPECT_LT(cjk, 2 * 18 * 1.2);
  // Larger and bolder is wider.
  EXPECT_GT(textWidth("nihao", Font::system(24)), textWidth("nihao", font));
  EXPECT_GE(textWidth("nihao", Font::system(18, FontWeight::bold)), textWidth("nihao", font));
  // Invalid UTF-8 is measured, not refused.
  EXPECT_GT(textWidth(std::string("a\xff"
                                  "b"),
                      font),
            one);
}

TEST(GraphicsText, WrappingTruncationAndLineHeight) {
  TextStyle style;
  style.font = Font::system(18);
  const std::string text = "the quick brown fox jumps over the lazy dog again and again";
  const Size single = measureText(text, style);
  EXPECT_EQ(lineCount(text, style, std::numeric_limits<double>::infinity()), 1);
  // Wrapped in a third of its width: at least three lines, none wider than the width.
  const double width = single.width / 3;
  const Size wrapped = measureText(text, style, width);
  EXPECT_LE(wrapped.width, width + 0.01);
  EXPECT_GE(lineCount(text, style, width), 3);
  EXPECT_GT(wrapped.height, 2.5 * single.height);
  // One long word wraps inside itself.
  EXPECT_GE(lineCount("supercalifragilisticexpialidocious", style, 60), 2);
  // Exact line height: every line that tall.
  style.lineHeight = 22;
  const int lines = lineCount(text, style, width);
  EXPECT_NEAR(measureText(text, style, width).height, 22.0 * lines, 0.01);
  // Truncated at the tail: one line, no wider than the width.
  style.lineHeight = 0;
  style.lineBreak = LineBreak::truncateTail;
  const Size truncated = measureText(text, style, 100);
  EXPECT_LE(truncated.width, 100.01);
  EXPECT_NEAR(truncated.height, single.height, 0.01);
  EXPECT_EQ(lineCount(text, style, 100), 1);
}

TEST(GraphicsText, DrawnTextLeavesInkInsideItsRectangle) {
  CairoCanvas canvas(200, 60, 2);
  TextStyle style;
  style.font = Font::system(18);
  style.colour = Color{0, 0, 0, 1};
  style.lineBreak = LineBreak::clip;
  canvas.drawText("你好 nihao", {10, 10, 120, 30}, style);
  const Bitmap bitmap = canvas.bitmap();
  EXPECT_GT(inkIn(bitmap, 20, 20, 260, 80), 200);
  EXPECT_EQ(inkIn(bitmap, 0, 0, 400, 20), 0);     // above the rectangle
  EXPECT_EQ(inkIn(bitmap, 260, 0, 400, 120), 0);  // right of it (clipped)
  EXPECT_EQ(inkIn(bitmap, 0, 80, 400, 120), 0);   // below it

  // Centred text sits in the middle of its rectangle; in a y-up space it is still upright, so
  // the same text draws the same pixels.
  auto centred = [&](bool yUp) {
    CairoCanvas c(100, 40);
    if (yUp) {
      c.translate(0, 40);
      c.scale(1, -1);
    }
    TextStyle s = style;
    s.alignment = TextAlignment::center;
    s.verticalAlignment = VerticalAlignment::center;
    c.drawText("A", {0, 0, 100, 40}, s);
    return c.bitmap();
  };
  const Bitmap down = centred(false);
  EXPECT_EQ(inkIn(down, 0, 0, 40, 40), 0);
  EXPECT_EQ(inkIn(down, 60, 0, 100, 40), 0);
  EXPECT_GT(inkIn(down, 40, 0, 60, 40), 10);
  EXPECT_EQ(down.pixels, centred(true).pixels);

  // A tail-truncated line stays inside its width.
  CairoCanvas narrow(100, 30);
  style.lineBreak = LineBreak::truncateTail;
  narrow.drawText("a long preedit text that does not fit", {0, 0, 50, 30}, style);
  const Bitmap cut = narrow.bitmap();
  EXPECT_GT(inkIn(cut, 0, 0, 50, 30), 20);
  EXPECT_EQ(inkIn(cut, 51, 0, 100, 30), 0);
}

TEST(GraphicsText, FontsFromData) {
  const std::string dejavu = readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_FALSE(dejavu.empty()) << "fonts-dejavu-core is installed by scripts/install-deps";
  const auto font = Font::fromData(dejavu, 24);
  ASSERT_TRUE(font.has_value());
  EXPECT_TRUE(font->family.starts_with("DejaVu Sans #")) << font->family;
  EXPECT_EQ(font->size, 24);
  EXPECT_GT(textWidth("Backspace", *font), 0);
  // The same bytes again give the same font.
  EXPECT_EQ(Font::fromData(dejavu, 12)->family, font->family);
  // WOFF2 through FreeType's Brotli support.
  const std::string woff2 = readFile("/usr/share/fonts/woff2/dejavu/DejaVuSans.woff2");
  ASSERT_FALSE(woff2.empty()) << "fonts-dejavu-web is installed by scripts/install-deps";
  const auto compressed = Font::fromData(woff2, 24);
  ASSERT_TRUE(compressed.has_value());
  EXPECT_TRUE(compressed->family.starts_with("DejaVu Sans #")) << compressed->family;
  EXPECT_FALSE(Font::fromData("", 24).has_value());
  EXPECT_FALSE(Font::fromData("not a font, just words", 24).has_value());
  EXPECT_FALSE(Font::fromData(dejavu.substr(0, 64), 24).has_value());
}

TEST(GraphicsCairo, PngOfTheCanvasRoundTripsAndSizesAreChecked) {
  CairoCanvas canvas(30, 20, 2);
  canvas.fill(Path::roundedRect({0, 0, 30, 20}, 8, 8), Color::rgb255(41, 42, 48));
  canvas.fillRect({5, 5, 10, 5}, Color{1, 0, 0, 0.5});
  const std::string png = canvas.png();
  const Bitmap back = platform::images::decode(png);
  EXPECT_EQ(back.width, 60u);
  EXPECT_EQ(back.height, 40u);
  EXPECT_EQ(pixelAt(back, 30, 35), (Pixel{41, 42, 48, 255}));
  EXPECT_EQ(pixelAt(back, 0, 0), kClear);
  const std::filesystem::path file = nivola::testing::buildDirectory() / "platform" / "graphics_test_canvas.png";
  canvas.writePng(file);
  EXPECT_EQ(readFile(file), png);

  EXPECT_THROW(CairoCanvas(0, 10), platform::images::ImageError);
  EXPECT_THROW(CairoCanvas(10, 10, 0), platform::images::ImageError);
  EXPECT_THROW(CairoCanvas(40000, 10), platform::images::ImageError);
  EXPECT_THROW(CairoCanvas(20000, 20000), platform::images::ImageError);
}

TEST(GraphicsText, AFontFromDataIsTheOneTextIsSetIn) {
  // DejaVu Sans Mono renamed to a family no installed font has (same length, so no offset
  // moves). Unknown families fall back to a proportional face, so the widths tell them apart.
  std::string renamed = readFile("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  ASSERT_FALSE(renamed.empty());
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    int count = 0;
    for (std::size_t at = renamed.find(from); at != std::string::npos; at = renamed.find(from, at + to.size())) {
      renamed.replace(at, from.size(), to);
      ++count;
    }
    return count;
  };
  auto utf16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string(1, '\0') + c;
    return out;
  };
  ASSERT_GT(replaceAll(utf16("DejaVu Sans Mono"), utf16("Nivola Test Mono")) +
                replaceAll("DejaVu Sans Mono", "Nivola Test Mono"),
            0);
  const Font unknown{"Nivola Test Mono", 20, FontWeight::regular};
  const std::string sample = "Backspace Enter 123";
  const double fallbackWidth = textWidth(sample, unknown);  // some other face stands in
  const auto font = Font::fromData(renamed, 20);
  ASSERT_TRUE(font.has_value());
  EXPECT_TRUE(font->family.starts_with("Nivola Test Mono #")) << font->family;
  const double ownWidth = textWidth(sample, *font);
  EXPECT_NEAR(ownWidth, textWidth(sample, Font{"DejaVu Sans Mono", 20, FontWeight::regular}), 0.01);
  EXPECT_NE(ownWidth, fallbackWidth);
}

TEST(GraphicsText, AnInstalledFaceOfTheSameFamilyNeverStandsInForAFontFromData) {
  // The bold face's bytes carry the family "DejaVu Sans", whose regular face is installed too:
  // text must be set in the bytes given (bold), not in whatever the system has by that name.
  const std::string bold = readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  ASSERT_FALSE(bold.empty()) << "fonts-dejavu-core is installed by scripts/install-deps";
  const auto font = Font::fromData(bold, 20);
  ASSERT_TRUE(font.has_value());
  const std::string sample = "Backspace Enter 123 WWW";
  const double regularWidth = textWidth(sample, Font{"DejaVu Sans", 20, FontWeight::regular});
  const double boldWidth = textWidth(sample, Font{"DejaVu Sans", 20, FontWeight::bold});
  ASSERT_GT(boldWidth, regularWidth + 1);
  EXPECT_NEAR(textWidth(sample, *font), boldWidth, 0.01);
  EXPECT_NEAR(textWidth(sample, font->withSize(10)), textWidth(sample, Font{"DejaVu Sans", 10, FontWeight::bold}),
              0.01);
  // Asking for the installed family by name still gives the installed faces.
  EXPECT_NEAR(textWidth(sample, Font{"DejaVu Sans", 20, FontWeight::regular}), regularWidth, 0.01);
}

TEST(GraphicsCanvas, DeviceConversionFollowsTheTransformInBothBackends) {
  CairoCanvas cairo(100, 50, 2);
  RecordingCanvas recording({}, 2);
  for (Canvas* canvas : std::initializer_list<Canvas*>{&cairo, &recording}) {
    EXPECT_EQ(canvas->userToDevice({10, 5}), (Point{20, 10}));
    canvas->save();
    canvas->translate(0, 50);
    canvas->scale(1, -1);  // y upward
    EXPECT_EQ(canvas->userToDevice({10, 5}), (Point{20, 90}));
    EXPECT_EQ(canvas->deviceToUser({20, 90}), (Point{10, 5}));
    canvas->translate(4, 0);
    canvas->scale(0.5, 0.5);
    EXPECT_EQ(canvas->userToDevice({2, 2}), (Point{10, 98}));
    EXPECT_EQ(canvas->deviceToUser({10, 98}), (Point{2, 2}));
    canvas->restore();
    EXPECT_EQ(canvas->userToDevice({10, 5}), (Point{20, 10}));
  }
}

TEST(GraphicsCanvas, LinearGradientsRunFromStartToEnd) {
  const std::vector<GradientStop> stops = {{0, Color{0, 0, 0, 1}}, {1, Color{1, 1, 1, 1}}};
  CairoCanvas canvas(100, 10);
  canvas.fillLinearGradient(Path::rect({0, 0, 100, 10}), stops, {20, 0}, {80, 0});
  const Bitmap bitmap = canvas.bitmap();
  EXPECT_EQ(pixelAt(bitmap, 5, 5), (Pixel{0, 0, 0, 255}));         // before the start: the first colour
  EXPECT_EQ(pixelAt(bitmap, 95, 5), (Pixel{255, 255, 255, 255}));  // past the end: the last
  EXPECT_NEAR(pixelAt(bitmap, 50, 5)[0], 128, 4);                  // half way
  EXPECT_LT(pixelAt(bitmap, 35, 5)[0], pixelAt(bitmap, 65, 5)[0]);

  RecordingCanvas recording;
  recording.fillLinearGradient(Path::oval({0, 0, 10, 10}), stops, {0, 0}, {0, 10});
  EXPECT_EQ(recording.describe(),
            "gradient oval(0,0,10,10) from 0,0 to 0,10 0:rgba(0,0,0,255) 1:rgba(255,255,255,255)\n");
}

TEST(GraphicsPicture, DrawnAtTheResolutionItIsShownAt) {
  // A 20 × 10 picture in a y-up space: a red square at its bottom left, blue at its top right.
  Picture picture;
  picture.size = {20, 10};
  picture.originBottomLeft = true;
  picture.draw = [](Canvas& canvas) {
    canvas.fillRect({0, 0, 5, 5}, Color{1, 0, 0, 1});
    canvas.fillRect({15, 5, 5, 5}, Color{0, 0, 1, 1});
  };
  for (double scale : {1.0, 2.0, 3.0}) {
    SCOPED_TRACE(scale);
    const Bitmap bitmap = picture.render(scale);
    ASSERT_EQ(bitmap.width, static_cast<std::uint32_t>(20 * scale));
    ASSERT_EQ(bitmap.height, static_cast<std::uint32_t>(10 * scale));
    EXPECT_EQ(pixelAt(bitmap, 0, bitmap.height - 1), kRed);
    EXPECT_EQ(pixelAt(bitmap, bitmap.width - 1, 0), kBlue);
    EXPECT_EQ(pixelAt(bitmap, 0, 0), kClear);
    EXPECT_EQ(inkIn(bitmap, 0, 0, bitmap.width, bitmap.height), static_cast<int>(50 * scale * scale));
  }
  // Into a rectangle of another canvas, scaled to fill it; nothing outside it.
  CairoCanvas canvas(100, 100);
  picture.drawIn(canvas, {10, 10, 40, 20});
  const Bitmap bitmap = canvas.bitmap();
  EXPECT_EQ(pixelAt(bitmap, 12, 28), kRed);
  EXPECT_EQ(pixelAt(bitmap, 48, 12), kBlue);
  EXPECT_EQ(inkIn(bitmap, 0, 0, 100, 100), 200);
  RecordingCanvas recording;
  picture.drawIn(recording, {10, 10, 40, 20});
  EXPECT_EQ(recording.describe(),
            "save\nclip rect(10,10,40,20)\ntranslate 10,30\nscale 2,-2\nfill rect(0,0,5,5) rgba(255,0,0,255)\n"
            "fill rect(15,5,5,5) rgba(0,0,255,255)\nrestore\n");
  EXPECT_THROW(Picture{}.render(), platform::images::ImageError);
}

TEST(GraphicsColor, SystemColoursAndBlending) {
  const auto blue = systemColor("blue");
  ASSERT_TRUE(blue.has_value());
  EXPECT_EQ(*blue, Color::rgb255(0, 122, 255));
  for (const char* name : {"red", "orange", "yellow", "green", "blue", "purple", "gray"}) {
    EXPECT_TRUE(systemColor(name).has_value()) << name;
  }
  EXPECT_FALSE(systemColor("default").has_value());
  EXPECT_FALSE(systemColor("Blue").has_value());
  // A quarter of the way to black keeps three quarters of each channel.
  const Color darker = Color::rgb255(200, 100, 40).blended(0.25, Color{0, 0, 0, 1});
  EXPECT_DOUBLE_EQ(darker.red, 150.0 / 255);
  EXPECT_DOUBLE_EQ(darker.green, 75.0 / 255);
  EXPECT_DOUBLE_EQ(darker.blue, 30.0 / 255);
  EXPECT_DOUBLE_EQ(darker.alpha, 1);
}

namespace {

// The image drawn to fill a canvas of w x h points at the backing scale straight through
// cairo's best filter, as every high-quality reduction was drawn before its box pre-reduction.
Bitmap drawnWithCairosBestFilter(const Bitmap& image, double w, double h, int scale) {
  const int width = static_cast<int>(std::ceil(w * scale));
  const int height = static_cast<int>(std::ceil(h * scale));
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_t* source =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height));
  cairo_surface_flush(source);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(
        cairo_image_surface_get_data(source) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(source));
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.pixel(x, y);
      row[x] = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  cairo_surface_mark_dirty(source);
  cairo_t* cr = cairo_create(target);
  cairo_scale(cr, scale, scale);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BEST);
  cairo_matrix_t matrix;
  cairo_matrix_init_scale(&matrix, image.width / w, image.height / h);
  cairo_pattern_set_matrix(pattern, &matrix);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_clip(cr);
  cairo_set_source(cr, pattern);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_pattern_destroy(pattern);
  cairo_surface_flush(target);
  Bitmap out = Bitmap::blank(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        cairo_image_surface_get_data(target) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(target));
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = out.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      p[0] = static_cast<std::uint8_t>(row[x] >> 16);
      p[1] = static_cast<std::uint8_t>(row[x] >> 8);
      p[2] = static_cast<std::uint8_t>(row[x]);
      p[3] = static_cast<std::uint8_t>(row[x] >> 24);
    }
  }
  cairo_surface_destroy(source);
  cairo_surface_destroy(target);
  return out;
}

// Cursor-like pictures: a soft-edged translucent disc, and a hard-edged arrow (white inside a
// black outline) on a clear background.
Bitmap softDisc(std::uint32_t side) {
  Bitmap bitmap = Bitmap::blank(side, side);
  const double c = side * 0.45;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double coverage = std::clamp(side * 0.3 - std::hypot(x - c, y - c), 0.0, 1.0) * 0.8;
      const auto a = static_cast<std::uint8_t>(std::lround(255 * coverage));
      std::uint8_t* p = bitmap.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(a * (x * 2 % 256) / 255);
      p[1] = static_cast<std::uint8_t>(a * (y * 3 % 256) / 255);
      p[2] = static_cast<std::uint8_t>(a / 2);
      p[3] = a;
    }
  }
  return bitmap;
}

Bitmap hardArrow(std::uint32_t side) {
  Bitmap bitmap = Bitmap::blank(side, side);
  const double unit = side / 32.0;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double u = x / unit;
      const double v = y / unit;
      // A triangle from the top-left corner, its outline 1.5 units thick.
      const bool outer = v >= 2 && u >= 2 && u - 2 <= (v - 2) * 0.7 && v <= 28;
      const bool inner = v >= 3.5 && u >= 3.5 && u - 3.5 <= (v - 3.5) * 0.7 - 1.2 && v <= 26.5;
      if (!outer) continue;
      const std::uint8_t value = inner ? 255 : 0;
      const std::uint8_t p[4] = {value, value, value, 255};
      std::memcpy(bitmap.pixel(x, y), p, 4);
    }
  }
  return bitmap;
}

}  // namespace

TEST(GraphicsCairo, HighQualityReductionsLookAsCairosBestFilterDrawsThem) {
  struct Case {
    const char* what;
    Bitmap image;
    double w, h;
    int scale;
  };
  const std::vector<Case> cases = {
      {"disc 4x", softDisc(128), 32, 32, 1},
      {"disc 2x", softDisc(128), 32, 32, 2},
      {"disc 3x", softDisc(96), 32, 32, 1},
      {"disc 3.1x", softDisc(100), 32, 32, 1},
      {"disc 8x", softDisc(512), 64, 64, 1},
      {"arrow 4x", hardArrow(128), 32, 32, 1},
      {"arrow 2x", hardArrow(128), 32, 32, 2},
      {"arrow 2.5x", hardArrow(160), 32, 32, 2},
      {"arrow wide 4x by 2x", hardArrow(128), 32, 64, 1},
      // Under 2x nothing is averaged first: the very same pixels.
      {"disc 1.5x", softDisc(48), 32, 32, 1},
      {"arrow 1.9x", hardArrow(120), 32, 32, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CairoCanvas canvas(c.w, c.h, c.scale);
    canvas.drawImage(c.image, {0, 0, c.w, c.h}, Interpolation::high);
    const Bitmap drawn = canvas.bitmap();
    const Bitmap expected = drawnWithCairosBestFilter(c.image, c.w, c.h, c.scale);
    ASSERT_EQ(drawn.width, expected.width);
    ASSERT_EQ(drawn.height, expected.height);
    int largest = 0;
    double total = 0;
    for (std::size_t i = 0; i < drawn.pixels.size(); ++i) {
      const int difference = std::abs(int(drawn.pixels[i]) - int(expected.pixels[i]));
      largest = std::max(largest, difference);
      total += difference;
    }
    // Averaging first softens hard edges a little (cairo's filter sharpens them); on the whole
    // the picture stays within half a level.
    const bool averaged = double(c.image.width) / (c.w * c.scale) >= 2 || double(c.image.height) / (c.h * c.scale) >= 2;
    EXPECT_LE(largest, averaged ? 32 : 0);
    EXPECT_LE(total / double(drawn.pixels.size()), averaged ? 0.6 : 0);
  }
}
