#include "platform/graphics.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace platform::graphics {
namespace {

// Core Graphics' constant for approximating a quarter circle with a cubic curve.
constexpr double kKappa = 0.5522847498307936;

std::string number(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  double rounded = std::round(value * 1e6) / 1e6;
  if (rounded == 0) rounded = 0;  // no "-0"
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, rounded);
  return std::string(buffer, result.ptr);
}

std::string describeRect(const Rect& r) {
  return "rect(" + number(r.x) + "," + number(r.y) + "," + number(r.width) + "," + number(r.height) + ")";
}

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

// ---- Pango text

// Text as Pango takes it: invalid UTF-8 is replaced, never passed on (Pango would complain).
std::string validUtf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Fractional metrics, no hinting: widths do not depend on the backing scale, and measuring
// agrees with drawing.
void configureContext(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context, FALSE);
}

// Lays the text out for the style in a box of that width and height (infinite: unlimited).
void configureLayout(PangoLayout* layout, std::string_view text, const TextStyle& style, double width, double height) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, style.font.family.c_str());
  pango_font_description_set_absolute_size(description, std::max(0.0, style.font.size) * PANGO_SCALE);
  pango_font_description_set_weight(description, static_cast<PangoWeight>(style.font.weight));
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);

  const std::string valid = validUtf8(text);
  pango_layout_set_text(layout, valid.c_str(), static_cast<int>(valid.size()));

  PangoAttrList* attributes = pango_attr_list_new();
  if (style.lineHeight > 0) {
    pango_attr_list_insert(attributes,
                           pango_attr_line_height_new_absolute(static_cast<int>(style.lineHeight * PANGO_SCALE)));
  }
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);

  const bool bounded = std::isfinite(width) && width >= 0;
  pango_layout_set_width(layout, -1);
  pango_layout_set_height(layout, -1);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  switch (style.lineBreak) {
    case LineBreak::wordWrap:
      if (bounded) pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      if (bounded && style.truncateLastLine && std::isfinite(height) && height >= 0) {
        pango_layout_set_height(layout, static_cast<int>(height * PANGO_SCALE));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      }
      break;
    case LineBreak::truncateTail:
      if (bounded) {
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);  // height -1: one line a paragraph
      }
      break;
    case LineBreak::clip: break;  // no width: lines never wrap; aligned and cut by the caller
  }
  PangoAlignment alignment = PANGO_ALIGN_LEFT;
  if (style.alignment == TextAlignment::center) alignment = PANGO_ALIGN_CENTER;
  if (style.alignment == TextAlignment::right) alignment = PANGO_ALIGN_RIGHT;
  pango_layout_set_alignment(layout, alignment);
}

// A layout for measuring, on a context of this thread (Pango's font maps are per thread).
PangoLayout* measuringLayout() {
  thread_local struct Holder {
    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    ~Holder() {
      if (layout) g_object_unref(layout);
      if (context) g_object_unref(context);
    }
  } holder;
  if (!holder.layout) {
    holder.context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    configureContext(holder.context);
    holder.layout = pango_layout_new(holder.context);
  }
  return holder.layout;
}

PangoRectangle logicalExtents(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return logical;
}

double alignmentFactor(TextAlignment alignment) {
  switch (alignment) {
    case TextAlignment::left: return 0;
    case TextAlignment::center: return 0.5;
    case TextAlignment::right: return 1;
  }
  return 0;
}

// ---- fonts from data

