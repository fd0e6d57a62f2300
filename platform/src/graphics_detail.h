#pragma once
// What the graphics sources share: numbers as descriptions write them, and the drawing backend
// (cairo canvases, Pango text, faces from font data) that the front reaches through a table.
// Most programs link the backend in; a program that seldom draws loads it as a module the first
// time it draws or measures text, so it starts without cairo, Pango and their libraries mapped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics.h"

namespace platform::detail {

// Rounded to six decimals, never "-0"; "nan", "inf", "-inf" for the others.
std::string number(double value);
std::string describeRect(const graphics::Rect& r);

// A cairo canvas as the backend makes it.
class RasterCanvas : public graphics::Canvas {
 public:
  // The pixels drawn so far, premultiplied RGBA, into a blank bitmap of the canvas's pixel size.
  virtual void copyPixels(images::Bitmap& out) const = 0;
};

// The module exports its table under this name.
inline constexpr const char* kDrawingBackendSymbol = "nivola_drawing_backend_v1";

struct DrawingBackend {
  // A canvas of that many pixels (at least one a side), `backingScale` pixels a point; nothing
  // when cairo cannot allocate it. The caller owns it.
  RasterCanvas* (*makeCanvas)(std::uint32_t pixelWidth, std::uint32_t pixelHeight, double backingScale);
  graphics::Size (*measureText)(std::string_view text, const graphics::TextStyle& style, double maxWidth);
  int (*lineCount)(std::string_view text, const graphics::TextStyle& style, double width);
  // The family a face made from font data is found under; nothing when it cannot be used.
  std::optional<std::string> (*registerFont)(std::string_view data);
};

// The backend this program draws with. Throws std::runtime_error when its module cannot be
// loaded.
const DrawingBackend& drawingBackend();

// The cairo and Pango backend itself, wherever it is linked.
const DrawingBackend& cairoBackend();

}  // namespace platform::detail
