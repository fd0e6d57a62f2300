#include "platform/images.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "images_detail.h"

namespace platform::images {
namespace {

using Kind = ImageError::Kind;
using detail::bytes;
using detail::decodeDib;
using detail::decodeJpeg;
using detail::decodePng;
using detail::decodeWebP;
using detail::encodeIcoBytes;
using detail::encodeJpeg;
using detail::encodePngBytes;
using detail::encodeWebP;
using detail::icoEntries;
using detail::IcoEntry;
using detail::kPngSignature;
using detail::largestEntry;
using detail::le16;
using detail::probeIco;
using detail::probeJpeg;
using detail::probePng;
using detail::probeWebP;

enum class Format { unknown, png, jpeg, webp, ico };

// The format by its signature alone, so a recognised but broken header reads as corrupt rather
// than as an unknown format.
Format sniff(std::string_view data) {
  const std::uint8_t* p = bytes(data);
  if (data.size() >= 8 && std::memcmp(p, kPngSignature, 8) == 0) return Format::png;
  if (data.size() >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return Format::jpeg;
  if (data.size() >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) {
    return Format::webp;
  }
  // Icon (1) or cursor (2) directory with at least one entry.
  if (data.size() >= 6 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || p[2] == 2) && p[3] == 0 && le16(p + 4) > 0) {
    return Format::ico;
  }
  return Format::unknown;
}

void checkBitmap(const Bitmap& bitmap) {
  if (bitmap.empty() || bitmap.pixels.size() != bitmap.rowBytes() * bitmap.height) {
    throw ImageError(Kind::badSize, "bitmap size does not match its pixels");
  }
}

}  // namespace

Bitmap Bitmap::blank(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxBitmapPixels) {
    throw ImageError(Kind::badSize,
                     "bitmap size " + std::to_string(width) + " x " + std::to_string(height) + " refused");
  }
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.pointWidth = width;
  bitmap.pointHeight = height;
  bitmap.pixels.assign(std::size_t{width} * height * 4, 0);
  return bitmap;
}

std::optional<ImageInfo> probe(std::string_view data) {
  switch (sniff(data)) {
    case Format::png: return probePng(data);
    case Format::jpeg: return probeJpeg(data);
    case Format::webp: return probeWebP(data);
    case Format::ico: return probeIco(data);
    case Format::unknown: break;
  }
  return std::nullopt;
}

bool withinLimits(std::uint32_t width, std::uint32_t height, const Limits& limits) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  return width >= limits.minSide && height >= limits.minSide && width <= limits.maxWidth &&
         height <= limits.maxHeight && pixels <= limits.maxPixels && pixels <= kMaxBitmapPixels && pixels > 0;
}

namespace {

void checkLimits(std::uint32_t width, std::uint32_t height, const Limits& limits) {
  if (!withinLimits(width, height, limits)) {
    throw ImageError(Kind::badSize,
                     "image size " + std::to_string(width) + " x " + std::to_string(height) + " is outside the limits");
  }
}

Bitmap decodeIcoEntry(const IcoEntry& entry, const Limits& limits) {
  checkLimits(entry.width, entry.height, limits);
  Bitmap bitmap = Bitmap::blank(entry.width, entry.height);
  if (entry.png) {
    decodePng(entry.data, bitmap);
  } else {
    decodeDib(entry, bitmap);
  }
  return bitmap;
}

std::vector<IcoEntry> checkedIcoEntries(std::string_view data) {
  auto entries = icoEntries(data);
  if (!entries) throw ImageError(Kind::corrupt, "ICO: the directory is broken");
  return std::move(*entries);
}

}  // namespace

Bitmap decode(std::string_view data, const Limits& limits) {
  const Format format = sniff(data);
  if (format == Format::unknown) throw ImageError(Kind::unknownFormat, "not a PNG, JPEG, WebP or ICO image");
  if (format == Format::ico) {
    const auto entries = checkedIcoEntries(data);
    return decodeIcoEntry(entries[largestEntry(entries)], limits);
  }
  const std::optional<ImageInfo> info = probe(data);
  if (!info) throw ImageError(Kind::corrupt, "the image header is broken or incomplete");
  checkLimits(info->width, info->height, limits);
  if (info->animated) throw ImageError(Kind::unsupported, "WebP: animated images are not decoded");
  Bitmap bitmap = Bitmap::blank(info->width, info->height);
  switch (format) {
    case Format::png: decodePng(data, bitmap); break;
    case Format::jpeg: decodeJpeg(data, bitmap); break;
    case Format::webp: decodeWebP(data, bitmap); break;
    case Format::ico:
    case Format::unknown: break;
  }
  if (info->orientation != 1) bitmap = oriented(bitmap, info->orientation);
  return bitmap;
}