// FreeType for reading the family name; fontconfig (through a memfd, so no file is left behind)
// for letting Pango find the face. The face is registered under a family of its own (its name and
// a number): under its real name an installed face of that family (another weight, or one put in
// the user's font folder) would be picked instead of these bytes. Cached by content: the same
// bytes give the same family without registering twice.
std::optional<std::string> registerFontData(std::string_view data) {
  static std::mutex mutex;
  static std::map<std::string, std::string> registered;  // bytes -> family
  static FT_Library library = nullptr;
  std::lock_guard lock(mutex);
  if (auto it = registered.find(std::string(data)); it != registered.end()) return it->second;
  if (!library && FT_Init_FreeType(&library) != 0) return std::nullopt;
  FT_Face face = nullptr;
  if (data.empty() || FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data.data()),
                                         static_cast<FT_Long>(data.size()), 0, &face) != 0) {
    return std::nullopt;
  }
  const std::string family = face->family_name ? face->family_name : "";
  const bool scalable = FT_IS_SCALABLE(face);
  FT_Done_Face(face);
  if (family.empty() || !scalable) return std::nullopt;

  const int fd = memfd_create("nivola-font", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  // The descriptor stays open for the life of the process: fontconfig and FreeType read the face
  // through this path whenever Pango needs it.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FcConfig* config = FcConfigGetCurrent();
  if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string own = family + " #" + std::to_string(registered.size() + 1);
  bool renamed = false;
  if (FcFontSet* set = FcConfigGetFonts(config, FcSetApplication)) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
          path != reinterpret_cast<const char*>(file))
        continue;
      FcPatternDel(set->fonts[i], FC_FAMILY);
      FcPatternDel(set->fonts[i], FC_FAMILYLANG);
      renamed = FcPatternAddString(set->fonts[i], FC_FAMILY, reinterpret_cast<const FcChar8*>(own.c_str())) || renamed;
    }
  }
  // Not findable under a name of its own: never hand out the shared name instead.
  if (!renamed) return std::nullopt;
  pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
  registered.emplace(std::string(data), own);
  return own;
}

// ---- paths on cairo

void appendPath(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  for (const auto& element : path.elements()) {
    switch (element.verb) {
      case Path::Verb::move: cairo_move_to(cr, element.points[0].x, element.points[0].y); break;
      case Path::Verb::line: cairo_line_to(cr, element.points[0].x, element.points[0].y); break;
      case Path::Verb::curve:
        cairo_curve_to(cr, element.points[0].x, element.points[0].y, element.points[1].x, element.points[1].y,
                       element.points[2].x, element.points[2].y);
        break;
      case Path::Verb::close: cairo_close_path(cr); break;
    }
  }
}

void setColour(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// True when the current space has y growing upward on the device (an unflipped view).
bool yUp(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  return m.yy < 0;
}

cairo_filter_t filterFor(Interpolation interpolation) {
  switch (interpolation) {
    case Interpolation::none: return CAIRO_FILTER_NEAREST;
    case Interpolation::low: return CAIRO_FILTER_BILINEAR;
    case Interpolation::medium: return CAIRO_FILTER_GOOD;
    case Interpolation::high: return CAIRO_FILTER_BEST;
  }
  return CAIRO_FILTER_GOOD;
}

// Three box blurs of the alpha plane, close to a Gaussian of that standard deviation.
void blurAlpha(unsigned char* data, int width, int height, int stride, double sigma) {
  const int radius = static_cast<int>(std::lround(sigma));
  if (radius <= 0) return;
  std::vector<unsigned char> line(static_cast<std::size_t>(std::max(width, height)));
  auto pass = [&](unsigned char* start, int count, int step) {
    for (int i = 0; i < count; ++i) line[i] = start[static_cast<std::ptrdiff_t>(i) * step];
    const int window = 2 * radius + 1;
    int sum = 0;
    for (int k = -radius; k <= radius; ++k) sum += (k >= 0 && k < count) ? line[k] : 0;
    for (int i = 0; i < count; ++i) {
      start[static_cast<std::ptrdiff_t>(i) * step] = static_cast<unsigned char>((sum + window / 2) / window);
      const int out = i - radius;
      const int in = i + radius + 1;
      if (out >= 0) sum -= line[out];
      if (in < count) sum += line[in];
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (int y = 0; y < height; ++y) pass(data + static_cast<std::ptrdiff_t>(y) * stride, width, 1);
    for (int x = 0; x < width; ++x) pass(data + x, height, stride);
  }
}

}  // namespace

// ---- Path

Path Path::rect(const Rect& r) {
  Path path;
  path.moveTo({r.x, r.y}).lineTo({r.maxX(), r.y}).lineTo({r.maxX(), r.maxY()}).lineTo({r.x, r.maxY()}).close();
  path.shape_ = describeRect(r);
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
  path.shape_ = "roundedRect(" + number(r.x) + "," + number(r.y) + "," + number(r.width) + "," + number(r.height) +
                "," + number(radiusX) + "," + number(radiusY) + ")";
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
  path.moveTo({r.maxX(), cy});
  path.curveTo({r.maxX(), cy + ky}, {cx + kx, r.maxY()}, {cx, r.maxY()});
  path.curveTo({cx - kx, r.maxY()}, {r.x, cy + ky}, {r.x, cy});
  path.curveTo({r.x, cy - ky}, {cx - kx, r.y}, {cx, r.y});
  path.curveTo({cx + kx, r.y}, {r.maxX(), cy - ky}, {r.maxX(), cy});
  path.close();
  path.shape_ = "oval(" + number(r.x) + "," + number(r.y) + "," + number(r.width) + "," + number(r.height) + ")";
  return path;
}

Path Path::polygon(const std::vector<Point>& points) {
  Path path;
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
  shape_.clear();
  elements_.push_back({Verb::move, {point, {}, {}}});
  return *this;
}

Path& Path::lineTo(Point point) {
  shape_.clear();
  elements_.push_back({Verb::line, {point, {}, {}}});
  return *this;
}

Path& Path::curveTo(Point control1, Point control2, Point end) {
  shape_.clear();
  elements_.push_back({Verb::curve, {control1, control2, end}});
  return *this;
}

Path& Path::close() {
  shape_.clear();
  elements_.push_back({Verb::close, {}});
  return *this;
}

Path& Path::append(const Path& other) {
  shape_.clear();
  elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end());
  return *this;
}

