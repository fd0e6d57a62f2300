#pragma once
// ImageIO: bitmaps, reading an image's size from its header, decoding and encoding PNG (libpng),
// JPEG (libjpeg-turbo), WebP (libwebp) and ICO (PNG or bitmap entries), EXIF orientation applied.
//
// Every decode probes the header first and checks the caller's limits before it allocates the
// pixels, so a huge declared size is refused cheaply. A broken, truncated or unsupported image
// throws ImageError; nothing here aborts on hostile input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::images {

// Uniform type identifiers of the formats this area reads and writes.
inline constexpr std::string_view kPngType = "public.png";
inline constexpr std::string_view kJpegType = "public.jpeg";
inline constexpr std::string_view kWebPType = "org.webmproject.webp";
inline constexpr std::string_view kIcoType = "com.microsoft.ico";

// The most pixels a bitmap may hold at all (1 GiB of RGBA); limits of callers are far below it.
inline constexpr std::uint64_t kMaxBitmapPixels = std::uint64_t{1} << 28;

class ImageError : public std::runtime_error {
 public:
  enum class Kind {
    unknownFormat,  // not PNG, JPEG, WebP or ICO, or too short to tell
    badSize,        // a zero size, or a size beyond the limits
    corrupt,        // the data breaks off or does not decode
    unsupported,    // a type that cannot be written, or a feature of the format not handled
    encodeFailed,   // the encoder gave up
  };
  ImageError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Pixels in sRGB, 8 bits a channel, premultiplied alpha, bytes R, G, B, A in that order (the
// big-endian RGBA of Core Graphics), rows from the top, 4 × width bytes a row, no padding.
// The point size is what drawing uses; it is the pixel size unless the caller sets it.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double pointWidth = 0;
  double pointHeight = 0;
  std::vector<std::uint8_t> pixels;

  // A fully transparent bitmap of that many pixels, point size = pixel size. Throws
  // ImageError(badSize) for a zero side or more than kMaxBitmapPixels pixels.
  static Bitmap blank(std::uint32_t width, std::uint32_t height);

  bool empty() const { return width == 0 || height == 0; }
  std::size_t rowBytes() const { return std::size_t{width} * 4; }
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return pixels.data() + (std::size_t{y} * width + x) * 4; }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t{y} * width + x) * 4;
  }
};

// What the header says, before any pixel is decoded.
struct ImageInfo {
  std::string type;         // kPngType, kJpegType, kWebPType or kIcoType
  std::uint32_t width = 0;  // as stored, before orientation
  std::uint32_t height = 0;
  int orientation = 1;  // EXIF orientation 1-8 (JPEG APP1, PNG eXIf, WebP EXIF); 1 without
  bool hasAlpha = false;
  bool animated = false;         // an animated WebP (only its first frame is ever decoded: unsupported)
  std::uint32_t imageCount = 1;  // an ICO's entries; width and height are those of the largest

  // The size once the orientation is applied (5-8 exchange width and height).
  std::uint32_t orientedWidth() const { return orientation >= 5 ? height : width; }
  std::uint32_t orientedHeight() const { return orientation >= 5 ? width : height; }
};

// The format and size from the first bytes of an image; nothing when the format is unknown or
// the header is broken or incomplete. Never allocates in proportion to the declared size.
std::optional<ImageInfo> probe(std::string_view data);

// Bounds checked against the header's size before decoding.
struct Limits {
  std::uint32_t minSide = 1;
  std::uint32_t maxWidth = 20000;
  std::uint32_t maxHeight = 20000;
  std::uint64_t maxPixels = 100'000'000;
};

// True when a width × height image lies within the limits (and within kMaxBitmapPixels).
bool withinLimits(std::uint32_t width, std::uint32_t height, const Limits& limits);

// Decodes the first image at full size (of an ICO: its largest entry, the first of equals),
// orientation applied, into a bitmap whose point size is its pixel size. Throws ImageError:
// unknownFormat, badSize (limits, checked on the stored size before decoding), corrupt or
// unsupported.
Bitmap decode(std::string_view data, const Limits& limits = {});

// Every image of the file: an ICO's entries in file order (each checked against the limits
// before it is decoded; any bad entry fails the whole file), otherwise decode() alone.
std::vector<Bitmap> decodeAll(std::string_view data, const Limits& limits = {});

// The types encode() accepts, in a fixed order: PNG, JPEG, WebP, ICO.
const std::vector<std::string>& writableTypes();
bool canWrite(std::string_view type);

struct EncodeOptions {
  double quality = 0.92;  // lossy quality 0-1 (JPEG, WebP); PNG is lossless
};

// The file bytes of the bitmap in that type. JPEG has no alpha: the colour channels are written
// as they are, which is the picture over black; flatten it over another colour first if needed.
// Throws ImageError(unsupported) for a type not in writableTypes(), encodeFailed otherwise.
std::string encode(const Bitmap& bitmap, std::string_view type, const EncodeOptions& options = {});
inline std::string encodePng(const Bitmap& bitmap) { return encode(bitmap, kPngType); }
// An ICO with one PNG entry per bitmap, in order (encode(bitmap, kIcoType) makes one entry).
// Sides above 256 pixels throw ImageError(encodeFailed).
std::string encodeIco(const std::vector<Bitmap>& bitmaps);

// The bitmap turned as EXIF orientation 1-8 says (1, or any other value, returns a copy).
Bitmap oriented(const Bitmap& bitmap, int orientation);

// The bitmap composited over an opaque colour: every alpha becomes 255.
Bitmap flattened(const Bitmap& bitmap, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// Straight (not premultiplied) RGBA of the bitmap, for encoders and comparisons.
std::vector<std::uint8_t> unpremultiplied(const Bitmap& bitmap);
// Premultiplies straight RGBA in place.
void premultiply(std::uint8_t* rgba, std::size_t pixelCount);

}  // namespace platform::images
