#pragma once
// What the image codecs share: byte readers, the PNG signature, the EXIF orientation, and each
// codec's probe, decoder and encoder as the common front (images.cpp) calls them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/images.h"

namespace platform::detail {

inline constexpr std::uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

inline const std::uint8_t* bytes(std::string_view data) { return reinterpret_cast<const std::uint8_t*>(data.data()); }

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Orientation tag of an EXIF block (TIFF data, as in a JPEG's APP1 after "Exif\0\0"); 1 when
// absent or broken.
int exifOrientation(const std::uint8_t* tiff, std::size_t size);

// PNG. The header alone: size and alpha; then with the orientation of an eXIf chunk.
std::optional<images::ImageInfo> probePngHeader(std::string_view data);
std::optional<images::ImageInfo> probePng(std::string_view data);
// Into a blank bitmap of the probed size.
void decodePng(std::string_view data, images::Bitmap& out);
std::string encodePngBytes(const images::Bitmap& bitmap);

// JPEG.
std::optional<images::ImageInfo> probeJpeg(std::string_view data);
void decodeJpeg(std::string_view data, images::Bitmap& out);
std::string encodeJpeg(const images::Bitmap& bitmap, double quality);

// WebP.
std::optional<images::ImageInfo> probeWebP(std::string_view data);
void decodeWebP(std::string_view data, images::Bitmap& out);
std::string encodeWebP(const images::Bitmap& bitmap, double quality);

// ICO: a directory of PNG or device-independent bitmap (DIB) entries.
struct IcoEntry {
  std::string_view data;
  bool png = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Nothing when the directory or an entry is broken.
std::optional<std::vector<IcoEntry>> icoEntries(std::string_view data);
std::size_t largestEntry(const std::vector<IcoEntry>& entries);
std::optional<images::ImageInfo> probeIco(std::string_view data);
// A DIB entry into a blank bitmap of its size.
void decodeDib(const IcoEntry& entry, images::Bitmap& out);
std::string encodeIcoBytes(const std::vector<images::Bitmap>& bitmaps);

}  // namespace platform::detail