std::string Path::describe() const {
  if (!shape_.empty()) return shape_;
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

// ---- fonts and text

std::optional<Font> Font::fromData(std::string_view data, double size) {
  const auto family = registerFontData(data);
  if (!family) return std::nullopt;
  return Font{*family, size, FontWeight::regular};
}

Size measureText(std::string_view text, const TextStyle& style, double maxWidth) {
  PangoLayout* layout = measuringLayout();
  configureLayout(layout, text, style, maxWidth, std::numeric_limits<double>::infinity());
  const PangoRectangle logical = logicalExtents(layout);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

double textWidth(std::string_view text, const Font& font) {
  TextStyle style;
  style.font = font;
  style.lineBreak = LineBreak::clip;
  return measureText(text, style).width;
}

int lineCount(std::string_view text, const TextStyle& style, double width) {
  PangoLayout* layout = measuringLayout();
  configureLayout(layout, text, style, width, std::numeric_limits<double>::infinity());
  return std::max(1, pango_layout_get_line_count(layout));
}

// ---- recording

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

// ---- cairo

struct CairoCanvas::State {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  double width = 0;
  double height = 0;
  double scale = 1;
  std::optional<Shadow> shadow;
  std::vector<std::optional<Shadow>> saved;

  // Draws through `draw` (given a cairo context in the current space), with the shadow first
  // when one is set: the same drawing, as coverage only, blurred, offset and tinted.
  template <typename Draw>
  void withShadow(Draw&& draw) {
    if (shadow && shadow->colour.alpha > 0) {
      const int w = cairo_image_surface_get_width(surface);
      const int h = cairo_image_surface_get_height(surface);
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
      cairo_t* mcr = cairo_create(mask);
      cairo_matrix_t matrix;
      cairo_get_matrix(cr, &matrix);
      cairo_set_matrix(mcr, &matrix);
      draw(mcr);
      cairo_destroy(mcr);
      cairo_surface_flush(mask);
      // Core Graphics' blur is about twice the Gaussian's standard deviation.
      blurAlpha(cairo_image_surface_get_data(mask), w, h, cairo_image_surface_get_stride(mask),
                shadow->blur * scale / 2);
      cairo_surface_mark_dirty(mask);
      cairo_save(cr);
      cairo_identity_matrix(cr);
      setColour(cr, shadow->colour);
      cairo_mask_surface(cr, mask, shadow->offset.width * scale, -shadow->offset.height * scale);
      cairo_restore(cr);
      cairo_surface_destroy(mask);
    }
    draw(cr);
  }
};

CairoCanvas::CairoCanvas(double width, double height, double backingScale) : state_(std::make_unique<State>()) {
  const double pixelWidth = std::ceil(width * backingScale);
  const double pixelHeight = std::ceil(height * backingScale);
  if (!(backingScale > 0) || !(pixelWidth >= 1) || !(pixelHeight >= 1) || pixelWidth > 32767 || pixelHeight > 32767 ||
      pixelWidth * pixelHeight > static_cast<double>(images::kMaxBitmapPixels)) {
    throw images::ImageError(images::ImageError::Kind::badSize, "canvas size refused");
  }
  state_->surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pixelWidth), static_cast<int>(pixelHeight));
  if (cairo_surface_status(state_->surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(state_->surface);
    throw images::ImageError(images::ImageError::Kind::badSize, "canvas could not be allocated");
  }
  state_->cr = cairo_create(state_->surface);
  state_->width = width;
  state_->height = height;
  state_->scale = backingScale;
  cairo_scale(state_->cr, backingScale, backingScale);
}

CairoCanvas::~CairoCanvas() {
  if (state_->cr) cairo_destroy(state_->cr);
  if (state_->surface) cairo_surface_destroy(state_->surface);
}

void CairoCanvas::save() {
  cairo_save(state_->cr);
  state_->saved.push_back(state_->shadow);
}

void CairoCanvas::restore() {
  if (state_->saved.empty()) return;  // unbalanced: cairo would stop drawing altogether
  cairo_restore(state_->cr);
  state_->shadow = state_->saved.back();
  state_->saved.pop_back();
}

void CairoCanvas::translate(double dx, double dy) { cairo_translate(state_->cr, dx, dy); }

void CairoCanvas::scale(double sx, double sy) {
  if (sx == 0 || sy == 0 || !std::isfinite(sx) || !std::isfinite(sy)) return;  // would break the context
  cairo_scale(state_->cr, sx, sy);
}

void CairoCanvas::clip(const Path& path) {
  appendPath(state_->cr, path);
  cairo_set_fill_rule(state_->cr, CAIRO_FILL_RULE_WINDING);
  cairo_clip(state_->cr);
}

void CairoCanvas::setShadow(const std::optional<Shadow>& shadow) { state_->shadow = shadow; }

void CairoCanvas::fill(const Path& path, const Color& colour) {
  state_->withShadow([&](cairo_t* cr) {
    appendPath(cr, path);
    setColour(cr, colour);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
  });
}

void CairoCanvas::stroke(const Path& path, const Color& colour, double lineWidth) {
  state_->withShadow([&](cairo_t* cr) {
    appendPath(cr, path);
    setColour(cr, colour);
    cairo_set_line_width(cr, lineWidth);
    cairo_stroke(cr);
  });
}

void CairoCanvas::fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) {
  if (stops.empty()) return;
  cairo_pattern_t* gradient = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
  for (const auto& stop : stops) {
    cairo_pattern_add_color_stop_rgba(gradient, std::clamp(stop.location, 0.0, 1.0), stop.colour.red, stop.colour.green,
                                      stop.colour.blue, stop.colour.alpha);
  }
  cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
  state_->withShadow([&](cairo_t* cr) {
    appendPath(cr, path);
    cairo_set_source(cr, gradient);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
  });
  cairo_pattern_destroy(gradient);
}

