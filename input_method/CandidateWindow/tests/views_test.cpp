#include <gtest/gtest.h>

#include <limits>

#include "candidate_window/candidate_views.h"
#include "platform/testing.h"

namespace orvane {
namespace {

using graphics::Operation;
using graphics::Rect;

std::vector<Operation> ofKind(const graphics::RecordingCanvas& canvas, Operation::Kind kind) {
  std::vector<Operation> list;
  for (const auto& op : canvas.operations())
    if (op.kind == kind) list.push_back(op);
  return list;
}

graphics::Bitmap artwork(std::uint32_t width, std::uint32_t height) {
  auto bitmap = graphics::Bitmap::blank(width, height);
  return bitmap;
}

TEST(MeasuredText, RemembersEachTextStyleAndWidthApart) {
  // Measured in turn, then again from memory: every row keeps its own measurement.
  const graphics::Font font = graphics::Font::system(16);
  const auto wrapping = QKCandidateTextStyle(font, QKPrimaryColor(false));
  auto clipping = wrapping;
  clipping.lineBreak = graphics::LineBreak::clip;
  auto bold = wrapping;
  bold.font.weight = graphics::FontWeight::bold;
  auto taller = wrapping;
  taller.lineHeight = 40;
  auto untruncated = wrapping;
  untruncated.truncateLastLine = false;
  auto larger = wrapping;
  larger.font.size = 24;
  const std::string text = "中华人民共和国 wide candidate text";
  struct Case {
    const char* name;
    std::string text;
    graphics::TextStyle style;
    double width;
  };
  const Case cases[] = {
      {"wrapped narrow", text, wrapping, 60},
      {"wrapped wide", text, wrapping, 600},
      {"unbounded", text, wrapping, std::numeric_limits<double>::infinity()},
      {"clipped", text, clipping, 60},
      {"bold", text, bold, 60},
      {"taller lines", text, taller, 60},
      {"last line not truncated", text, untruncated, 60},
      {"larger", text, larger, 60},
      {"another text", "中华", wrapping, 60},
      {"a text with a zero byte", std::string("中华\0x", 5), wrapping, 60},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pass ? " from memory" : ""));
      const graphics::Size expected = graphics::measureText(c.text, c.style, c.width);
      const graphics::Size got = QKMeasuredSize(c.text, c.style, c.width);
      EXPECT_DOUBLE_EQ(got.width, expected.width);
      EXPECT_DOUBLE_EQ(got.height, expected.height);
    }
  }
  EXPECT_DOUBLE_EQ(QKMeasuredWidth(text, font),
                   graphics::measureText(text, clipping, std::numeric_limits<double>::infinity()).width);
}

TEST(SkinFrame, NineSlicesSnappedToDevicePixels) {
  struct Case {
    const char* name;
    bool decorated;
    double backingScale;
    double left;  // the snapped inner edges
    double bottom;
    double right;
    double top;
    graphics::Interpolation interpolation;
  };
  // Image 100 × 60, slices top 20, left 10, bottom 10, right 30; bounds 200 × 100.
  const Case cases[] = {
      // Scale 0.25: 2.5 and 192.5 round half away from zero at 1x and stay at 2x.
      {"plain 1x", false, 1, 3, 3, 193, 100 - 5, graphics::Interpolation::medium},
      {"plain 2x", false, 2, 2.5, 2.5, 200 - 7.5, 100 - 5, graphics::Interpolation::medium},
      // Decorated: cap 0.8125; 8.125 → 8 and 175.625 → 176 at 1x; at 2x 16.25 → 16, 351.25 → 351 and
      // 167.5 → 168 device pixels.
      {"decorated 1x", true, 1, 8, 8, 176, 84, graphics::Interpolation::high},
      {"decorated 2x", true, 2, 8, 8, 175.5, 84, graphics::Interpolation::high},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = QKSkinFrame::create({0, 0, 200, 100});
    frame->image = artwork(100, 60);
    frame->slices = {20, 10, 10, 30};
    frame->decoratedHeader = c.decorated;
    graphics::RecordingCanvas canvas({}, c.backingScale);
    frame->draw(canvas);
    const auto images = ofKind(canvas, Operation::Kind::image);
    ASSERT_EQ(images.size(), 9u);
    // Bottom row first (y up), left to right.
    EXPECT_EQ(images[0].rect, (Rect{0, 0, c.left, c.bottom}));
    EXPECT_EQ(images[0].source, (Rect{0, 50, 10, 10})) << "the bottom-left corner of the artwork";
    EXPECT_EQ(images[4].rect, (Rect{c.left, c.bottom, c.right - c.left, c.top - c.bottom}));
    EXPECT_EQ(images[4].source, (Rect{10, 20, 60, 30}));
    EXPECT_EQ(images[8].rect, (Rect{c.right, c.top, 200 - c.right, 100 - c.top}));
    EXPECT_EQ(images[8].source, (Rect{70, 0, 30, 20}));
    EXPECT_EQ(images[8].interpolation, c.interpolation);
  }
}

TEST(SkinFrame, TooSmallBoundsSkipEmptyCells) {
  auto frame = QKSkinFrame::create({0, 0, 1, 1});
  frame->image = artwork(100, 60);
  frame->slices = {20, 10, 10, 30};
  graphics::RecordingCanvas canvas;
  frame->draw(canvas);
  // Scale 0: only the centre cell remains, stretched over everything.
  const auto images = ofKind(canvas, Operation::Kind::image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].rect, (Rect{0, 0, 1, 1}));
}

