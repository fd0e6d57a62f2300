#pragma once
// Core Graphics / Core Text: a drawing canvas with two backends, text measured and shaped with
// Pango, fonts by family or made from font data.
//
// Coordinates are points with the origin at the top left and y growing downward (AppKit's
// flipped views). translate/scale change that; a negative y scale turns the space the other way
// up, as an unflipped view has it. Images and text are always drawn upright on the device,
// whatever the sign of the y scale, as AppKit draws them in flipped and unflipped views alike.
//
// RecordingCanvas keeps the operations for tests to compare; CairoCanvas rasterises them into a
// bitmap (and PNG) at a backing scale.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/images.h"

namespace platform::graphics {

using images::Bitmap;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool empty() const { return !(width > 0) || !(height > 0); }
  Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
  Rect offsetBy(double dx, double dy) const { return {x + dx, y + dy, width, height}; }
  // NSPointInRect, the one containment rule: the left and bottom edges (lowest x and y) belong
  // to the rectangle, the right and top edges do not, so a point on a screen's top edge lies on
  // no screen unless another one starts there.
  bool contains(Point point) const {
    return point.x >= x && point.x < x + width && point.y >= y && point.y < y + height;
  }
  bool operator==(const Rect&) const = default;
};

// sRGB components 0-1, straight (not premultiplied) alpha.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  // From 0-255 components, as the views give their colours.
  static Color rgb255(double red, double green, double blue, double alpha = 255) {
    return {red / 255, green / 255, blue / 255, alpha / 255};
  }
  static Color white(double level, double alpha = 1) { return {level, level, level, alpha}; }
  static Color clear() { return {0, 0, 0, 0}; }
  // This colour moved `fraction` (0-1) of the way towards `other`, alpha included (NSColor's
  // blendedColorWithFraction:ofColor:).
  Color blended(double fraction, const Color& other) const {
    return {red + (other.red - red) * fraction, green + (other.green - green) * fraction,
            blue + (other.blue - blue) * fraction, alpha + (other.alpha - alpha) * fraction};
  }
  bool operator==(const Color&) const = default;
};

// The system's named accent colours (light appearance): "red", "orange", "yellow", "green",
// "blue", "purple", "pink", "brown", "gray"; nothing for any other name.
std::optional<Color> systemColor(std::string_view name);

// A path of lines and cubic curves. The shape constructors remember what they made, so a
// recorded operation reads "roundedRect(0,0,520,96,8,8)" rather than a list of curves.
class Path {
 public:
  enum class Verb { move, line, curve, close };
  struct Element {
    Verb verb;
    Point points[3];  // move/line: [0]; curve: control 1, control 2, end
    bool operator==(const Element&) const = default;
  };

  static Path rect(const Rect& rect);
  // Radii are limited to half the rectangle's width and height, as Core Graphics does.
  static Path roundedRect(const Rect& rect, double radiusX, double radiusY);
  static Path oval(const Rect& rect);
  static Path polygon(const std::vector<Point>& points);  // closed

  Path& moveTo(Point point);
  Path& lineTo(Point point);
  Path& curveTo(Point control1, Point control2, Point end);
  Path& close();
  Path& append(const Path& other);

  const std::vector<Element>& elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }
  // "rect(x,y,w,h)", "roundedRect(x,y,w,h,rx,ry)", "oval(x,y,w,h)", or the elements
  // ("M x,y L x,y C ... Z"); numbers in the shortest form.
  std::string describe() const;
  bool operator==(const Path& other) const { return elements_ == other.elements_; }

 private:
  // Set by the shape constructors, dropped by any later change; put into words only when
  // described, as most paths are drawn and never read back.
  enum class Shape : std::uint8_t { none, rect, roundedRect, oval };
  std::vector<Element> elements_;
  Shape shape_ = Shape::none;
  void setShape(Shape shape, const Rect& r, double radiusX = 0, double radiusY = 0);
  double shapeValues_[6] = {};  // x, y, width, height, then the radii of a rounded rectangle
};

enum class FontWeight { regular = 400, medium = 500, semibold = 600, bold = 700 };

// A font by family, size in points and weight. The system font is kSystemFontFamily, a face with
// Latin and CJK letters (installed by scripts/install-deps); Pango falls back per character for
// anything a family lacks.
inline constexpr std::string_view kSystemFontFamily = "WenQuanYi Micro Hei";

struct Font {
  std::string family{kSystemFontFamily};
  double size = 13;
  FontWeight weight = FontWeight::regular;