void CairoCanvas::drawText(std::string_view text, const Rect& rect, const TextStyle& style) {
  if (text.empty()) return;
  state_->withShadow([&](cairo_t* cr) {
    cairo_save(cr);
    // Upright: the first line at the rectangle's visual top.
    if (yUp(cr)) {
      cairo_translate(cr, rect.x, rect.maxY());
      cairo_scale(cr, 1, -1);
    } else {
      cairo_translate(cr, rect.x, rect.y);
    }
    PangoLayout* layout = pango_cairo_create_layout(cr);
    configureContext(pango_layout_get_context(layout));
    pango_cairo_update_layout(cr, layout);
    configureLayout(layout, text, style, rect.width, rect.height);
    const PangoRectangle logical = logicalExtents(layout);
    double dx = 0;
    if (style.lineBreak == LineBreak::clip) {
      dx = (rect.width - static_cast<double>(logical.width) / PANGO_SCALE) * alignmentFactor(style.alignment) -
           static_cast<double>(logical.x) / PANGO_SCALE;
      cairo_rectangle(cr, 0, 0, rect.width, rect.height);
      cairo_clip(cr);
    }
    double dy = 0;
    if (style.verticalAlignment == VerticalAlignment::center) {
      dy = (rect.height - static_cast<double>(logical.height) / PANGO_SCALE) / 2;
    }
    cairo_move_to(cr, dx, dy);
    setColour(cr, style.colour);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_restore(cr);
  });
}