std::vector<Bitmap> decodeAll(std::string_view data, const Limits& limits) {
  if (sniff(data) != Format::ico) return {decode(data, limits)};
  const auto entries = checkedIcoEntries(data);
  // Every size is checked before anything is decoded.
  for (const auto& entry : entries) checkLimits(entry.width, entry.height, limits);
  std::vector<Bitmap> bitmaps;
  for (const auto& entry : entries) bitmaps.push_back(decodeIcoEntry(entry, limits));
  return bitmaps;
}

std::string encodeIco(const std::vector<Bitmap>& bitmaps) {
  for (const auto& bitmap : bitmaps) checkBitmap(bitmap);
  return encodeIcoBytes(bitmaps);
}

const std::vector<std::string>& writableTypes() {
  static const std::vector<std::string> types = {std::string(kPngType), std::string(kJpegType), std::string(kWebPType),
                                                 std::string(kIcoType)};
  return types;
}

bool canWrite(std::string_view type) {
  const auto& types = writableTypes();
  return std::find(types.begin(), types.end(), type) != types.end();
}

std::string encode(const Bitmap& bitmap, std::string_view type, const EncodeOptions& options) {
  if (!canWrite(type)) throw ImageError(Kind::unsupported, "cannot write images of type " + std::string(type));
  checkBitmap(bitmap);
  if (type == kPngType) return encodePngBytes(bitmap);
  if (type == kJpegType) return encodeJpeg(bitmap, options.quality);
  if (type == kIcoType) return encodeIcoBytes({bitmap});
  return encodeWebP(bitmap, options.quality);
}

Bitmap oriented(const Bitmap& bitmap, int orientation) {
  if (orientation < 2 || orientation > 8 || bitmap.empty()) return bitmap;
  const std::uint32_t w = bitmap.width;
  const std::uint32_t h = bitmap.height;
  const bool swap = orientation >= 5;
  Bitmap out = Bitmap::blank(swap ? h : w, swap ? w : h);
  out.pointWidth = swap ? bitmap.pointHeight : bitmap.pointWidth;
  out.pointHeight = swap ? bitmap.pointWidth : bitmap.pointHeight;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // Where output pixel (x, y) comes from in the stored picture.
      std::uint32_t sx = x;
      std::uint32_t sy = y;
      if (orientation == 2 || orientation == 3) sx = w - 1 - x;  // mirrored, turned half way
      if (orientation == 3 || orientation == 4) sy = h - 1 - y;  // turned half way, flipped
      if (orientation == 5 || orientation == 6) sx = y;          // transposed, quarter clockwise
      if (orientation == 7 || orientation == 8) sx = w - 1 - y;  // transversed, quarter anticlockwise
      if (orientation == 5 || orientation == 8) sy = x;
      if (orientation == 6 || orientation == 7) sy = h - 1 - x;
      std::memcpy(out.pixel(x, y), bitmap.pixel(sx, sy), 4);
    }
  }
  return out;
}

Bitmap flattened(const Bitmap& bitmap, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  Bitmap out = bitmap;
  const std::uint8_t background[3] = {red, green, blue};
  for (std::size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
    const unsigned cover = 255u - out.pixels[i + 3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = out.pixels[i + c] + (background[c] * cover + 127) / 255;
      out.pixels[i + c] = static_cast<std::uint8_t>(std::min(255u, v));
    }
    out.pixels[i + 3] = 255;
  }
  return out;
}

std::vector<std::uint8_t> unpremultiplied(const Bitmap& bitmap) {
  std::vector<std::uint8_t> out(bitmap.pixels);
  for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
    const unsigned a = out[i + 3];
    if (a == 255) continue;
    if (a == 0) {
      out[i] = out[i + 1] = out[i + 2] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      out[i + c] = static_cast<std::uint8_t>(std::min(255u, (out[i + c] * 255u + a / 2) / a));
    }
  }
  return out;
}

void premultiply(std::uint8_t* rgba, std::size_t pixelCount) {
  for (std::size_t i = 0; i < pixelCount; ++i) {
    std::uint8_t* p = rgba + i * 4;
    const unsigned a = p[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
  }
}

}  // namespace platform::images