TEST(CandidateInk, NumberAndTextPlaces) {
  for (const bool highlighted : {true, false}) {
    SCOPED_TRACE(highlighted);
    auto ink = QKCandidateInk::create({0, 0, 120, 34});
    ink->text = "你好";
    ink->number = 3;
    ink->highlighted = highlighted;
    ink->dark = true;
    ink->font = graphics::Font::system(18);
    graphics::RecordingCanvas canvas([](std::string_view, const graphics::TextStyle&, double) {
      return graphics::Size{30, 22};
    });
    ink->draw(canvas);
    const auto texts = ofKind(canvas, Operation::Kind::text);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "3");
    EXPECT_EQ(texts[0].rect, (Rect{10, 10, 18, 14}));
    EXPECT_EQ(texts[0].style.colour, highlighted ? QKPrimaryColor(true) : QKSecondaryColor(true));
    EXPECT_EQ(texts[1].rect, (Rect{26, 6, 80, 34}));
    EXPECT_EQ(texts[1].style.lineHeight, 22);
    EXPECT_TRUE(texts[1].style.truncateLastLine);
    EXPECT_EQ(texts[1].style.colour, QKPrimaryColor(true));
  }
}

TEST(CandidateCell, HoverDrawsTheRoundedFill) {
  auto cell = QKCandidateCell::create("1 你好");
  cell->setFrame({0, 0, 90, 34});
  graphics::RecordingCanvas canvas;
  cell->draw(canvas);
  EXPECT_TRUE(canvas.operations().empty());
  cell->mouseEntered();
  EXPECT_TRUE(cell->hoveredCandidate);
  cell->draw(canvas);
  EXPECT_EQ(canvas.describe(),
            "fill " + graphics::Path::roundedRect({0, 0, 90, 34}, 5, 5).describe() + " rgba(235,250,255,255)\n");
  cell->mouseExited();
  canvas.clear();
  cell->draw(canvas);
  EXPECT_TRUE(canvas.operations().empty());
  // Drawn in its tree, a cell without hover leaves nothing at all, not even its clip.
  EXPECT_FALSE(cell->drawsContent());
  cell->drawTree(canvas, true);
  EXPECT_TRUE(canvas.operations().empty()) << canvas.describe();
  cell->mouseEntered();
  EXPECT_TRUE(cell->drawsContent());
  cell->drawTree(canvas, true);
  EXPECT_NE(canvas.describe().find("fill roundedRect"), std::string::npos) << canvas.describe();
  EXPECT_TRUE(cell->acceptsFirstMouse());
  EXPECT_FALSE(cell->acceptsFirstResponder());
}

TEST(CandidateSurface, CaretPageLabelAndFooter) {
  auto surface = QKCandidateSurface::create({0, 0, 520, 208});
  QKCandidateLayout layout;
  layout.preedit = {16, 3, 418, 39};
  layout.page = {446, 3, 43, 39};
  layout.footer = {16, 176, 414, 32};
  surface->candidateLayout = layout;
  surface->preeditText = "ni hao";
  surface->preeditCaret = 2;
  surface->pageText = "2 / …";
  surface->expandedCandidate = true;
  graphics::RecordingCanvas canvas;
  surface->draw(canvas);
  const auto fills = ofKind(canvas, Operation::Kind::fill);
  ASSERT_EQ(fills.size(), 3u);  // background, caret, separator
  EXPECT_EQ(fills[0].colour, graphics::Color::white(1));
  graphics::TextStyle preedit;
  preedit.font = graphics::Font::system(13);
  preedit.lineBreak = graphics::LineBreak::truncateTail;
  const double w = graphics::measureText("ni", preedit).width;
  EXPECT_EQ(fills[1].path, graphics::Path::rect({16 + w + 2, 14, 1, 14}));
  EXPECT_EQ(fills[1].colour, graphics::Color::rgb255(34, 201, 232));
  EXPECT_EQ(fills[2].path, graphics::Path::rect({12, 176, 496, 1}));
  const auto texts = ofKind(canvas, Operation::Kind::text);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rect, (Rect{16, 15, 418, 20}));
  EXPECT_EQ(texts[1].text, "2 / …");
  EXPECT_EQ(texts[1].rect, (Rect{446, 16, 43, 16}));
  EXPECT_EQ(texts[1].style.alignment, graphics::TextAlignment::center);
  EXPECT_EQ(texts[2].text, "空格确认 · 方向键切换");
  EXPECT_EQ(texts[2].rect, (Rect{16, 185, 414, 18}));

  // A caret past the line's end stays inside it.
  surface->preeditText = std::string(400, 'w');
  surface->preeditCaret = 400;
  canvas.clear();
  surface->draw(canvas);
  EXPECT_EQ(ofKind(canvas, Operation::Kind::fill)[1].path, graphics::Path::rect({16 + 418 - 2, 14, 1, 14}));
}

TEST(CandidateSurface, SkinnedSurfaceDrawsNoPlainBackground) {
  auto surface = QKCandidateSurface::create({0, 0, 520, 96});
  surface->skinnedCandidate = true;
  graphics::RecordingCanvas canvas;
  surface->draw(canvas);
  for (const auto& op : ofKind(canvas, Operation::Kind::fill))
    EXPECT_NE(op.path.describe().rfind("roundedRect", 0), 0u) << op.describe();
}

}  // namespace
}  // namespace orvane
