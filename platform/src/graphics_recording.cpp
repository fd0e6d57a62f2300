// The recording canvas: every operation kept and described, text measured through Pango.
#include <cmath>
#include <string>
#include <vector>

#include "graphics_detail.h"
#include "platform/graphics.h"

namespace platform::graphics {
namespace {

using detail::describeRect;
using detail::number;

std::string describeColour(const Color& c) {
  return "rgba(" + number(c.red * 255) + "," + number(c.green * 255) + "," + number(c.blue * 255) + "," +
         number(c.alpha * 255) + ")";
}

const char* interpolationName(Interpolation interpolation) {
  switch (interpolation) {
    case Interpolation::none: return "none";
    case Interpolation::low: return "low";
    case Interpolation::medium: return "medium";
    case Interpolation::high: return "high";
  }
  return "?";
}

}  // namespace

std::string Operation::describe() const {
  switch (kind) {
    case Kind::save: return "save";
    case Kind::restore: return "restore";
    case Kind::translate: return "translate " + number(x) + "," + number(y);
    case Kind::scale: return "scale " + number(x) + "," + number(y);
    case Kind::clip: return "clip " + path.describe();
    case Kind::shadow:
      if (!shadow) return "shadow none";
      return "shadow " + number(shadow->offset.width) + "," + number(shadow->offset.height) + " blur " +
             number(shadow->blur) + " " + describeColour(shadow->colour);
    case Kind::fill: return "fill " + path.describe() + " " + describeColour(colour);
    case Kind::stroke:
      return "stroke " + path.describe() + " " + describeColour(colour) + " width " + number(lineWidth);
    case Kind::text: {
      static const char* const alignments[] = {"left", "center", "right"};
      static const char* const breaks[] = {"wordWrap", "truncateTail", "clip"};
      std::string out = "text \"" + text + "\" in " + describeRect(rect) + " font \"" + style.font.family + "\" " +
                        number(style.font.size) + " w" + std::to_string(static_cast<int>(style.font.weight)) + " " +
                        describeColour(style.colour) + " " + alignments[static_cast<int>(style.alignment)] +
                        (style.verticalAlignment == VerticalAlignment::center ? " middle" : " top") + " " +
                        breaks[static_cast<int>(style.lineBreak)];
      if (style.truncateLastLine) out += " truncateLastLine";
      if (style.lineHeight > 0) out += " lineHeight " + number(style.lineHeight);
      return out;
    }
    case Kind::gradient: {
      std::string out = "gradient " + path.describe() + " from " + number(start.x) + "," + number(start.y) + " to " +
                        number(end.x) + "," + number(end.y);
      for (const auto& stop : stops) out += " " + number(stop.location) + ":" + describeColour(stop.colour);
      return out;
    }
    case Kind::image: {
      std::string out = "image " + std::to_string(imageWidth) + "x" + std::to_string(imageHeight) + " from " +
                        describeRect(source) + " to " + describeRect(rect) + " " + interpolationName(interpolation);
      if (opacity != 1) out += " opacity " + number(opacity);
      return out;
    }
  }
  return "?";
}

RecordingCanvas::RecordingCanvas(Measure measure, double backingScale) : measure_(std::move(measure)) {
  transform_.xx = transform_.yy = backingScale;
}

void RecordingCanvas::save() {
  operations_.push_back({.kind = Operation::Kind::save});
  savedTransforms_.push_back(transform_);
}
void RecordingCanvas::restore() {
  operations_.push_back({.kind = Operation::Kind::restore});
  if (savedTransforms_.empty()) return;
  transform_ = savedTransforms_.back();
  savedTransforms_.pop_back();
}
void RecordingCanvas::translate(double dx, double dy) {
  operations_.push_back({.kind = Operation::Kind::translate, .x = dx, .y = dy});
  transform_.x0 += transform_.xx * dx + transform_.xy * dy;
  transform_.y0 += transform_.yx * dx + transform_.yy * dy;
}
void RecordingCanvas::scale(double sx, double sy) {
  operations_.push_back({.kind = Operation::Kind::scale, .x = sx, .y = sy});
  transform_.xx *= sx;
  transform_.yx *= sx;
  transform_.xy *= sy;
  transform_.yy *= sy;
}
Point RecordingCanvas::userToDevice(Point p) const {
  return {transform_.xx * p.x + transform_.xy * p.y + transform_.x0,
          transform_.yx * p.x + transform_.yy * p.y + transform_.y0};
}
Point RecordingCanvas::deviceToUser(Point p) const {
  const double determinant = transform_.xx * transform_.yy - transform_.xy * transform_.yx;
  if (determinant == 0) return {};
  const double x = p.x - transform_.x0;
  const double y = p.y - transform_.y0;
  return {(transform_.yy * x - transform_.xy * y) / determinant, (transform_.xx * y - transform_.yx * x) / determinant};
}
void RecordingCanvas::clip(const Path& path) { operations_.push_back({.kind = Operation::Kind::clip, .path = path}); }
void RecordingCanvas::setShadow(const std::optional<Shadow>& shadow) {
  operations_.push_back({.kind = Operation::Kind::shadow, .shadow = shadow});
}
void RecordingCanvas::fill(const Path& path, const Color& colour) {
  operations_.push_back({.kind = Operation::Kind::fill, .path = path, .colour = colour});
}
void RecordingCanvas::stroke(const Path& path, const Color& colour, double lineWidth) {
  operations_.push_back({.kind = Operation::Kind::stroke, .path = path, .colour = colour, .lineWidth = lineWidth});
}
void RecordingCanvas::fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start,
                                         Point end) {
  operations_.push_back({.kind = Operation::Kind::gradient, .path = path, .stops = stops, .start = start, .end = end});
}
void RecordingCanvas::drawText(std::string_view text, const Rect& rect, const TextStyle& style) {
  operations_.push_back({.kind = Operation::Kind::text, .text = std::string(text), .rect = rect, .style = style});
}
void RecordingCanvas::drawImage(const Bitmap& bitmap, const Rect& source, const Rect& destination,
                                Interpolation interpolation, double opacity) {
  operations_.push_back({.kind = Operation::Kind::image,
                         .rect = destination,
                         .source = source,
                         .imageWidth = bitmap.width,
                         .imageHeight = bitmap.height,
                         .interpolation = interpolation,
                         .opacity = opacity});
}

Size RecordingCanvas::measureText(std::string_view text, const TextStyle& style, double maxWidth) const {
  return measure_ ? measure_(text, style, maxWidth) : graphics::measureText(text, style, maxWidth);
}

std::string RecordingCanvas::describe() const {
  std::string out;
  for (const auto& operation : operations_) out += operation.describe() + "\n";
  return out;
}

}  // namespace platform::graphics
