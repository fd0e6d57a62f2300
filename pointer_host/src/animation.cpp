#include "pointer_host/animation.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "base/codec.h"
#include "pointer_host/failure.h"

namespace nivola::pointer {
namespace {

using nlohmann::json;

// Base64 text longer than this decodes to more than kMaxFrameBytes.
constexpr std::size_t kMaxFrameText = (kMaxFrameBytes + 2) / 3 * 4;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct ContextDeleter {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// The width and height a PNG's header declares, read before anything is decoded so that an
// oversized image is refused without allocating it. Nothing when the data is no PNG.
bool probePng(std::string_view data, std::uint32_t& width, std::uint32_t& height) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() < 33 || std::memcmp(data.data(), kSignature, 8) != 0 || data.compare(12, 4, "IHDR") != 0)
    return false;
  auto word = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  };
  width = word(16);
  height = word(20);
  return width > 0 && height > 0 && width <= 0x7fffffff && height <= 0x7fffffff;
}

struct Reader {
  std::string_view data;
  std::size_t at = 0;
};

cairo_status_t readChunk(void* closure, unsigned char* out, unsigned int length) {
  auto* reader = static_cast<Reader*>(closure);
  if (reader->data.size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, reader->data.data() + reader->at, length);
  reader->at += length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t writeChunk(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Cairo keeps premultiplied ARGB in native 32-bit words; the images here are R, G, B, A bytes.
Image fromSurface(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  Image out;
  out.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
  out.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
  const bool opaque = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24;
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  std::uint8_t* p = out.rgba.data();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (std::uint32_t x = 0; x < out.width; ++x, p += 4) {
      const std::uint32_t v = row[x];
      p[0] = static_cast<std::uint8_t>(v >> 16);
      p[1] = static_cast<std::uint8_t>(v >> 8);
      p[2] = static_cast<std::uint8_t>(v);
      p[3] = opaque ? 0xff : static_cast<std::uint8_t>(v >> 24);
    }
  }
  return out;
}

Surface toSurface(const Image& image) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(image.width), int(image.height)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  const int stride = cairo_image_surface_get_stride(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const std::uint8_t* p = image.rgba.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4)
      row[x] = std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

std::string encodeSurface(cairo_surface_t* surface) {
  std::string out;
  if (cairo_surface_write_to_png_stream(surface, writeChunk, &out) != CAIRO_STATUS_SUCCESS || out.empty())
    fail("无法编码指针");
  return out;
}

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
  if (!probePng(source.data, source.width, source.height)) fail("指针图像无效");
  if (source.width > kMaxFrameSide || source.height > kMaxFrameSide) fail("指针帧尺寸无效");
  // The whole image must decode, shown or not.
  Image decoded = image(source.data);
  if (decoded.width != source.width || decoded.height != source.height) fail("指针图像无效");
  if (decoded.rgba.size() <= budget) {
    budget -= decoded.rgba.size();
    source.decoded = std::move(decoded);
    source.data.clear();
  }
  return source;
}

std::optional<double> number(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A hotspot coordinate as the frame gives it: a missing one is 0, one of another type is
// invalid (not a number).
double coordinate(const json& frame, const char* key) {
  if (!frame.is_object() || !frame.contains(key)) return 0;
  return number(frame, key).value_or(std::numeric_limits<double>::quiet_NaN());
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

std::string renderStrip(const std::vector<StripSample>& samples, unsigned size, unsigned scale) {
  return png(renderStripImage(samples, size, scale));
}

Image renderStripImage(const std::vector<StripSample>& samples, unsigned size, unsigned scale) {
  const int cell = int(size * scale);
  Surface strip(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cell, cell * int(samples.size())));
  if (samples.empty() || cairo_surface_status(strip.get()) != CAIRO_STATUS_SUCCESS) fail("指针条带分配失败");
  Context context(cairo_create(strip.get()));
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) fail("指针条带分配失败");
  cairo_scale(context.get(), scale, scale);
  std::map<const Image*, Surface> sources;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const StripSample& s = samples[k];
    auto found = sources.find(s.image);
    if (found == sources.end()) {
      Surface source = toSurface(*s.image);
      if (!source) fail("指针条带分配失败");
      found = sources.emplace(s.image, std::move(source)).first;
    }
    const double top = double(k) * size;
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(found->second.get());
    cairo_matrix_t matrix;
    // User space (points inside the cell) to the image's pixels.
    cairo_matrix_init_scale(&matrix, s.image->width / s.w, s.image->height / s.h);
    cairo_matrix_translate(&matrix, 0, -top);
    cairo_pattern_set_matrix(pattern, &matrix);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(context.get(), pattern);
    cairo_rectangle(context.get(), 0, top, s.w, s.h);
    cairo_fill(context.get());
    cairo_pattern_destroy(pattern);
  }
  return fromSurface(strip.get());
}

Image image(std::string_view data) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Cairo draws at most 32767 pixels a side.
  if (!probePng(data, width, height) || width > 32767 || height > 32767) fail("指针图像无效");
  // Refused before anything is allocated: no cursor image comes near it.
  if (std::uint64_t{width} * height > kMaxPixels) fail("指针图像过大");
  Reader reader{data};
  Surface surface(cairo_image_surface_create_from_png_stream(readChunk, &reader));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) fail("指针图像无效");
  const cairo_format_t format = cairo_image_surface_get_format(surface.get());
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) fail("指针图像无效");
  return fromSurface(surface.get());
}

std::string png(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
    fail("无法编码指针");
  Surface surface = toSurface(image);
  if (!surface) fail("无法编码指针");
  return encodeSurface(surface.get());
}

std::vector<std::uint8_t> pixels(const Image& image) {
  if (image.width == 0 || image.height == 0 || std::uint64_t{image.width} * image.height > kMaxPixels)
    fail("指针图像过大");
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) fail("无法读取指针像素");
  return image.rgba;
}

}  // namespace nivola::pointer