  static Font system(double size, FontWeight weight = FontWeight::regular) {
    return Font{std::string(kSystemFontFamily), size, weight};
  }
  // A font made from font file bytes (TrueType, OpenType, WOFF or WOFF2, through FreeType) at that
  // size, usable by this process only. Nothing when FreeType cannot load the data. Its family is
  // the face's name with a number ("DejaVu Sans #1"), so no installed face ever stands in for it.
  static std::optional<Font> fromData(std::string_view data, double size);
  Font withSize(double newSize) const {
    Font copy = *this;
    copy.size = newSize;
    return copy;
  }
  bool operator==(const Font&) const = default;
};

enum class TextAlignment { left, center, right };
enum class VerticalAlignment { top, center };

// How text that does not fit the rectangle's width ends.
enum class LineBreak {
  wordWrap,      // wrap at word boundaries (inside a word when it alone is too long)
  truncateTail,  // one line per paragraph, "…" at the end
  clip,          // one line per paragraph, cut at the rectangle
};

struct TextStyle {
  Font font{};
  Color colour{};
  TextAlignment alignment = TextAlignment::left;
  VerticalAlignment verticalAlignment = VerticalAlignment::top;
  LineBreak lineBreak = LineBreak::wordWrap;
  // With wordWrap: the last line that fits the rectangle's height ends in "…".
  bool truncateLastLine = false;
  // Every line exactly this tall (minimum = maximum line height); 0: the font's own.
  double lineHeight = 0;
  bool operator==(const TextStyle&) const = default;
};

// The size text takes when laid out with the style in that width (unlimited: one line per
// paragraph unless it has line breaks), with Pango and the installed fonts.
Size measureText(std::string_view text, const TextStyle& style,
                 double maxWidth = std::numeric_limits<double>::infinity());
// The width of the text on one line.
double textWidth(std::string_view text, const Font& font);

// Lines the text takes in that width with the style (at least 1).
int lineCount(std::string_view text, const TextStyle& style, double width);

// How drawImage samples a scaled image: none (nearest pixel), low (bilinear), medium (cairo's
// good filter), high (when reducing, averaged over power-of-two blocks to within 2x, then cairo's
// best filter; when enlarging the same smooth filter as medium).
enum class Interpolation { none, low, medium, high };

// A shadow under everything filled, stroked, drawn or written while it is set. As in Core
// Graphics, offset and blur are in the canvas's base space (points before any translate or
// scale) with y growing upward: an offset of (0, -1) falls one point below.
struct Shadow {
  Size offset{};
  double blur = 0;
  Color colour{0, 0, 0, 1.0 / 3};
  bool operator==(const Shadow&) const = default;
};

// A colour at a place 0-1 along a gradient.
struct GradientStop {
  double location = 0;
  Color colour{};
  bool operator==(const GradientStop&) const = default;
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  // The graphics state: transform, clip and shadow.
  virtual void save() = 0;
  virtual void restore() = 0;
  virtual void translate(double dx, double dy) = 0;
  virtual void scale(double sx, double sy) = 0;
  // Intersects the clip with the path (non-zero winding).
  virtual void clip(const Path& path) = 0;
  virtual void setShadow(const std::optional<Shadow>& shadow) = 0;

  virtual void fill(const Path& path, const Color& colour) = 0;
  // Centred on the path, lineWidth in the current space.
  virtual void stroke(const Path& path, const Color& colour, double lineWidth = 1) = 0;
  // Fills the path with a linear gradient from `start` (location 0) to `end` (location 1),
  // padded with the end colours beyond them.
  virtual void fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) = 0;
  virtual void drawText(std::string_view text, const Rect& rect, const TextStyle& style) = 0;
  // The part `source` of the bitmap (in its points, origin top left) into `destination`,
  // source-over at that opacity.
  virtual void drawImage(const Bitmap& bitmap, const Rect& source, const Rect& destination,
                         Interpolation interpolation = Interpolation::medium, double opacity = 1) = 0;

  // Text metrics as this canvas lays text out (Pango unless a recording canvas is given others).
  virtual Size measureText(std::string_view text, const TextStyle& style,
                           double maxWidth = std::numeric_limits<double>::infinity()) const = 0;

  // A point of the current space in device pixels (from the canvas's top left, at its backing
  // scale) and back, for snapping edges to whole pixels.
  virtual Point userToDevice(Point point) const = 0;
  virtual Point deviceToUser(Point point) const = 0;

  // Shorthands.
  void clipRect(const Rect& rect) { clip(Path::rect(rect)); }
  void fillRect(const Rect& rect, const Color& colour) { fill(Path::rect(rect), colour); }
  void drawImage(const Bitmap& bitmap, const Rect& destination, Interpolation interpolation = Interpolation::medium) {
    drawImage(bitmap, Rect{0, 0, bitmap.pointWidth, bitmap.pointHeight}, destination, interpolation);
  }
};