namespace {

// The largest power of two that reduces by no more than `reduction` (source pixels per device
// pixel), so what is left for the filter lies within 2x. At most 256, so the sums of a block of
// 256 x 256 pixels stay within 32 bits.
int boxFactor(double reduction) {
  int factor = 1;
  while (factor < 256 && reduction / (2.0 * factor) >= 1 - 1e-9) factor *= 2;
  return factor;
}

// Premultiplied ARGB pixels averaged over blocks of fx by fy (the last blocks of a row or column
// over the pixels they have). Null when the surface cannot be made.
cairo_surface_t* boxReduced(cairo_surface_t* image, int fx, int fy) {
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int outWidth = (width + fx - 1) / fx;
  const int outHeight = (height + fy - 1) / fy;
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, outWidth, outHeight);
  if (cairo_surface_status(out) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(out);
    return nullptr;
  }
  cairo_surface_flush(out);
  unsigned char* outData = cairo_image_surface_get_data(out);
  const int outStride = cairo_image_surface_get_stride(out);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(outWidth) * 4);
  for (int oy = 0; oy < outHeight; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    const int y0 = oy * fy;
    const int y1 = std::min(height, y0 + fy);
    for (int y = y0; y < y1; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t p = row[x];
        std::uint32_t* sum = &sums[static_cast<std::size_t>(x / fx) * 4];
        sum[0] += p >> 24;
        sum[1] += (p >> 16) & 0xff;
        sum[2] += (p >> 8) & 0xff;
        sum[3] += p & 0xff;
      }
    }
    auto* outRow = reinterpret_cast<std::uint32_t*>(outData + static_cast<std::ptrdiff_t>(oy) * outStride);
    for (int ox = 0; ox < outWidth; ++ox) {
      const std::uint32_t count = static_cast<std::uint32_t>((std::min(width, (ox + 1) * fx) - ox * fx) * (y1 - y0));
      const std::uint32_t* sum = &sums[static_cast<std::size_t>(ox) * 4];
      auto average = [&](int c) { return (sum[c] + count / 2) / count; };
      outRow[ox] = (average(0) << 24) | (average(1) << 16) | (average(2) << 8) | average(3);
    }
  }
  cairo_surface_mark_dirty(out);
  return out;
}

}  // namespace

