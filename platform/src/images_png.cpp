// PNG: the header probe, decoding and encoding through libpng.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "images_detail.h"
#include "platform/images.h"

namespace platform::detail {

using namespace images;
using Kind = ImageError::Kind;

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

namespace {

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

}  // namespace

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

}  // namespace platform::detail