// One recorded call, with everything it was given.
struct Operation {
  enum class Kind { save, restore, translate, scale, clip, shadow, fill, stroke, text, image, gradient };
  Kind kind = Kind::save;
  double x = 0;  // translate and scale
  double y = 0;
  Path path{};  // clip, fill, stroke
  Color colour{};
  double lineWidth = 0;
  std::optional<Shadow> shadow{};
  std::string text{};
  Rect rect{};  // text: its rectangle; image: the destination
  // Only text has a style: the other kinds carry one without a family, so recording them costs
  // no allocation.
  TextStyle style{.font = Font{.family = {}}};
  Rect source{};                 // image
  std::uint32_t imageWidth = 0;  // image: the bitmap's pixel size
  std::uint32_t imageHeight = 0;
  Interpolation interpolation = Interpolation::medium;
  double opacity = 1;
  std::vector<GradientStop> stops{};  // gradient
  Point start{};
  Point end{};

  // One line, for readable comparisons: "fill roundedRect(0,0,520,96,8,8) rgba(41,42,48,255)".
  std::string describe() const;
  bool operator==(const Operation&) const = default;
};

class RecordingCanvas : public Canvas {
 public:
  using Measure = std::function<Size(std::string_view text, const TextStyle& style, double maxWidth)>;
  // Measures with Pango unless given a measure function (for tests that need exact widths);
  // the backing scale only decides userToDevice.
  explicit RecordingCanvas(Measure measure = {}, double backingScale = 1);

  void save() override;
  void restore() override;
  void translate(double dx, double dy) override;
  void scale(double sx, double sy) override;
  void clip(const Path& path) override;
  void setShadow(const std::optional<Shadow>& shadow) override;
  void fill(const Path& path, const Color& colour) override;
  void stroke(const Path& path, const Color& colour, double lineWidth = 1) override;
  void fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) override;
  void drawText(std::string_view text, const Rect& rect, const TextStyle& style) override;
  void drawImage(const Bitmap& bitmap, const Rect& source, const Rect& destination,
                 Interpolation interpolation = Interpolation::medium, double opacity = 1) override;
  using Canvas::drawImage;
  Size measureText(std::string_view text, const TextStyle& style,
                   double maxWidth = std::numeric_limits<double>::infinity()) const override;
  Point userToDevice(Point point) const override;
  Point deviceToUser(Point point) const override;

  const std::vector<Operation>& operations() const { return operations_; }
  // describe() of every operation, one a line.
  std::string describe() const;
  void clear() { operations_.clear(); }

  // The current transform, as x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0.
  struct Transform {
    double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
  };

 private:
  Measure measure_;
  std::vector<Operation> operations_;
  Transform transform_;
  std::vector<Transform> savedTransforms_;
};

// Rasterises with cairo into a width × height point canvas at `backingScale` pixels a point:
// ceil(width × scale) × ceil(height × scale) pixels, transparent at first. Throws
// images::ImageError(badSize) for a size that gives no pixels or too many.
class CairoCanvas : public Canvas {
 public:
  CairoCanvas(double width, double height, double backingScale = 1);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  void save() override;
  void restore() override;
  void translate(double dx, double dy) override;
  void scale(double sx, double sy) override;
  void clip(const Path& path) override;
  void setShadow(const std::optional<Shadow>& shadow) override;
  void fill(const Path& path, const Color& colour) override;
  void stroke(const Path& path, const Color& colour, double lineWidth = 1) override;
  void fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) override;
  void drawText(std::string_view text, const Rect& rect, const TextStyle& style) override;
  void drawImage(const Bitmap& bitmap, const Rect& source, const Rect& destination,
                 Interpolation interpolation = Interpolation::medium, double opacity = 1) override;
  using Canvas::drawImage;
  Size measureText(std::string_view text, const TextStyle& style,
                   double maxWidth = std::numeric_limits<double>::infinity()) const override;
  Point userToDevice(Point point) const override;
  Point deviceToUser(Point point) const override;

  double backingScale() const;
  // The pixels drawn so far, premultiplied RGBA; point size = the canvas's size in points.
  Bitmap bitmap() const;
  std::string png() const { return images::encodePng(bitmap()); }
  // Writes png() to the path (replacing a file there); throws std::runtime_error on failure.
  void writePng(const std::filesystem::path& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A picture drawn on demand at the resolution it is shown at (an image with a drawing handler):
// `draw` paints it into a canvas of `size` points, whose origin is at the bottom left with y
// growing upward when `originBottomLeft` is set.
struct Picture {
  Size size{};
  bool originBottomLeft = false;
  std::function<void(Canvas&)> draw;

  // Draws it into the rectangle of the canvas (scaled to fit the rectangle exactly).
  void drawIn(Canvas& canvas, const Rect& rect) const;
  // Rasterised at that many pixels a point (ceil(size × scale) pixels a side); throws
  // images::ImageError(badSize) for an empty size.
  Bitmap render(double scale = 1) const;
};

}  // namespace platform::graphics
