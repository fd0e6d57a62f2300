// The backend's cairo canvas: real pixels, text through Pango, images scaled with a box reduction
// first.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "graphics_pango.h"
#include "platform/graphics.h"

namespace platform::graphics {
namespace {

using detail::alignmentFactor;
using detail::configureContext;
using detail::configureLayout;
using detail::logicalExtents;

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

struct State {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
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

// Draws on a cairo image surface; the front checked the size and keeps the point size.
class CairoRaster final : public detail::RasterCanvas {
 public:
  explicit CairoRaster(std::unique_ptr<State> state) : state_(std::move(state)) {}
  ~CairoRaster() override {
    cairo_destroy(state_->cr);
    cairo_surface_destroy(state_->surface);
  }

  void save() override {
    cairo_save(state_->cr);
    state_->saved.push_back(state_->shadow);
  }

  void restore() override {
    if (state_->saved.empty()) return;  // unbalanced: cairo would stop drawing altogether
    cairo_restore(state_->cr);
    state_->shadow = state_->saved.back();
    state_->saved.pop_back();
  }

  void translate(double dx, double dy) override { cairo_translate(state_->cr, dx, dy); }

  void scale(double sx, double sy) override {
    if (sx == 0 || sy == 0 || !std::isfinite(sx) || !std::isfinite(sy)) return;  // would break the context
    cairo_scale(state_->cr, sx, sy);
  }

  void clip(const Path& path) override {
    appendPath(state_->cr, path);
    cairo_set_fill_rule(state_->cr, CAIRO_FILL_RULE_WINDING);
    cairo_clip(state_->cr);
  }

  void setShadow(const std::optional<Shadow>& shadow) override { state_->shadow = shadow; }

  void fill(const Path& path, const Color& colour) override {
    state_->withShadow([&](cairo_t* cr) {
      appendPath(cr, path);
      setColour(cr, colour);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      cairo_fill(cr);
    });
  }

  void stroke(const Path& path, const Color& colour, double lineWidth) override {
    state_->withShadow([&](cairo_t* cr) {
      appendPath(cr, path);
      setColour(cr, colour);
      cairo_set_line_width(cr, lineWidth);
      cairo_stroke(cr);
    });
  }

  void fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) override {
    if (stops.empty()) return;
    cairo_pattern_t* gradient = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
    for (const auto& stop : stops) {
      cairo_pattern_add_color_stop_rgba(gradient, std::clamp(stop.location, 0.0, 1.0), stop.colour.red,
                                        stop.colour.green, stop.colour.blue, stop.colour.alpha);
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

  void drawText(std::string_view text, const Rect& rect, const TextStyle& style) override {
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

  void drawImage(const Bitmap& bitmap, const Rect& source, const Rect& destination, Interpolation interpolation,
                 double opacity) override {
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

  Size measureText(std::string_view text, const TextStyle& style, double maxWidth) const override {
    return detail::pangoMeasureText(text, style, maxWidth);
  }

  Point userToDevice(Point point) const override {
    cairo_user_to_device(state_->cr, &point.x, &point.y);
    return point;
  }

  Point deviceToUser(Point point) const override {
    cairo_device_to_user(state_->cr, &point.x, &point.y);
    return point;
  }

  void copyPixels(Bitmap& out) const override {
    cairo_surface_flush(state_->surface);
    const int w = std::min(cairo_image_surface_get_width(state_->surface), static_cast<int>(out.width));
    const int h = std::min(cairo_image_surface_get_height(state_->surface), static_cast<int>(out.height));
    const unsigned char* data = cairo_image_surface_get_data(state_->surface);
    const int stride = cairo_image_surface_get_stride(state_->surface);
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
  }

 private:
  std::unique_ptr<State> state_;
};

detail::RasterCanvas* makeCanvas(std::uint32_t pixelWidth, std::uint32_t pixelHeight, double backingScale) {
  auto state = std::make_unique<State>();
  state->surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pixelWidth), static_cast<int>(pixelHeight));
  if (cairo_surface_status(state->surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(state->surface);
    return nullptr;
  }
  state->cr = cairo_create(state->surface);
  state->scale = backingScale;
  cairo_scale(state->cr, backingScale, backingScale);
  return new CairoRaster(std::move(state));
}

}  // namespace

}  // namespace platform::graphics

namespace platform::detail {

const DrawingBackend& cairoBackend() {
  static const DrawingBackend backend{graphics::makeCanvas, pangoMeasureText, pangoLineCount, registerFontData};
  return backend;
}

}  // namespace platform::detail
