#include "platform/images.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::images {
namespace {

using Kind = ImageError::Kind;

const std::uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

const std::uint8_t* bytes(std::string_view data) { return reinterpret_cast<const std::uint8_t*>(data.data()); }

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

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

// ---- EXIF orientation

// Orientation tag of an EXIF block (TIFF data, as in a JPEG's APP1 after "Exif\0\0"); 1 when absent or broken.
int exifOrientation(const std::uint8_t* tiff, std::size_t size) {
  if (size < 8) return 1;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (tiff[at] | (tiff[at + 1] << 8)) : ((tiff[at] << 8) | tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
  };
  if (u16(2) != 42) return 1;
  const std::uint32_t ifd = u32(4);
  if (ifd > size || size - ifd < 2) return 1;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    if (entry + 12 > size) return 1;
    if (u16(entry) != 0x0112) continue;
    // SHORT, one value, held in the first two bytes of the value field.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 1;
    const std::uint32_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// ---- PNG header

// The header alone: size and alpha.
std::optional<ImageInfo> probePngHeader(std::string_view data) {
  // Signature, then IHDR first: length 13 at 8, the name at 12, width at 16, height at 20.
  if (data.size() < 33) return std::nullopt;
  const std::uint8_t* p = bytes(data);
  if (be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return std::nullopt;
  ImageInfo info;
  info.type = std::string(kPngType);
  info.width = be32(p + 16);
  info.height = be32(p + 20);
  if (info.width == 0 || info.height == 0 || info.width > 0x7fffffffu || info.height > 0x7fffffffu) {
    return std::nullopt;
  }
  const std::uint8_t colourType = p[25];
  info.hasAlpha = colourType == 4 || colourType == 6;
  return info;
}

std::optional<ImageInfo> probePng(std::string_view data) {
  std::optional<ImageInfo> info = probePngHeader(data);
  if (!info) return std::nullopt;
  const std::uint8_t* p = bytes(data);
  // An eXIf chunk before the image data may turn the picture.
  for (std::size_t pos = 8; pos + 12 <= data.size();) {
    const std::size_t length = be32(p + pos);
    if (length > data.size() - pos - 12) break;
    const std::uint8_t* type = p + pos + 4;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "eXIf", 4) == 0) {
      info->orientation = exifOrientation(p + pos + 8, length);
      break;
    }
    pos += 12 + length;
  }
  return info;
}

// ---- JPEG header and EXIF orientation

std::optional<ImageInfo> probeJpeg(std::string_view data) {
  const std::uint8_t* p = bytes(data);
  const std::size_t n = data.size();
  std::size_t pos = 2;
  int orientation = 1;
  bool sawExif = false;
  while (pos < n) {
    if (p[pos] != 0xFF) return std::nullopt;
    while (pos < n && p[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) return std::nullopt;
    const std::uint8_t marker = p[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // no frame header before
    if (pos + 2 > n) return std::nullopt;
    const std::size_t length = be16(p + pos);
    if (length < 2 || pos + length > n) return std::nullopt;
    const std::uint8_t* segment = p + pos + 2;
    const std::size_t segmentSize = length - 2;
    if (marker == 0xE1 && !sawExif && segmentSize >= 6 && std::memcmp(segment, "Exif\0\0", 6) == 0) {
      sawExif = true;
      orientation = exifOrientation(segment + 6, segmentSize - 6);
    }
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (segmentSize < 6) return std::nullopt;
      ImageInfo info;
      info.type = std::string(kJpegType);
      info.height = be16(segment + 1);
      info.width = be16(segment + 3);
      info.orientation = orientation;
      if (info.width == 0 || info.height == 0) return std::nullopt;  // a height given later (DNL)
      return info;
    }
    pos += length;
  }
  return std::nullopt;
}

// ---- WebP header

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

// ---- PNG decoding through libpng's own interface: samples are taken as they are stored (a
// 16-bit file is scaled, never treated as linear light); errors jump back here (setjmp)

struct PngReadState {
  std::string_view data;
  std::size_t position = 0;
  std::uint32_t height = 0;
  bool interlaced = false;
  bool readingRows = false;
  bool rowsRead = false;  // reading stopped because every row was in place
  std::vector<png_bytep> rows;
  std::string error;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  // Once libpng's row counter has passed the last row (of the last pass), every row is in place
  // and libpng reads on only to check the rest of the image data, which a few megabytes of file
  // can inflate to gigabytes. Reading ends there instead.
  if (state->readingRows &&
      (state->interlaced ? png_get_current_pass_number(png) >= 7 : png_get_current_row_number(png) >= state->height)) {
    state->rowsRead = true;
    png_longjmp(png, 1);
  }
  if (length > state->data.size() - state->position) png_error(png, "read beyond end of data");
  std::memcpy(out, state->data.data() + state->position, length);
  state->position += length;
}

[[noreturn]] void pngFail(png_structp png, png_const_charp message) {
  static_cast<PngReadState*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool decodePngPixels(Bitmap& out, PngReadState& state) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngFail, pngWarning);
  if (!png) {
    state.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    state.error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return state.rowsRead;
  }
  png_set_read_fn(png, &state, pngRead);
  png_set_user_limits(png, out.width, out.height);
  // Of the ancillary chunks only tRNS is used for the pixels (the probe reads the orientation).
  // The others are skipped, never inflated or loaded: libpng would set aside as much memory as a
  // chunk declares, and a few megabytes of zTXt chunks inflate to gigabytes.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != out.width || png_get_image_height(png, info) != out.height) {
    png_error(png, "header changed while reading");
  }
  const int colourType = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // adds alpha only where there is none
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != out.rowBytes()) png_error(png, "unexpected row layout");
  state.height = out.height;
  state.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  state.rows.resize(out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) state.rows[y] = out.pixel(0, y);
  state.readingRows = true;
  png_read_image(png, state.rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void decodePng(std::string_view data, Bitmap& out) {
  PngReadState state;
  state.data = data;
  if (!decodePngPixels(out, state)) throw ImageError(Kind::corrupt, "PNG: " + state.error);
  premultiply(out.pixels.data(), out.pixels.size() / 4);
}

std::string encodePngBytes(const Bitmap& bitmap) {
  const std::vector<std::uint8_t> straight = unpremultiplied(bitmap);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = bitmap.width;
  image.height = bitmap.height;
  image.format = PNG_FORMAT_RGBA;
  const png_int_32 stride = static_cast<png_int_32>(bitmap.rowBytes());
  // Written once into a buffer of the largest size the image can take; only when that bound
  // does not fit libpng's size type is the size found by a first, measuring pass.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  if (size == 0 && !png_image_write_to_memory(&image, nullptr, &size, 0, straight.data(), stride, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw ImageError(Kind::encodeFailed, "PNG: " + message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, straight.data(), stride, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw ImageError(Kind::encodeFailed, "PNG: " + message);
  }
  png_image_free(&image);
  out.resize(size);
  return out;
}

