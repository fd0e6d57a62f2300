// The cairo canvas and the text measures as callers see them, carried out by the drawing
// backend: linked into the program, or loaded the first time it draws (graphics_detail.h).
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "graphics_detail.h"
#include "platform/graphics.h"

namespace platform::graphics {

struct CairoCanvas::State {
  std::unique_ptr<detail::RasterCanvas> raster;
  double width = 0;
  double height = 0;
  double scale = 1;
};

CairoCanvas::CairoCanvas(double width, double height, double backingScale) : state_(std::make_unique<State>()) {
  const double pixelWidth = std::ceil(width * backingScale);
  const double pixelHeight = std::ceil(height * backingScale);
  if (!(backingScale > 0) || !(pixelWidth >= 1) || !(pixelHeight >= 1) || pixelWidth > 32767 || pixelHeight > 32767 ||
      pixelWidth * pixelHeight > static_cast<double>(images::kMaxBitmapPixels)) {
    throw images::ImageError(images::ImageError::Kind::badSize, "canvas size refused");
  }
  state_->raster.reset(detail::drawingBackend().makeCanvas(static_cast<std::uint32_t>(pixelWidth),
                                                           static_cast<std::uint32_t>(pixelHeight), backingScale));
  if (!state_->raster) throw images::ImageError(images::ImageError::Kind::badSize, "canvas could not be allocated");
  state_->width = width;
  state_->height = height;
  state_->scale = backingScale;
}

CairoCanvas::~CairoCanvas() = default;

void CairoCanvas::save() { state_->raster->save(); }
void CairoCanvas::restore() { state_->raster->restore(); }
void CairoCanvas::translate(double dx, double dy) { state_->raster->translate(dx, dy); }
void CairoCanvas::scale(double sx, double sy) { state_->raster->scale(sx, sy); }
void CairoCanvas::clip(const Path& path) { state_->raster->clip(path); }
void CairoCanvas::setShadow(const std::optional<Shadow>& shadow) { state_->raster->setShadow(shadow); }
void CairoCanvas::fill(const Path& path, const Color& colour) { state_->raster->fill(path, colour); }

void CairoCanvas::stroke(const Path& path, const Color& colour, double lineWidth) {
  state_->raster->stroke(path, colour, lineWidth);
}

void CairoCanvas::fillLinearGradient(const Path& path, const std::vector<GradientStop>& stops, Point start, Point end) {
  state_->raster->fillLinearGradient(path, stops, start, end);
}

void CairoCanvas::drawText(std::string_view text, const Rect& rect, const TextStyle& style) {
  state_->raster->drawText(text, rect, style);
}

void CairoCanvas::drawImage(const Bitmap& bitmap, const Rect& source, const Rect& destination,
                            Interpolation interpolation, double opacity) {
  state_->raster->drawImage(bitmap, source, destination, interpolation, opacity);
}

Size CairoCanvas::measureText(std::string_view text, const TextStyle& style, double maxWidth) const {
  return state_->raster->measureText(text, style, maxWidth);
}

Point CairoCanvas::userToDevice(Point point) const { return state_->raster->userToDevice(point); }
Point CairoCanvas::deviceToUser(Point point) const { return state_->raster->deviceToUser(point); }

double CairoCanvas::backingScale() const { return state_->scale; }

Bitmap CairoCanvas::bitmap() const {
  Bitmap out = Bitmap::blank(static_cast<std::uint32_t>(std::ceil(state_->width * state_->scale)),
                             static_cast<std::uint32_t>(std::ceil(state_->height * state_->scale)));
  out.pointWidth = state_->width;
  out.pointHeight = state_->height;
  state_->raster->copyPixels(out);
  return out;
}

void CairoCanvas::writePng(const std::filesystem::path& path) const {
  const std::string bytes = png();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<Font> Font::fromData(std::string_view data, double size) {
  const auto family = detail::drawingBackend().registerFont(data);
  if (!family) return std::nullopt;
  return Font{*family, size, FontWeight::regular};
}

Size measureText(std::string_view text, const TextStyle& style, double maxWidth) {
  return detail::drawingBackend().measureText(text, style, maxWidth);
}

double textWidth(std::string_view text, const Font& font) {
  TextStyle style;
  style.font = font;
  style.lineBreak = LineBreak::clip;
  return measureText(text, style).width;
}

int lineCount(std::string_view text, const TextStyle& style, double width) {
  return detail::drawingBackend().lineCount(text, style, width);
}

}  // namespace platform::graphics
