// The bubble view's two looks, on the recording canvas and rasterised through cairo.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "key_bubble/key_bubble.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace orvane;
using platform::graphics::Color;
using platform::graphics::FontWeight;
using platform::graphics::Operation;
using platform::graphics::Path;
using platform::graphics::Rect;
using platform::graphics::TextAlignment;
using platform::graphics::VerticalAlignment;

namespace {

std::shared_ptr<const QKNubiKeyBubbleArtwork> shippedArtwork() {
  static const auto artwork = [] {
    fs::path folder = nivola::testing::makeTemporaryFolder(0700) / "art";
    nivola::testing::makeFolder(folder, 0700);
    for (const char* name : {"typing-bubble.png", "nubi-rounded.woff2"})
      nivola::testing::writeFile(folder / name, nivola::testing::readFile(fs::path(KEY_BUBBLE_ARTWORK) / name), 0600);
    return QKNubiKeyBubbleArtwork::initWithDirectory(folder.string());
  }();
  return artwork;
}

std::shared_ptr<QKKeyBubbleView> makeView(double width, double height, std::string label, double scale,
                                          std::shared_ptr<const QKNubiKeyBubbleArtwork> artwork = nullptr) {
  auto view = QKKeyBubbleView::create();
  view->setFrame({0, 0, width, height});
  view->label = std::move(label);
  view->scale = scale;
  view->nubiArtwork = std::move(artwork);
  return view;
}

// Fixed metrics, so text rectangles are exact.
platform::graphics::RecordingCanvas recording() {
  return platform::graphics::RecordingCanvas([](std::string_view, const platform::graphics::TextStyle& style, double) {
    return platform::graphics::Size{10, style.font.size * 1.25};
  });
}

const std::uint8_t* pixelAt(const platform::images::Bitmap& bitmap, double x, double y, double scale) {
  return bitmap.pixel(static_cast<std::uint32_t>(x * scale), static_cast<std::uint32_t>(y * scale));
}

bool darkInk(const platform::images::Bitmap& bitmap, const Rect& area, double scale) {
  for (double y = area.y; y < area.maxY(); y += 0.25)
    for (double x = area.x; x < area.maxX(); x += 0.25) {
      const auto* p = pixelAt(bitmap, x, y, scale);
      if (p[3] == 255 && p[0] < 140 && p[1] < 140 && p[2] < 140) return true;
    }
  return false;
}

}  // namespace

TEST(KeyBubbleView, IsFlippedAndDrawsNothingWithoutALabel) {
  auto view = makeView(27, 26, "", 1);
  EXPECT_TRUE(view->isFlipped());
  auto canvas = recording();
  view->draw(canvas);
  EXPECT_TRUE(canvas.operations().empty());
  view->nubiArtwork = shippedArtwork();
  view->draw(canvas);
  EXPECT_TRUE(canvas.operations().empty());
}

