// WebP: the header probe (with its EXIF orientation), decoding and encoding through libwebp.
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "images_detail.h"
#include "platform/images.h"

namespace platform::detail {

using namespace images;
using Kind = ImageError::Kind;

std::optional<ImageInfo> probeWebP(std::string_view data) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes(data), data.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  ImageInfo info;
  info.type = std::string(kWebPType);
  info.width = static_cast<std::uint32_t>(features.width);
  info.height = static_cast<std::uint32_t>(features.height);
  info.hasAlpha = features.has_alpha != 0;
  info.animated = features.has_animation != 0;
  // The extended format may carry an EXIF chunk (flag 0x08 of VP8X) that turns the picture.
  const std::uint8_t* p = bytes(data);
  if (data.size() >= 21 && std::memcmp(p + 12, "VP8X", 4) == 0 && (p[20] & 0x08)) {
    for (std::size_t pos = 12; pos + 8 <= data.size();) {
      const std::size_t size = le32(p + pos + 4);
      if (size > data.size() - pos - 8) break;
      if (std::memcmp(p + pos, "EXIF", 4) == 0) {
        const std::uint8_t* exif = p + pos + 8;
        const bool prefixed = size >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0;
        info.orientation = exifOrientation(exif + (prefixed ? 6 : 0), size - (prefixed ? 6 : 0));
        break;
      }
      pos += 8 + size + (size & 1);
    }
  }
  return info;
}

void decodeWebP(std::string_view data, Bitmap& out) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) throw ImageError(Kind::unsupported, "WebP: decoder version mismatch");
  config.output.colorspace = MODE_rgbA;  // premultiplied RGBA, as the bitmap keeps it
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(out.rowBytes());
  config.output.u.RGBA.size = out.pixels.size();
  const VP8StatusCode status = WebPDecode(bytes(data), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    throw ImageError(Kind::corrupt, "WebP: decoding failed (status " + std::to_string(status) + ")");
  }
}

std::string encodeWebP(const Bitmap& bitmap, double quality) {
  if (bitmap.width > WEBP_MAX_DIMENSION || bitmap.height > WEBP_MAX_DIMENSION) {
    throw ImageError(Kind::encodeFailed, "WebP: image too large for the format");
  }
  const std::vector<std::uint8_t> straight = unpremultiplied(bitmap);
  std::uint8_t* output = nullptr;
  const std::size_t size = WebPEncodeRGBA(straight.data(), static_cast<int>(bitmap.width),
                                          static_cast<int>(bitmap.height), static_cast<int>(bitmap.rowBytes()),
                                          static_cast<float>(std::clamp(quality, 0.0, 1.0) * 100), &output);
  std::string out;
  if (size > 0 && output) out.assign(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  if (out.empty()) throw ImageError(Kind::encodeFailed, "WebP: encoding failed");
  return out;
}

}  // namespace platform::detail
