// Colours and pictures, and the number formatting the graphics descriptions share.
#include "platform/graphics.h"

#include <charconv>
#include <cmath>
#include <string>

#include "graphics_detail.h"

namespace platform::detail {

std::string number(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  double rounded = std::round(value * 1e6) / 1e6;
  if (rounded == 0) rounded = 0;  // no "-0"
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, rounded);
  return std::string(buffer, result.ptr);
}

std::string describeRect(const graphics::Rect& r) {
  return "rect(" + number(r.x) + "," + number(r.y) + "," + number(r.width) + "," + number(r.height) + ")";
}

}  // namespace platform::detail

namespace platform::graphics {

std::optional<Color> systemColor(std::string_view name) {
  struct Named {
    std::string_view name;
    int red, green, blue;
  };
  static constexpr Named colours[] = {
      {"red", 255, 59, 48},   {"orange", 255, 149, 0}, {"yellow", 255, 204, 0},
      {"green", 40, 205, 65}, {"blue", 0, 122, 255},   {"purple", 175, 82, 222},
      {"pink", 255, 45, 85},  {"brown", 162, 132, 94}, {"gray", 142, 142, 147},
  };
  for (const auto& colour : colours) {
    if (colour.name == name) return Color::rgb255(colour.red, colour.green, colour.blue);
  }
  return std::nullopt;
}

void Picture::drawIn(Canvas& canvas, const Rect& rect) const {
  if (!draw || rect.empty() || !(size.width > 0) || !(size.height > 0)) return;
  canvas.save();
  canvas.clipRect(rect);
  if (originBottomLeft) {
    canvas.translate(rect.x, rect.maxY());
    canvas.scale(rect.width / size.width, -rect.height / size.height);
  } else {
    canvas.translate(rect.x, rect.y);
    canvas.scale(rect.width / size.width, rect.height / size.height);
  }
  draw(canvas);
  canvas.restore();
}

Bitmap Picture::render(double scale) const {
  CairoCanvas canvas(size.width, size.height, scale);
  drawIn(canvas, {0, 0, size.width, size.height});
  return canvas.bitmap();
}

}  // namespace platform::graphics
