#include "pointer_host/animation.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <limits>
#include <map>
#include <optional>

#include "base/codec.h"
#include "base/json.h"
#include "platform/graphics.h"
#include "pointer_host/failure.h"

namespace nivola::pointer_host {
namespace {

using nlohmann::json;

// Base64 text longer than this decodes to more than kMaxFrameBytes.
constexpr std::size_t kMaxFrameText = (kMaxFrameBytes + 2) / 3 * 4;

namespace images = platform::images;
namespace graphics = platform::graphics;

// A frame's image: decoded, while the decoded frames of the entry stay within a budget, else its
// PNG data (and the size its header declares), decoded again once the frame is known to be shown.
struct FrameSource {
  std::string data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<Image> decoded;
};

// 1024 frames of 512 x 512 pixels would be a gigabyte decoded; past this, frames are decoded
// twice instead of kept.
constexpr std::size_t kDecodedBudget = 64 * 1024 * 1024;

FrameSource frameSource(const json& value, std::size_t& budget) {
  if (!value.is_string()) fail("指针帧图像无效");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxFrameText) fail("指针帧过大");
  auto bytes = nivola::codec::fromBase64(text);
  if (!bytes || bytes->size() > kMaxFrameBytes) fail("指针帧过大");
  FrameSource source;
  source.data.assign(bytes->begin(), bytes->end());
  // The size from the header, before anything is decoded.
  const auto info = images::probe(source.data);
  if (!info) fail("指针图像无效");
  source.width = info->orientedWidth();
  source.height = info->orientedHeight();
  if (source.width > kMaxFrameSide || source.height > kMaxFrameSide) fail("指针帧尺寸无效");
  // The whole image must decode, shown or not.
  Image decoded = image(source.data);
  if (decoded.width != source.width || decoded.height != source.height) fail("指针图像无效");
  if (decoded.pixels.size() <= budget) {
    budget -= decoded.pixels.size();
    source.decoded = std::move(decoded);
    source.data.clear();
  }
  return source;
}

std::optional<double> number(const json& object, const char* key) { return nivola::json::numberMember(object, key); }

// A hotspot coordinate as the frame gives it: a missing one is 0, one of another type is
// invalid (not a number).
double coordinate(const json& frame, const char* key) {
  if (!frame.is_object() || !frame.contains(key)) return 0;
  return number(frame, key).value_or(std::numeric_limits<double>::quiet_NaN());
}

// Cursor images are mostly clear space and flat colour: the fastest deflate level with the Sub
// filter alone keeps them small, at a fraction of the time of the default level with every filter
// tried on every row. The output is an ordinary PNG.
constexpr int kPngLevel = 1;

void appendPng(png_structp writer, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(writer))->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports errors by jumping back to the setjmp below; nothing here owns memory.
bool writePng(const Image& source, const std::uint8_t* straight, std::string* out) {
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!writer) return false;
  png_infop info = png_create_info_struct(writer);
  if (!info || setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(writer, out, appendPng, nullptr);
  png_set_compression_level(writer, kPngLevel);
  png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(writer, info, source.width, source.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(writer, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(writer, info);
  const std::size_t stride = source.rowBytes();
  for (std::uint32_t y = 0; y < source.height; ++y)
    png_write_row(writer, const_cast<png_bytep>(straight + std::size_t{y} * stride));
  png_write_end(writer, nullptr);
  png_destroy_write_struct(&writer, &info);
  return true;
}

struct TimelineEntry {
  const FrameSource* source = nullptr;
  double end = 0;
  double w = 0;
  double h = 0;
};

}  // namespace

Sampling sample(const std::vector<double>& ends, double minimumDuration) {
  Sampling result;
  const double total = ends.empty() ? 0 : ends.back();
  if (ends.size() > 1) {
    const double n = std::ceil(total / minimumDuration - 0.00001);
    result.count = static_cast<std::size_t>(std::clamp(n, 2.0, double(kMaxSamples)));
  }
  std::size_t j = 0;
  for (std::size_t k = 0; k < result.count; ++k) {
    const double t = double(k) * total / double(result.count);
    while (j + 1 < ends.size() && t >= ends[j]) ++j;
    result.frames.push_back(j);
  }
  return result;
}

CursorDescription prepare(const json& entry, unsigned size) {
  const json* frames = entry.is_object() && entry.contains("frames") ? &entry["frames"] : nullptr;
  if (!frames || !frames->is_array() || frames->empty() || frames->size() > kMaxFrames) fail("指针帧数无效");
  const json* images = entry.is_object() && entry.contains("images") ? &entry["images"] : nullptr;
  if (images && (!images->is_array() || images->empty() || images->size() > kMaxImages)) fail("指针图像列表无效");

  double total = 0;
  double minimumDuration = std::numeric_limits<double>::infinity();
  double referenceX = -1;
  double referenceY = -1;
  std::uint32_t smallestSide = kMaxFrameSide;
  std::vector<TimelineEntry> timeline;
  std::map<std::size_t, FrameSource> byIndex;  // shared images, decoded once
  std::size_t budget = kDecodedBudget;
  std::vector<FrameSource> own;
  own.reserve(frames->size());

  for (std::size_t i = 0; i < frames->size(); ++i) {
    const json& frame = (*frames)[i];
    const FrameSource* source = nullptr;
    if (images) {
      const auto index = number(frame, "imageIndex");
      if (!index || *index < 0 || *index != std::floor(*index) || *index >= double(images->size()))
        fail("指针帧引用无效");
      const auto at = static_cast<std::size_t>(*index);
      auto found = byIndex.find(at);
      if (found == byIndex.end()) found = byIndex.emplace(at, frameSource((*images)[at], budget)).first;
      source = &found->second;
    } else {
      own.push_back(frameSource(frame.is_object() && frame.contains("png") ? frame["png"] : json(), budget));
      source = &own.back();
    }
    smallestSide = std::min(smallestSide, std::max(source->width, source->height));
    const double duration = number(frame, "duration").value_or(0) / 1000;
    if (!std::isfinite(duration) || duration <= 0 || duration > 60) fail("指针帧参数无效");
    const double scale = double(size) / double(std::max(source->width, source->height));
    const double hotspotX = coordinate(frame, "hotspotX") * scale;
    const double hotspotY = coordinate(frame, "hotspotY") * scale;
    for (double v : {hotspotX, hotspotY})
      if (!std::isfinite(v) || v < 0 || v >= double(size)) fail("指针热点无效");
    if (i > 0 && (std::fabs(hotspotX - referenceX) > 0.01 || std::fabs(hotspotY - referenceY) > 0.01))
      fail("此动画每帧热点不同，无法安全使用系统动画");
    referenceX = hotspotX;
    referenceY = hotspotY;
    total += duration;
    minimumDuration = std::min(minimumDuration, duration);
    timeline.push_back({source, total, source->width * scale, source->height * scale});
  }

  std::vector<double> ends;
  for (const auto& item : timeline) ends.push_back(item.end);
  const Sampling sampling = sample(ends, minimumDuration);

  // Frames past the budget are decoded again, only when shown and each once.
  std::map<const FrameSource*, Image> decodedAgain;
  std::vector<StripSample> samples;
  for (std::size_t frame : sampling.frames) {
    const TimelineEntry& item = timeline[frame];
    if (item.source->decoded) {
      samples.push_back({&*item.source->decoded, item.w, item.h});
      continue;
    }
    auto found = decodedAgain.find(item.source);
    if (found == decodedAgain.end()) found = decodedAgain.emplace(item.source, image(item.source->data)).first;
    samples.push_back({&found->second, item.w, item.h});
  }

  CursorDescription prepared;
  prepared.w = prepared.h = size;
  prepared.x = referenceX;
  prepared.y = referenceY;
  prepared.count = static_cast<std::uint32_t>(sampling.count);
  prepared.delay = sampling.count > 1 ? total / double(sampling.count) : 0;
  const unsigned q = std::min(4u, std::min(256u, smallestSide) / size);
  std::vector<unsigned> scales = {1, 2};
  if (q > 2) scales.push_back(q);
  for (unsigned scale : scales) {
    prepared.decoded.push_back(renderStripImage(samples, size, scale));
    prepared.images.push_back(png(prepared.decoded.back()));
  }
  return prepared;
}

Image decodeFrame(const json& value) {
  std::size_t budget = kDecodedBudget;
  return std::move(*frameSource(value, budget).decoded);
}

Image renderStripImage(const std::vector<StripSample>& samples, unsigned size, unsigned scale) {
  if (samples.empty()) fail("指针条带分配失败");
  // Frames shown at exactly their pixel size (the detailed strip of frames 4x the cursor size)
  // are their own pixels: drawn on a clear cell at a whole pixel offset they come out unchanged,
  // so they are copied instead.
  const bool unscaled = std::all_of(samples.begin(), samples.end(), [&](const StripSample& sample) {
    return sample.image->width == sample.w * scale && sample.image->height == sample.h * scale &&
           sample.image->width <= size * scale && sample.image->height <= size * scale &&
           sample.image->pixels.size() == sample.image->rowBytes() * sample.image->height;
  });
  if (unscaled) {
    const std::uint32_t cell = size * scale;
    Image strip;
    try {
      strip = Image::blank(cell, cell * std::uint32_t(samples.size()));
    } catch (const std::exception&) {
      fail("指针条带分配失败");
    }
    strip.pointWidth = size;
    strip.pointHeight = double(size) * double(samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const Image& frame = *samples[k].image;
      for (std::uint32_t y = 0; y < frame.height; ++y)
        std::copy_n(frame.pixel(0, y), frame.rowBytes(), strip.pixel(0, std::uint32_t(k) * cell + y));
    }
    return strip;
  }
  std::optional<graphics::CairoCanvas> canvas;
  try {
    canvas.emplace(size, double(size) * double(samples.size()), scale);
  } catch (const std::exception&) {
    fail("指针条带分配失败");
  }
  // Sample k in the cell k from the top, at the cell's top-left corner.
  for (std::size_t k = 0; k < samples.size(); ++k)
    canvas->drawImage(*samples[k].image, graphics::Rect{0, double(k) * size, samples[k].w, samples[k].h},
                      graphics::Interpolation::high);
  return canvas->bitmap();
}

Image image(std::string_view data) {
  const auto info = images::probe(data);
  if (!info) fail("指针图像无效");
  // Refused before anything is allocated: no cursor image comes near it.
  if (std::uint64_t{info->width} * info->height > kMaxPixels) fail("指针图像过大");
  try {
    return images::decode(data, {.minSide = 1, .maxWidth = 1u << 24, .maxHeight = 1u << 24, .maxPixels = kMaxPixels});
  } catch (const std::exception&) {
    fail("指针图像无效");
  }
}

std::string png(const Image& image) {
  if (image.empty() || image.pixels.size() != image.rowBytes() * image.height) fail("无法编码指针");
  const std::vector<std::uint8_t> straight = images::unpremultiplied(image);
  std::string out;
  out.reserve(straight.size() / 4 + 1024);
  if (!writePng(image, straight.data(), &out)) fail("无法编码指针");
  return out;
}

std::vector<std::uint8_t> pixels(const Image& image) {
  if (image.width == 0 || image.height == 0 || std::uint64_t{image.width} * image.height > kMaxPixels)
    fail("指针图像过大");
  if (image.pixels.size() != image.rowBytes() * image.height) fail("无法读取指针像素");
  return image.pixels;
}

}  // namespace nivola::pointer_host
