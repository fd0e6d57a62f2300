// ICO: a directory of PNG or device-independent bitmap (DIB) entries; read whole, written as PNGs.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images_detail.h"
#include "platform/images.h"

namespace platform::detail {

using namespace images;
using Kind = ImageError::Kind;

namespace {

// The DIB's size: its header's width, and half its height (colour rows, then the mask rows).
std::optional<IcoEntry> dibEntry(std::string_view data) {
  if (data.size() < 40) return std::nullopt;
  const std::uint8_t* p = bytes(data);
  const std::uint32_t header = le32(p);
  const auto width = static_cast<std::int32_t>(le32(p + 4));
  const auto doubleHeight = static_cast<std::int32_t>(le32(p + 8));
  const std::uint16_t bits = le16(p + 14);
  const std::uint32_t compression = le32(p + 16);
  if (header < 40 || header > data.size() || width <= 0 || doubleHeight <= 0 || doubleHeight % 2 != 0) {
    return std::nullopt;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
  if (compression != 0 && !(compression == 3 && bits == 32)) return std::nullopt;  // no RLE
  IcoEntry entry;
  entry.data = data;
  entry.width = static_cast<std::uint32_t>(width);
  entry.height = static_cast<std::uint32_t>(doubleHeight / 2);
  return entry;
}

}  // namespace

std::optional<std::vector<IcoEntry>> icoEntries(std::string_view data) {
  const std::uint8_t* p = bytes(data);
  const std::size_t count = le16(p + 4);
  if (data.size() < 6 + 16 * count) return std::nullopt;
  std::vector<IcoEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = p + 6 + 16 * i;
    const std::uint32_t size = le32(e + 8);
    const std::uint32_t offset = le32(e + 12);
    if (offset > data.size() || size > data.size() - offset) return std::nullopt;
    const std::string_view body = data.substr(offset, size);
    if (body.size() >= 8 && std::memcmp(body.data(), kPngSignature, 8) == 0) {
      // Measured only: an entry is never turned, and entries may all share one long body.
      const auto info = probePngHeader(body);
      if (!info) return std::nullopt;
      entries.push_back({body, true, info->width, info->height});
    } else {
      const auto entry = dibEntry(body);
      if (!entry) return std::nullopt;
      entries.push_back(*entry);
    }
  }
  return entries;
}

std::size_t largestEntry(const std::vector<IcoEntry>& entries) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (std::uint64_t{entries[i].width} * entries[i].height >
        std::uint64_t{entries[best].width} * entries[best].height) {
      best = i;
    }
  }
  return best;
}

std::optional<ImageInfo> probeIco(std::string_view data) {
  const auto entries = icoEntries(data);
  if (!entries) return std::nullopt;
  const IcoEntry& entry = (*entries)[largestEntry(*entries)];
  ImageInfo info;
  info.type = std::string(kIcoType);
  info.width = entry.width;
  info.height = entry.height;
  info.hasAlpha = true;
  info.imageCount = static_cast<std::uint32_t>(entries->size());
  return info;
}

void decodeDib(const IcoEntry& entry, Bitmap& out) {
  const std::uint8_t* p = bytes(entry.data);
  const std::size_t size = entry.data.size();
  const std::uint32_t header = le32(p);
  const unsigned bits = le16(p + 14);
  const std::uint32_t compression = le32(p + 16);
  const std::uint32_t used = le32(p + 32);
  const std::uint64_t paletteCount = bits <= 8 ? (used ? used : (1u << bits)) : 0;
  if (paletteCount > (1u << std::min(bits, 8u))) throw ImageError(Kind::corrupt, "ICO: palette too large");
  const std::uint64_t w = out.width;
  const std::uint64_t h = out.height;
  const std::uint64_t palette = header + (compression == 3 && header == 40 ? 12 : 0);
  const std::uint64_t colours = palette + paletteCount * 4;
  const std::uint64_t colourStride = (w * bits + 31) / 32 * 4;
  const std::uint64_t mask = colours + colourStride * h;
  const std::uint64_t maskStride = (w + 31) / 32 * 4;
  if (mask > size) throw ImageError(Kind::corrupt, "ICO: bitmap entry cut short");
  const bool hasMask = mask + maskStride * h <= size;
  bool anyAlpha = false;
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = p + colours + (h - 1 - y) * colourStride;  // bottom-up
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* d = out.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      if (bits == 32 || bits == 24) {
        const std::uint8_t* s = row + x * (bits / 8);
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = bits == 32 ? s[3] : 255;
        anyAlpha = anyAlpha || (bits == 32 && s[3] != 0);
      } else {
        const std::uint64_t bit = x * bits;
        const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index < paletteCount) {
          const std::uint8_t* c = p + palette + index * 4;
          d[0] = c[2];
          d[1] = c[1];
          d[2] = c[0];
        }
        d[3] = 255;
      }
    }
  }
  // The mask says what is transparent, unless 32-bit colours carry their own alpha.
  if (hasMask && !(bits == 32 && anyAlpha)) {
    for (std::uint64_t y = 0; y < h; ++y) {
      const std::uint8_t* row = p + mask + (h - 1 - y) * maskStride;
      for (std::uint64_t x = 0; x < w; ++x) {
        const bool clear = (row[x / 8] >> (7 - x % 8)) & 1;
        out.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))[3] = clear ? 0 : 255;
      }
    }
  }
  premultiply(out.pixels.data(), out.pixels.size() / 4);
}

std::string encodeIcoBytes(const std::vector<Bitmap>& bitmaps) {
  if (bitmaps.empty() || bitmaps.size() > 0xFFFF) throw ImageError(Kind::encodeFailed, "ICO: no images");
  std::vector<std::string> bodies;
  for (const auto& bitmap : bitmaps) {
    if (bitmap.width > 256 || bitmap.height > 256) {
      throw ImageError(Kind::encodeFailed, "ICO: sides above 256 pixels");
    }
    bodies.push_back(encodePngBytes(bitmap));
  }
  std::string out;
  auto put16 = [&](std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(0);
  put16(1);
  put16(static_cast<std::uint32_t>(bitmaps.size()));
  std::size_t offset = 6 + 16 * bitmaps.size();
  for (std::size_t i = 0; i < bitmaps.size(); ++i) {
    out.push_back(static_cast<char>(bitmaps[i].width & 0xFF));  // 256 is written as 0
    out.push_back(static_cast<char>(bitmaps[i].height & 0xFF));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(1);   // planes
    put16(32);  // bits a pixel
    put32(static_cast<std::uint32_t>(bodies[i].size()));
    put32(static_cast<std::uint32_t>(offset));
    offset += bodies[i].size();
  }
  for (const auto& body : bodies) out += body;
  return out;
}

}  // namespace platform::detail
