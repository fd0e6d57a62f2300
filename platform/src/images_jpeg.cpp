// JPEG: the header probe (with its EXIF orientation), decoding and encoding through libjpeg-turbo.
// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "images_detail.h"
#include "platform/images.h"

namespace platform::detail {

using namespace images;
using Kind = ImageError::Kind;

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

namespace {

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

}  // namespace

void decodeJpeg(std::string_view data, Bitmap& out) {
  JpegDecodeState state;
  if (!decodeJpegPixels(data, out, state)) throw ImageError(Kind::corrupt, "JPEG: " + state.error);
}

namespace {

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

}  // namespace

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

}  // namespace platform::detail
