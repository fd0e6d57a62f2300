// libFuzzer target over image decoding (PNG, JPEG, WebP and ICO bytes). Besides crashes, hangs
// and memory blow-ups it checks what callers rely on: a decoded bitmap has exactly the size the
// header promised (turned by its orientation), within the limits given, with premultiplied
// pixels, and it survives a PNG round trip unchanged where it is opaque; every entry of an icon
// decodes within the limits too.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/images.h"

using namespace platform::images;

namespace {

// Consistent size, premultiplied pixels; true when every pixel is opaque.
bool checkBitmap(const Bitmap& bitmap, const Limits& limits) {
  if (!withinLimits(bitmap.width, bitmap.height, limits)) std::abort();
  if (bitmap.pixels.size() != bitmap.rowBytes() * bitmap.height) std::abort();
  if (bitmap.pointWidth != bitmap.width || bitmap.pointHeight != bitmap.height) std::abort();
  bool opaque = true;
  for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) {
    const std::uint8_t alpha = bitmap.pixels[i + 3];
    if (bitmap.pixels[i] > alpha || bitmap.pixels[i + 1] > alpha || bitmap.pixels[i + 2] > alpha) std::abort();
    opaque = opaque && alpha == 255;
  }
  return opaque;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Limits limits;
  limits.maxWidth = limits.maxHeight = 1024;
  limits.maxPixels = 256 * 1024;
  const auto info = probe(bytes);

  std::vector<Bitmap> all;
  try {
    all = decodeAll(bytes, limits);
  } catch (const ImageError&) {
  }
  for (const auto& bitmap : all) checkBitmap(bitmap, limits);
  if (info && info->type == kIcoType && !all.empty() && all.size() != info->imageCount) std::abort();

  Bitmap bitmap;
  try {
    bitmap = decode(bytes, limits);
  } catch (const ImageError&) {
    return 0;
  }
  if (!info) std::abort();  // decoded what the probe could not read
  if (bitmap.width != info->orientedWidth() || bitmap.height != info->orientedHeight()) std::abort();
  const bool opaque = checkBitmap(bitmap, limits);
  const Bitmap back = decode(encodePng(bitmap), limits);
  if (back.width != bitmap.width || back.height != bitmap.height) std::abort();
  if (opaque && back.pixels != bitmap.pixels) std::abort();
  return 0;
}