// ---- JPEG through libjpeg-turbo; its errors jump back here (setjmp), never exit the process

// Progressive files can ask for thousands of scans over the same pixels; none we accept needs
// more than this.
constexpr int kMaxJpegScans = 1000;

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool truncated;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<JpegErrors*>(cinfo->err)->truncated = true;
  }
}

void jpegProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "too many scans");
    std::longjmp(errors->jump, 1);
  }
}

// State that lives across the jumps, owned by the caller, so nothing with a destructor is
// left half-changed in the frame that calls setjmp.
struct JpegDecodeState {
  std::vector<std::uint8_t> cmykRow;
  std::string error;
};

bool decodeJpegPixels(std::string_view data, Bitmap& out, JpegDecodeState& state) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  jpeg_progress_mgr progress;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFail;
  errors.manager.emit_message = jpegMessage;
  errors.truncated = false;
  errors.message[0] = '\0';
  jpeg_create_decompress(&cinfo);
  if (setjmp(errors.jump)) {
    state.error = errors.message;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  progress.progress_monitor = jpegProgress;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, bytes(data), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width != out.width || cinfo.image_height != out.height) {
    state.error = "frame size differs from the header";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (cmyk) state.cmykRow.resize(out.rowBytes());
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* row = out.pixel(0, cinfo.output_scanline);
    JSAMPROW target = cmyk ? state.cmykRow.data() : row;
    if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) break;
    if (cmyk) {
      // Adobe writes CMYK inverted (255 = no ink), which is what nearly every CMYK JPEG carries.
      const bool inverted = cinfo.saw_Adobe_marker;
      for (std::uint32_t x = 0; x < out.width; ++x) {
        const std::uint8_t* s = state.cmykRow.data() + std::size_t{x} * 4;
        const unsigned k = inverted ? s[3] : 255 - s[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = inverted ? s[c] : 255 - s[c];
          row[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
        row[std::size_t{x} * 4 + 3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (errors.truncated) {
    state.error = "premature end of data";
    return false;
  }
  return true;
}

void decodeJpeg(std::string_view data, Bitmap& out) {
  JpegDecodeState state;
  if (!decodeJpegPixels(data, out, state)) throw ImageError(Kind::corrupt, "JPEG: " + state.error);
}

struct JpegEncodeState {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::string error;
};

bool encodeJpegBytes(const Bitmap& bitmap, int quality, JpegEncodeState& state) {
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFail;
  errors.truncated = false;
  errors.message[0] = '\0';
  jpeg_create_compress(&cinfo);
  if (setjmp(errors.jump)) {
    state.error = errors.message;
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_mem_dest(&cinfo, &state.buffer, &state.size);
  cinfo.image_width = bitmap.width;
  cinfo.image_height = bitmap.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;  // the alpha byte is skipped
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(bitmap.pixel(0, cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::string encodeJpeg(const Bitmap& bitmap, double quality) {
  if (bitmap.width > JPEG_MAX_DIMENSION || bitmap.height > JPEG_MAX_DIMENSION) {
    throw ImageError(Kind::encodeFailed, "JPEG: image too large for the format");
  }
  JpegEncodeState state;
  const int q = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  const bool ok = encodeJpegBytes(bitmap, q, state);
  std::string out;
  if (ok && state.buffer) out.assign(reinterpret_cast<const char*>(state.buffer), state.size);
  std::free(state.buffer);
  if (!ok) throw ImageError(Kind::encodeFailed, "JPEG: " + state.error);
  return out;
}

// ---- WebP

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

// ---- ICO: a directory of PNG or device-independent bitmap (DIB) entries

struct IcoEntry {
  std::string_view data;
  bool png = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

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
