#pragma once
// Cursor animation preparation: one role entry of a pointer skin configuration becomes a cursor
// description whose images are vertical strips of at most 24 evenly timed samples, at 1x, 2x and,
// for detailed frames, 3x or 4x the cursor size. Also the image functions the cursor store uses:
// PNG decoding and encoding and the RGBA pixels compared between cursors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/images.h"

namespace nivola::pointer_host {

// A decoded image: premultiplied RGBA, 8 bits per component in R, G, B, A byte order, rows from
// the top (the platform's bitmap; its point size is its pixel size).
using Image = platform::images::Bitmap;

// A cursor as the window server takes and gives it. Sizes and hotspot are in points; `images`
// holds PNG data (for a prepared cursor the strips at 1x, 2x and Q). `registered` belongs to a
// snapshot only (whether the name was a registered cursor).
struct CursorDescription {
  std::string name;
  bool registered = false;
  double w = 0;
  double h = 0;
  double x = 0;
  double y = 0;
  std::uint32_t count = 1;
  double delay = 0;
  std::vector<std::string> images;
  // The pixels of `images` when already at hand (a prepared cursor's strips), or in place of
  // them (a cursor read back only to be compared), so installing and comparing do not decode
  // what was just drawn or read; never saved.
  std::vector<Image> decoded;
};

inline constexpr std::size_t kMaxFrames = 1024;
inline constexpr std::size_t kMaxImages = 128;
inline constexpr std::size_t kMaxSamples = 24;
inline constexpr std::size_t kMaxFrameBytes = 2 * 1024 * 1024;
inline constexpr std::uint32_t kMaxFrameSide = 512;
inline constexpr std::uint64_t kMaxPixels = 16777216;

// The even sampling of an animation whose frames end at the given cumulative times (seconds):
// the sample count N and, for each sample, the frame it shows.
struct Sampling {
  std::size_t count = 1;
  std::vector<std::size_t> frames;
};
Sampling sample(const std::vector<double>& ends, double minimumDuration);

// One role entry (its "frames" and optional "images") at the cursor size in points. Throws
// PointerFailure with the message of the first defect; nothing is partly prepared.
CursorDescription prepare(const nlohmann::json& entry, unsigned size);

// A base64 PNG text, decoded with its size limits.
Image decodeFrame(const nlohmann::json& value);

// A frame placed on the strip: its image and its size in points.
struct StripSample {
  const Image* image = nullptr;
  double w = 0;
  double h = 0;
};
// The strip of the samples at `scale` pixels per point: sample k fills the square cell k from the
// top, drawn into the cell's top-left corner with high-quality interpolation.
Image renderStripImage(const std::vector<StripSample>& samples, unsigned size, unsigned scale);

// The first image of the data (PNG, or any other format the platform decodes); "指针图像无效" when
// there is none, "指针图像过大" when its header declares more than 16,777,216 pixels.
Image image(std::string_view data);
// PNG data of the image; "无法编码指针" when it cannot be encoded.
std::string png(const Image& image);
// The image's RGBA pixel bytes as compared between cursors; "指针图像过大" for an empty image or
// one of more than 16,777,216 pixels.
std::vector<std::uint8_t> pixels(const Image& image);

}  // namespace nivola::pointer_host
