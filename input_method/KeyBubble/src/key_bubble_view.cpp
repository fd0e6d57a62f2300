// The bubble's two looks: the plain drawn bubble and the artwork bubble.
#include <algorithm>

#include "key_bubble/key_bubble.h"

namespace orvane {

namespace {

using platform::graphics::Canvas;
using platform::graphics::Color;
using platform::graphics::Font;
using platform::graphics::FontWeight;
using platform::graphics::LineBreak;
using platform::graphics::Path;
using platform::graphics::Rect;
using platform::graphics::TextAlignment;
using platform::graphics::TextStyle;
using platform::graphics::VerticalAlignment;

const Color kBodyColour{1.0, 0.98, 0.953, 1};
const Color kRimColour{0.506, 0.482, 0.569, 1};
const Color kPlainLabelColour{0.24, 0.2, 0.23, 1};
const Color kNubiInk = Color::rgb255(70, 55, 52);

// Characters (code points) of a UTF-8 label.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

double QKKeyBubbleView::nubiFontSize(std::string_view label, double innerWidth, double scale) {
  const double u = innerWidth / scale / 0.13;
  if (characterCount(label) == 1) return std::clamp(0.05 * u, 17.0, 24.0);
  return std::clamp(0.035 * u, 10.0, 15.0);
}

void QKKeyBubbleView::draw(Canvas& canvas) {
  if (label.empty()) return;
  if (nubiArtwork) {
    drawNubiBubble(canvas);
    return;
  }
  const Rect bounds = this->bounds();
  const double w = bounds.width;
  const double h = bounds.height;
  const double tail = std::max(1.0, 4 * scale);
  const Path body = Path::roundedRect({0.5, 0.5, w - 1, h - tail - 1}, 6 * scale, 6 * scale);
  canvas.fill(body, kBodyColour);
  canvas.stroke(body, kRimColour, 1);
  // The tail overlaps the body's bottom edge by a point, covering the rim there.
  canvas.fill(Path::polygon({{w / 2 - tail, h - tail - 1.5}, {w / 2 + tail, h - tail - 1.5}, {w / 2, h - 0.5}}),
              kBodyColour);
  TextStyle style;
  style.font = Font::system(std::max(5.0, 12 * scale), FontWeight::semibold);
  style.colour = kPlainLabelColour;
  style.alignment = TextAlignment::center;
  style.verticalAlignment = VerticalAlignment::center;
  style.lineBreak = LineBreak::clip;
  canvas.drawText(label, {0, 0, w, h - tail - 1}, style);
}

void QKKeyBubbleView::drawNubiBubble(Canvas& canvas) const {
  if (!nubiArtwork) return;
  const Rect inner = bounds().insetBy(5 * scale, 5 * scale);
  canvas.save();
  canvas.setShadow(platform::graphics::Shadow{{0, -scale}, 2 * scale, Color::rgb255(70, 55, 52, 50)});
  canvas.drawImage(nubiArtwork->background(), inner);
  canvas.restore();

  const auto font = nubiArtwork->fontOfSize(nubiFontSize(label, inner.width, scale) * scale);
  if (!font) return;
  TextStyle style;
  style.font = *font;
  style.colour = kNubiInk;
  style.alignment = TextAlignment::center;
  style.lineBreak = LineBreak::clip;
  const double height = canvas.measureText(label, style).height;
  canvas.drawText(label, {inner.x, inner.y + 0.46 * inner.height - height / 2, inner.width, height}, style);
}

}  // namespace orvane
