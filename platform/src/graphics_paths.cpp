// Paths: rectangles, rounded rectangles, ovals, polygons and their descriptions.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "graphics_detail.h"
#include "platform/graphics.h"

namespace platform::graphics {
namespace {

// Core Graphics' constant for approximating a quarter circle with a cubic curve.
constexpr double kKappa = 0.5522847498307936;

using detail::describeRect;
using detail::number;

}  // namespace

// Each shape reserves its elements at once: views clip and fill a few of them on every draw.
Path Path::rect(const Rect& r) {
  Path path;
  path.elements_.reserve(5);
  path.moveTo({r.x, r.y}).lineTo({r.maxX(), r.y}).lineTo({r.maxX(), r.maxY()}).lineTo({r.x, r.maxY()}).close();
  path.setShape(Shape::rect, r);
  return path;
}

Path Path::roundedRect(const Rect& r, double radiusX, double radiusY) {
  const double rx = std::clamp(radiusX, 0.0, std::max(0.0, r.width / 2));
  const double ry = std::clamp(radiusY, 0.0, std::max(0.0, r.height / 2));
  Path path;
  if (rx <= 0 || ry <= 0) {
    path = rect(r);
  } else {
    const double kx = rx * kKappa;
    const double ky = ry * kKappa;
    path.elements_.reserve(10);
    path.moveTo({r.x + rx, r.y});
    path.lineTo({r.maxX() - rx, r.y});
    path.curveTo({r.maxX() - rx + kx, r.y}, {r.maxX(), r.y + ry - ky}, {r.maxX(), r.y + ry});
    path.lineTo({r.maxX(), r.maxY() - ry});
    path.curveTo({r.maxX(), r.maxY() - ry + ky}, {r.maxX() - rx + kx, r.maxY()}, {r.maxX() - rx, r.maxY()});
    path.lineTo({r.x + rx, r.maxY()});
    path.curveTo({r.x + rx - kx, r.maxY()}, {r.x, r.maxY() - ry + ky}, {r.x, r.maxY() - ry});
    path.lineTo({r.x, r.y + ry});
    path.curveTo({r.x, r.y + ry - ky}, {r.x + rx - kx, r.y}, {r.x + rx, r.y});
    path.close();
  }
  path.setShape(Shape::roundedRect, r, radiusX, radiusY);
  return path;
}

Path Path::oval(const Rect& r) {
  const double rx = r.width / 2;
  const double ry = r.height / 2;
  const double cx = r.x + rx;
  const double cy = r.y + ry;
  const double kx = rx * kKappa;
  const double ky = ry * kKappa;
  Path path;
  path.elements_.reserve(6);
  path.moveTo({r.maxX(), cy});
  path.curveTo({r.maxX(), cy + ky}, {cx + kx, r.maxY()}, {cx, r.maxY()});
  path.curveTo({cx - kx, r.maxY()}, {r.x, cy + ky}, {r.x, cy});
  path.curveTo({r.x, cy - ky}, {cx - kx, r.y}, {cx, r.y});
  path.curveTo({cx + kx, r.y}, {r.maxX(), cy - ky}, {r.maxX(), cy});
  path.close();
  path.setShape(Shape::oval, r);
  return path;
}

Path Path::polygon(const std::vector<Point>& points) {
  Path path;
  path.elements_.reserve(points.size() + 1);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i == 0) {
      path.moveTo(points[i]);
    } else {
      path.lineTo(points[i]);
    }
  }
  if (!points.empty()) path.close();
  return path;
}

Path& Path::moveTo(Point point) {
  shape_ = Shape::none;
  elements_.push_back({Verb::move, {point, {}, {}}});
  return *this;
}

Path& Path::lineTo(Point point) {
  shape_ = Shape::none;
  elements_.push_back({Verb::line, {point, {}, {}}});
  return *this;
}

Path& Path::curveTo(Point control1, Point control2, Point end) {
  shape_ = Shape::none;
  elements_.push_back({Verb::curve, {control1, control2, end}});
  return *this;
}

Path& Path::close() {
  shape_ = Shape::none;
  elements_.push_back({Verb::close, {}});
  return *this;
}

Path& Path::append(const Path& other) {
  shape_ = Shape::none;
  elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end());
  return *this;
}

void Path::setShape(Shape shape, const Rect& r, double radiusX, double radiusY) {
  shape_ = shape;
  const double values[6] = {r.x, r.y, r.width, r.height, radiusX, radiusY};
  std::copy(std::begin(values), std::end(values), shapeValues_);
}

std::string Path::describe() const {
  const double* v = shapeValues_;
  switch (shape_) {
    case Shape::rect: return describeRect(Rect{v[0], v[1], v[2], v[3]});
    case Shape::roundedRect:
      return "roundedRect(" + number(v[0]) + "," + number(v[1]) + "," + number(v[2]) + "," + number(v[3]) + "," +
             number(v[4]) + "," + number(v[5]) + ")";
    case Shape::oval:
      return "oval(" + number(v[0]) + "," + number(v[1]) + "," + number(v[2]) + "," + number(v[3]) + ")";
    case Shape::none: break;
  }
  std::string out;
  auto point = [](const Point& p) { return number(p.x) + "," + number(p.y); };
  for (const auto& element : elements_) {
    if (!out.empty()) out += ' ';
    switch (element.verb) {
      case Verb::move: out += "M " + point(element.points[0]); break;
      case Verb::line: out += "L " + point(element.points[0]); break;
      case Verb::curve:
        out += "C " + point(element.points[0]) + " " + point(element.points[1]) + " " + point(element.points[2]);
        break;
      case Verb::close: out += "Z"; break;
    }
  }
  return out.empty() ? "empty" : out;
}

}  // namespace platform::graphics