TEST(KeyBubbleView, PlainBubbleOperations) {
  struct Case {
    double scale;
    double width;
    double height;
    double tail;
    double fontSize;
  };
  // At scale 0.2 the tail and the label reach their lower bounds: 1 point and 5 points.
  for (const Case c : {Case{1, 27, 26, 4, 12}, Case{1.5, 105, 39, 6, 18}, Case{0.2, 5.4, 5.2, 1, 5}}) {
    SCOPED_TRACE(c.scale);
    auto view = makeView(c.width, c.height, "A", c.scale);
    auto canvas = recording();
    view->draw(canvas);
    const auto& ops = canvas.operations();
    ASSERT_EQ(ops.size(), 4u) << canvas.describe();
    const Color body{1.0, 0.98, 0.953, 1};
    const Path bodyPath = Path::roundedRect({0.5, 0.5, c.width - 1, c.height - c.tail - 1}, 6 * c.scale, 6 * c.scale);
    EXPECT_EQ(ops[0].kind, Operation::Kind::fill);
    EXPECT_EQ(ops[0].path, bodyPath);
    EXPECT_EQ(ops[0].colour, body);
    EXPECT_EQ(ops[1].kind, Operation::Kind::stroke);
    EXPECT_EQ(ops[1].path, bodyPath);
    EXPECT_EQ(ops[1].colour, (Color{0.506, 0.482, 0.569, 1}));
    EXPECT_EQ(ops[1].lineWidth, 1);
    // The tail points down and covers the rim where it meets the body.
    EXPECT_EQ(ops[2].kind, Operation::Kind::fill);
    EXPECT_EQ(ops[2].path, Path::polygon({{c.width / 2 - c.tail, c.height - c.tail - 1.5},
                                          {c.width / 2 + c.tail, c.height - c.tail - 1.5},
                                          {c.width / 2, c.height - 0.5}}));
    EXPECT_EQ(ops[2].colour, body);
    EXPECT_EQ(ops[3].kind, Operation::Kind::text);
    EXPECT_EQ(ops[3].text, "A");
    EXPECT_EQ(ops[3].rect, (Rect{0, 0, c.width, c.height - c.tail - 1}));
    EXPECT_EQ(ops[3].style.font.size, c.fontSize);
    EXPECT_EQ(ops[3].style.font.family, platform::graphics::kSystemFontFamily);
    EXPECT_EQ(ops[3].style.font.weight, FontWeight::semibold);
    EXPECT_EQ(ops[3].style.colour, (Color{0.24, 0.2, 0.23, 1}));
    EXPECT_EQ(ops[3].style.alignment, TextAlignment::center);
    EXPECT_EQ(ops[3].style.verticalAlignment, VerticalAlignment::center);
  }
}

TEST(KeyBubbleView, NubiFontSizeRules) {
  struct Case {
    const char* label;
    double innerWidth;
    double scale;
    double size;
  };
  const Case cases[] = {
      {"A", 78, 1, 24},       // u = 600: 0.05 u = 30, limited to 24
      {"A", 39, 0.5, 24},     // the same at half scale
      {"A", 52, 1, 20},       // u = 400
      {"A", 13, 1, 17},       // u = 100: 5, raised to 17
      {"回", 52, 1, 20},      // one character, three bytes
      {"退格", 39, 1, 10.5},  // u = 300: 0.035 u
      {"退格", 13, 1, 10},    // narrow: never below 10
      {"Enter", 78, 1, 15},   // u = 600: 21, limited to 15
      {"空格", 58 * 1.5, 1.5, 15.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.innerWidth));
    EXPECT_NEAR(QKKeyBubbleView::nubiFontSize(c.label, c.innerWidth, c.scale), c.size, 1e-9);
  }
}

TEST(KeyBubbleView, NubiBubbleOperations) {
  const auto artwork = shippedArtwork();
  ASSERT_TRUE(artwork);
  struct Case {
    std::string label;
    double width;  // the bubble's width (R's); the view is 10 × scale larger
    double scale;
    double fontSize;  // before the scale
  };
  for (const auto& c : {Case{"A", 78, 1, 24}, Case{"退格", 39, 1, 10.5}, Case{"7", 58 * 0.5, 0.5, 22.3076923076923}}) {
    SCOPED_TRACE(c.label);
    const double height = c.width * 451 / 447;
    auto view = makeView(c.width + 10 * c.scale, height + 10 * c.scale, c.label, c.scale, artwork);
    auto canvas = recording();
    view->draw(canvas);
    const auto& ops = canvas.operations();
    ASSERT_EQ(ops.size(), 5u) << canvas.describe();
    const Rect inner{5 * c.scale, 5 * c.scale, c.width, height};
    EXPECT_EQ(ops[0].kind, Operation::Kind::save);
    EXPECT_EQ(ops[1].kind, Operation::Kind::shadow);
    ASSERT_TRUE(ops[1].shadow);
    EXPECT_EQ(ops[1].shadow->offset, (platform::graphics::Size{0, -c.scale}));
    EXPECT_EQ(ops[1].shadow->blur, 2 * c.scale);
    EXPECT_EQ(ops[1].shadow->colour, Color::rgb255(70, 55, 52, 50));
    EXPECT_EQ(ops[2].kind, Operation::Kind::image);
    EXPECT_EQ(ops[2].imageWidth, 447u);
    EXPECT_EQ(ops[2].imageHeight, 451u);
    EXPECT_EQ(ops[2].rect, inner);
    EXPECT_EQ(ops[2].opacity, 1);
    EXPECT_EQ(ops[3].kind, Operation::Kind::restore);
    EXPECT_EQ(ops[4].kind, Operation::Kind::text);
    EXPECT_EQ(ops[4].text, c.label);
    EXPECT_EQ(ops[4].style.font.family, artwork->font().family);
    EXPECT_NEAR(ops[4].style.font.size, c.fontSize * c.scale, 1e-9);
    EXPECT_EQ(ops[4].style.colour, Color::rgb255(70, 55, 52));
    EXPECT_EQ(ops[4].style.alignment, TextAlignment::center);
    // Centred at 46 % of R's height from its top (the fixed metrics give 1.25 × the size).
    const double textHeight = ops[4].style.font.size * 1.25;
    EXPECT_NEAR(ops[4].rect.y + ops[4].rect.height / 2, inner.y + 0.46 * inner.height, 1e-9);
    EXPECT_NEAR(ops[4].rect.height, textHeight, 1e-9);
    EXPECT_EQ(ops[4].rect.x, inner.x);
    EXPECT_EQ(ops[4].rect.width, inner.width);
  }
}