void CairoCanvas::drawImage(const Bitmap& bitmap, const Rect& source, const Rect& destination,
                            Interpolation interpolation, double opacity) {
  if (bitmap.empty() || bitmap.pixels.size() != bitmap.rowBytes() * bitmap.height) return;
  if (source.empty() || destination.empty() || !(opacity > 0)) return;
  if (!(bitmap.pointWidth > 0) || !(bitmap.pointHeight > 0)) return;
  // Source rectangle in pixels, kept inside the bitmap.
  const double sx = bitmap.width / bitmap.pointWidth;
  const double sy = bitmap.height / bitmap.pointHeight;
  const double left = std::clamp(source.x * sx, 0.0, static_cast<double>(bitmap.width));
  const double top = std::clamp(source.y * sy, 0.0, static_cast<double>(bitmap.height));
  const double right = std::clamp(source.maxX() * sx, 0.0, static_cast<double>(bitmap.width));
  const double bottom = std::clamp(source.maxY() * sy, 0.0, static_cast<double>(bitmap.height));
  if (!(right > left) || !(bottom > top)) return;

  // Only the whole pixels under the part are copied (a nine-slice draws nine small parts of one
  // large bitmap). cairo keeps premultiplied ARGB in native-endian 32-bit words.
  const auto x0 = static_cast<std::uint32_t>(std::floor(left));
  const auto y0 = static_cast<std::uint32_t>(std::floor(top));
  const auto x1 = static_cast<std::uint32_t>(std::ceil(right));
  const auto y1 = static_cast<std::uint32_t>(std::ceil(bottom));
  cairo_surface_t* image =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return;
  }
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (std::uint32_t y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y - y0) * stride);
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::uint8_t* p = bitmap.pixel(x, y);
      row[x - x0] = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  cairo_surface_mark_dirty(image);

  state_->withShadow([&](cairo_t* cr) {
    // Sampled from the copied pixels only, padded at their edges: nothing outside the part's
    // pixels bleeds in (a subsurface would round a fractional part inward instead).
    const bool up = yUp(cr);
    // cairo's best filter enlarges into blocks; Core Graphics' high quality stays smooth there,
    // which cairo's good filter matches. Reductions keep the best (Lanczos) filter.
    cairo_matrix_t device;
    cairo_get_matrix(cr, &device);
    const double enlargeX = std::hypot(device.xx, device.yx) * destination.width / (right - left);
    const double enlargeY = std::hypot(device.xy, device.yy) * destination.height / (bottom - top);
    cairo_filter_t filter = filterFor(interpolation);
    if (filter == CAIRO_FILTER_BEST && (enlargeX > 1 || enlargeY > 1)) filter = CAIRO_FILTER_GOOD;
    // The best filter's cost grows with the square of the reduction: a reduction of 2x or more
    // is first averaged over power-of-two blocks, so the filter is left less than 2x.
    int fx = 1;
    int fy = 1;
    cairo_surface_t* reduced = nullptr;
    if (filter == CAIRO_FILTER_BEST && enlargeX > 0 && enlargeY > 0) {
      fx = boxFactor(1 / enlargeX);
      fy = boxFactor(1 / enlargeY);
      if (fx > 1 || fy > 1) reduced = boxReduced(image, fx, fy);
      if (!reduced) fx = fy = 1;
    }
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(reduced ? reduced : image);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(pattern, filter);
    cairo_matrix_t matrix;
    cairo_matrix_init_scale(&matrix, 1.0 / fx, 1.0 / fy);
    cairo_matrix_translate(&matrix, left - x0, top - y0);
    cairo_matrix_scale(&matrix, (right - left) / destination.width,
                       (up ? -1 : 1) * (bottom - top) / destination.height);
    cairo_matrix_translate(&matrix, -destination.x, up ? -destination.maxY() : -destination.y);
    cairo_pattern_set_matrix(pattern, &matrix);
    cairo_save(cr);
    cairo_rectangle(cr, destination.x, destination.y, destination.width, destination.height);
    cairo_clip(cr);
    cairo_set_source(cr, pattern);
    cairo_paint_with_alpha(cr, std::min(1.0, opacity));
    cairo_restore(cr);
    cairo_pattern_destroy(pattern);
    if (reduced) cairo_surface_destroy(reduced);
  });
  cairo_surface_destroy(image);
}

Size CairoCanvas::measureText(std::string_view text, const TextStyle& style, double maxWidth) const {
  return graphics::measureText(text, style, maxWidth);
}

Point CairoCanvas::userToDevice(Point point) const {
  cairo_user_to_device(state_->cr, &point.x, &point.y);
  return point;
}

Point CairoCanvas::deviceToUser(Point point) const {
  cairo_device_to_user(state_->cr, &point.x, &point.y);
  return point;
}

double CairoCanvas::backingScale() const { return state_->scale; }

Bitmap CairoCanvas::bitmap() const {
  cairo_surface_flush(state_->surface);
  const int w = cairo_image_surface_get_width(state_->surface);
  const int h = cairo_image_surface_get_height(state_->surface);
  const unsigned char* data = cairo_image_surface_get_data(state_->surface);
  const int stride = cairo_image_surface_get_stride(state_->surface);
  Bitmap out = Bitmap::blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  out.pointWidth = state_->width;
  out.pointHeight = state_->height;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = out.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      p[0] = static_cast<std::uint8_t>(row[x] >> 16);
      p[1] = static_cast<std::uint8_t>(row[x] >> 8);
      p[2] = static_cast<std::uint8_t>(row[x]);
      p[3] = static_cast<std::uint8_t>(row[x] >> 24);
    }
  }
  return out;
}

void CairoCanvas::writePng(const std::filesystem::path& path) const {
  const std::string bytes = png();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ---- colours and pictures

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