// Both looks rasterised for real and left in the build folder for a person to look at.
TEST(KeyBubbleView, PicturesOfBothLooks) {
  const double pixels = 4;
  {
    auto view = makeView(27 * 1.5, 26 * 1.5, "A", 1.5);
    platform::graphics::CairoCanvas canvas(view->frame().width, view->frame().height, pixels);
    view->draw(canvas);
    const fs::path png = nivola::testing::buildDirectory() / "key-bubble-standard.png";
    canvas.writePng(png);
    const auto bitmap = canvas.bitmap();
    // The rounded corner stays clear; the body is the cream colour; the label is dark ink;
    // the tail's tip is body-coloured below the body.
    EXPECT_EQ(pixelAt(bitmap, 0.1, 0.1, pixels)[3], 0);
    const auto* body = pixelAt(bitmap, 4, 12, pixels);
    EXPECT_EQ((std::vector<int>{body[0], body[1], body[2], body[3]}), (std::vector<int>{255, 250, 243, 255}));
    EXPECT_TRUE(darkInk(bitmap, {10, 4, 20, 24}, pixels));
    const auto* tail = pixelAt(bitmap, 27 * 1.5 / 2, 26 * 1.5 - 3, pixels);
    EXPECT_EQ((std::vector<int>{tail[0], tail[1], tail[2], tail[3]}), (std::vector<int>{255, 250, 243, 255}));
    EXPECT_EQ(pixelAt(bitmap, 2, 26 * 1.5 - 1, pixels)[3], 0);
  }
  {
    const double scale = 1;
    const double width = 55.9;
    const double height = width * 451 / 447;
    auto view = makeView(width + 10, height + 10, "回车", scale, shippedArtwork());
    platform::graphics::CairoCanvas canvas(view->frame().width, view->frame().height, pixels);
    view->draw(canvas);
    const fs::path png = nivola::testing::buildDirectory() / "key-bubble-nubi.png";
    canvas.writePng(png);
    const auto bitmap = canvas.bitmap();
    // Outside R only the faint shadow; inside, the artwork's cream near its top; the label in
    // the artwork's ink around 46 % of R's height.
    EXPECT_LT(pixelAt(bitmap, 1, 1, pixels)[3], 40);
    const auto* cream = pixelAt(bitmap, 5 + width / 2, 5 + 6, pixels);
    EXPECT_EQ(cream[3], 255);
    EXPECT_GT(cream[0], 240);
    EXPECT_GT(cream[1], 235);
    EXPECT_TRUE(darkInk(bitmap, {5 + 10, 5 + 0.46 * height - 6, width - 20, 12}, pixels));
    EXPECT_FALSE(darkInk(bitmap, {5 + 10, 5 + 3, width - 20, 4}, pixels));
  }
}
