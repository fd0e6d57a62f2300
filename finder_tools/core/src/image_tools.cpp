// ToolCore: decoding, resizing and encoding pictures, image conversions, icon sets and QR codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <platform/files.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "finder_tools/tool_core.h"

namespace finder_tools {

namespace {

namespace files = platform::files;
namespace images = platform::images;
using Path = std::filesystem::path;
using Bitmap = images::Bitmap;

constexpr double kQuality = 0.92;
// Pixels a QR module, and the light modules around the code (the four the QR standard asks for,
// so any reader finds it on any background).
constexpr int kQrModulePixels = 10;
constexpr int kQrQuietModules = 4;
constexpr std::size_t kQrMaxBytes = 2000;

const images::Limits kLimits{.minSide = 1, .maxWidth = 20000, .maxHeight = 20000, .maxPixels = 100'000'000};

std::string lastComponent(const Path& path) {
  std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

std::string stemOf(const Path& path) {
  const std::string name = lastComponent(path);
  const std::string extension = files::pathExtension(name);
  return extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
}

// A picture file read through one descriptor, its start first: the header is probed before
// anything in proportion to the picture is read. Read rather than mapped, so that a file another
// program shortens meanwhile gives short data (a decoding error), never a fault that ends the
// process.
class PictureFile {
 public:
  explicit PictureFile(nivola::UniqueFd fd) : fd_(std::move(fd)) {
    struct stat status {};
    if (!fd_ || ::fstat(fd_.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
      fd_.reset();
      return;
    }
    size_ = static_cast<std::size_t>(status.st_size);
    mode_ = status.st_mode & 07777;
  }
  bool valid() const { return static_cast<bool>(fd_); }
  mode_t mode() const { return mode_; }
  int fd() const { return fd_.get(); }
  // Reads on to `total` bytes (at most the size the file had when opened); false on a read error.
  bool readTo(std::size_t total) {
    total = std::min(total, size_);
    while (data_.size() < total) {
      const std::size_t had = data_.size();
      data_.resize(total);
      const ssize_t n = ::pread(fd_.get(), data_.data() + had, total - had, static_cast<off_t>(had));
      if (n < 0 && errno == EINTR) {
        data_.resize(had);
        continue;
      }
      data_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) return false;
      if (n == 0) break;  // shortened since it was opened
    }
    return true;
  }
  bool whole() const { return data_.size() >= size_; }
  std::string_view bytes() const { return data_; }

 private:
  nivola::UniqueFd fd_;
  std::size_t size_ = 0;
  mode_t mode_ = 0;
  std::string data_;
};

// The item held through its folder and opened there; a link as the item is followed only where
// nobody but root or the caller could have put it. Nothing when either fails.
std::optional<files::HeldItem> holdPicture(const Path& path) {
  try {
    return files::holdItem(path.string());
  } catch (const files::FileError&) {
    return std::nullopt;
  }
}

PictureFile openPicture(const files::HeldItem& item) {
  try {
    return PictureFile(files::openForReading(item));
  } catch (const files::FileError&) {
    return PictureFile(nivola::UniqueFd());
  }
}

// The mode of a file made from a source of this mode: no read permission for group or others
// that the source lacks (and never any write permission for them).
mode_t madeFrom(mode_t source) { return 0600 | (source & 0044); }

// The same for a folder: searchable by those who may read it.
mode_t folderMadeFrom(mode_t source) {
  const mode_t mode = madeFrom(source);
  return mode | ((mode & 0444) >> 2);
}

// Where a header is looked for: the start of the file, then (metadata before a JPEG's frame
// header) a larger start.
constexpr std::size_t kHeaderBytes[] = {256 << 10, 16 << 20};

// One output pixel's share of the source along one axis: the first source index and its weights.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Resampling weights for `count` output pixels showing `sourceSize` source pixels scaled by
// `scale` from `offset`. Shrinking averages the whole footprint of each output pixel (an area
// filter, so fine detail cannot alias); enlarging interpolates linearly. Output pixels that the
// picture covers only in part get weights summing to that part, which makes the edge smooth.
std::vector<Taps> resampling(std::uint32_t count, std::uint32_t sourceSize, double scale, double offset) {
  std::vector<Taps> taps(count);
  const double drawnEnd = offset + sourceSize * scale;
  for (std::uint32_t x = 0; x < count; ++x) {
    const double coverage = std::clamp(std::min<double>(x + 1, drawnEnd) - std::max<double>(x, offset), 0.0, 1.0);
    if (coverage <= 0) continue;
    Taps& tap = taps[x];
    if (scale < 1) {
      const double from = (std::max<double>(x, offset) - offset) / scale;
      const double to = (std::min<double>(x + 1, drawnEnd) - offset) / scale;
      const auto first = static_cast<std::uint32_t>(std::floor(from));
      const auto last = std::min<std::uint32_t>(sourceSize - 1, static_cast<std::uint32_t>(std::ceil(to)) - 1);
      tap.first = first;
      for (std::uint32_t i = first; i <= last; ++i) {
        const double overlap = std::min<double>(i + 1, to) - std::max<double>(i, from);
        tap.weights.push_back(static_cast<float>(std::max(0.0, overlap) * scale));
      }
    } else {
      const double centre = (x + 0.5 - offset) / scale - 0.5;
      const double clamped = std::clamp(centre, 0.0, static_cast<double>(sourceSize - 1));
      const auto left = static_cast<std::uint32_t>(std::floor(clamped));
      const double fraction = clamped - left;
      tap.first = left;
      tap.weights.push_back(static_cast<float>((1 - fraction) * coverage));
      if (left + 1 < sourceSize)
        tap.weights.push_back(static_cast<float>(fraction * coverage));
      else
        tap.weights.back() = static_cast<float>(coverage);
    }
  }
  return taps;
}

// Premultiplied colour over white is the colour plus the uncovered part: c + (255 - alpha).
void overWhite(Bitmap& bitmap) {
  std::uint8_t* p = bitmap.pixels.data();
  const std::size_t count = bitmap.pixels.size();
  for (std::size_t i = 0; i < count; i += 4) {
    const std::uint8_t cover = static_cast<std::uint8_t>(255 - p[i + 3]);
    p[i] = static_cast<std::uint8_t>(std::min(255, p[i] + cover));
    p[i + 1] = static_cast<std::uint8_t>(std::min(255, p[i + 1] + cover));
    p[i + 2] = static_cast<std::uint8_t>(std::min(255, p[i + 2] + cover));
    p[i + 3] = 255;
  }
}

bool isOpaque(const Bitmap& bitmap) {
  bool opaque = true;
  for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4) opaque &= bitmap.pixels[i] == 255;
  return opaque;
}

// 20 → "20.0", 83.5 → "83.5": a decimal number that always has a fractional part.
std::string withFraction(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value == std::floor(value) ? "%.1f" : "%g", value);
  return text;
}

std::string shortest(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

struct IosRow {
  const char* idiom;
  std::vector<double> sizes;
  std::vector<int> scales;
};

const std::vector<IosRow>& iosRows() {
  static const std::vector<IosRow> rows = {
      {"iphone", {20, 29, 40, 60}, {2, 3}},
      {"ipad", {20, 29, 40, 76}, {1, 2}},
      {"ipad", {83.5}, {2}},
      {"ios-marketing", {1024}, {1}},
  };
  return rows;
}

constexpr int kMacSizes[] = {16, 32, 128, 256, 512};

}  // namespace

namespace {

// ToolCore::image of a picture file opened.
Bitmap decodePicture(PictureFile& picture) {
  if (!picture.valid()) throw ToolFailure("无法读取图片");
  std::optional<images::ImageInfo> info;
  for (const std::size_t start : kHeaderBytes) {
    if (!picture.readTo(start)) throw ToolFailure("无法读取图片");
    info = images::probe(picture.bytes());
    if (info || picture.whole()) break;
  }
  if (!info) throw ToolFailure("无法读取图片");
  if (!images::withinLimits(info->width, info->height, kLimits)) throw ToolFailure("图片尺寸过大或无效");
  if (!picture.readTo(SIZE_MAX)) throw ToolFailure("无法读取图片");
  try {
    return images::decode(picture.bytes(), kLimits);
  } catch (const images::ImageError& error) {
    if (error.kind() == images::ImageError::Kind::badSize) throw ToolFailure("图片尺寸过大或无效");
    throw ToolFailure("无法解码图片");
  } catch (const std::bad_alloc&) {
    throw ToolFailure("无法解码图片");
  }
}

}  // namespace

Bitmap ToolCore::image(const Path& file) const {
  const std::optional<files::HeldItem> held = holdPicture(file);
  if (!held) throw ToolFailure("无法读取图片");
  PictureFile picture = openPicture(*held);
  return decodePicture(picture);
}

Bitmap ToolCore::opaque(const Bitmap& image) const {
  if (image.empty()) throw ToolFailure("无法创建图片");
  Bitmap out = image;
  overWhite(out);
  return out;
}

Bitmap ToolCore::square(const Bitmap& image, std::uint32_t size) const {
  if (image.empty() || size == 0 ||
      !images::withinLimits(size, size,
                            {.maxWidth = 1u << 16, .maxHeight = 1u << 16, .maxPixels = images::kMaxBitmapPixels})) {
    throw ToolFailure("无法创建图片");
  }
  Bitmap out = Bitmap::blank(size, size);
  const double scale = std::min(static_cast<double>(size) / image.width, static_cast<double>(size) / image.height);
  const std::vector<Taps> columns = resampling(size, image.width, scale, (size - image.width * scale) / 2);
  const std::vector<Taps> rows = resampling(size, image.height, scale, (size - image.height * scale) / 2);

  // Each source row is resampled across once, into a small ring of float rows of the output's
  // width; each output row is then summed from the rows it covers. The pixels are premultiplied,
  // so averaging never lets a transparent pixel's colour bleed into its neighbours.
  std::size_t ringRows = 1;
  for (const Taps& tap : rows) ringRows = std::max(ringRows, tap.weights.size() + 1);
  const std::size_t rowFloats = std::size_t{size} * 4;
  std::vector<float> ring(ringRows * rowFloats);
  std::vector<std::int64_t> ringSource(ringRows, -1);
  const auto across = [&](std::uint32_t y) -> const float* {
    const std::size_t slot = y % ringRows;
    float* target = ring.data() + slot * rowFloats;
    if (ringSource[slot] == y) return target;
    ringSource[slot] = y;
    const std::uint8_t* source = image.pixel(0, y);
    for (std::uint32_t x = 0; x < size; ++x) {
      const Taps& tap = columns[x];
      float r = 0, g = 0, b = 0, a = 0;
      const std::uint8_t* pixel = source + std::size_t{tap.first} * 4;
      for (float weight : tap.weights) {
        r += weight * pixel[0];
        g += weight * pixel[1];
        b += weight * pixel[2];
        a += weight * pixel[3];
        pixel += 4;
      }
      target[x * 4] = r;
      target[x * 4 + 1] = g;
      target[x * 4 + 2] = b;
      target[x * 4 + 3] = a;
    }
    return target;
  };
  std::vector<float> line(rowFloats);
  for (std::uint32_t y = 0; y < size; ++y) {
    const Taps& tap = rows[y];
    if (tap.weights.empty()) continue;
    std::fill(line.begin(), line.end(), 0.0f);
    for (std::size_t k = 0; k < tap.weights.size(); ++k) {
      const float weight = tap.weights[k];
      const float* source = across(tap.first + static_cast<std::uint32_t>(k));
      for (std::size_t i = 0; i < rowFloats; ++i) line[i] += weight * source[i];
    }
    std::uint8_t* target = out.pixel(0, y);
    for (std::uint32_t x = 0; x < size; ++x) {
      const float alpha = std::clamp(line[x * 4 + 3], 0.0f, 255.0f);
      for (int c = 0; c < 4; ++c) {
        // A colour never exceeds its alpha in premultiplied pixels.
        const float value = std::clamp(line[x * 4 + c], 0.0f, alpha);
        target[x * 4 + c] = static_cast<std::uint8_t>(value + 0.5f);
      }
    }
  }
  return out;
}

void ToolCore::encode(const Bitmap& image, const Path& destination, std::string_view type, mode_t mode) const {
  if (!images::canWrite(type)) {
    throw ToolFailure("此系统不支持编码此图片格式；原图保持不变");
  }
  // Nothing carries the name until the whole picture is written: a failure, or a kill, leaves
  // no partial file, and an item another program puts there meanwhile is never touched.
  std::optional<files::NewFile> file;
  try {
    if (files::itemExists(destination.string(), false)) throw files::FileError(EEXIST, "create", destination.string());
    file.emplace(destination.string(), mode);
  } catch (const files::FileError&) {
    throw ToolFailure("无法创建转换文件");
  }
  try {
    // JPEG has no alpha: a picture with any transparency is drawn over white first.
    // (No conditional expression here: it would copy the picture.)
    std::optional<Bitmap> flattened;
    if (type == images::kJpegType && !isOpaque(image)) flattened = opaque(image);
    file->write(images::encode(flattened ? *flattened : image, type, {.quality = kQuality}));
  } catch (const std::exception&) {
    throw ToolFailure("图片转换失败");
  }
  try {
    file->publish();
  } catch (const files::FileError&) {
    throw ToolFailure("无法创建转换文件");
  }
}

std::vector<Path> ToolCore::convert(const std::vector<Path>& items, std::string_view format) const {
  const std::string extension = format == "jpeg" ? "jpg" : std::string(format);
  std::vector<Path> results;
  for (const Path& item : items) {
    // Read and written in the folder it is held in, whatever its path leads to meanwhile.
    const std::optional<files::HeldItem> held = holdPicture(item);
    if (!held) throw ToolFailure("无法读取图片");
    PictureFile picture = openPicture(*held);
    const std::string name = stemOf(item) + "." + extension;
    if (format == "webp" && webpEncoder) {
      if (!picture.valid()) throw ToolFailure("无法读取图片");
      // The encoder gets a private copy of what was opened and writes into a private folder;
      // the result goes into the held folder.
      const files::PrivateFolder work;
      const Path copy(work.item(lastComponent(item)));
      const Path made(work.item(".converted." + extension));
      {
        files::NewFile file(copy.string(), 0600);
        std::string block(1 << 20, '\0');
        for (off_t at = 0;;) {
          const ssize_t n = ::pread(picture.fd(), block.data(), block.size(), at);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw ToolFailure("无法读取图片");
          if (n == 0) break;
          file.write(std::string_view(block.data(), static_cast<std::size_t>(n)));
          at += n;
        }
        file.publish();
      }
      webpEncoder(copy, made);
      files::setPermissions(made.string(), madeFrom(picture.mode()));
      results.push_back(putInPlace(made, *held, name));
      continue;
    }
    const Bitmap bitmap = decodePicture(picture);
    const std::string type = format == "webp" ? std::string(images::kWebPType) : "public." + std::string(format);
    const Path target = unique(held->heldFolderPath(), name);
    encode(bitmap, target, type, madeFrom(picture.mode()));
    results.push_back(Path(held->folderPath()) / target.filename());
  }
  return results;
}

Path ToolCore::iconset(const Path& source, bool ios, bool icns) const {
  const std::optional<files::HeldItem> held = holdPicture(source);
  if (!held) throw ToolFailure("无法读取图片");
  PictureFile file = openPicture(*held);
  const Bitmap picture = decodePicture(file);
  const mode_t mode = madeFrom(file.mode());
  const std::string stem = stemOf(source);
  // The set is built where nobody else writes and put beside the source whole; the one an icon
  // file is made from goes with the private folder.
  const files::PrivateFolder work;
  const std::string setName = stem + (ios ? ".appiconset" : ".iconset");
  const Path out(work.item(setName));
  if (::mkdir(out.c_str(), 0700) != 0) throw files::FileError(errno, "create folder", out.string());

  if (ios) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const IosRow& row : iosRows()) {
      for (double size : row.sizes) {
        for (int scale : row.scales) {
          const auto pixels = static_cast<std::uint32_t>(size * scale);
          const std::string name =
              std::string(row.idiom) + "-" + withFraction(size) + "-" + std::to_string(scale) + ".png";
          encode(opaque(square(picture, pixels)), out / name, images::kPngType, mode);
          entries.push_back({{"idiom", row.idiom},
                             {"size", shortest(size) + "x" + shortest(size)},
                             {"scale", std::to_string(scale) + "x"},
                             {"filename", name}});
        }
      }
    }
    const nlohmann::ordered_json contents = {{"images", entries}, {"info", {{"version", 1}, {"author", "Nivola"}}}};
    files::NewFile file((out / "Contents.json").string(), mode);
    file.write(contents.dump(2));
    file.publish();
  } else {
    for (int size : kMacSizes) {
      for (int scale : {1, 2}) {
        const std::string name =
            "icon_" + std::to_string(size) + "x" + std::to_string(size) + (scale == 2 ? "@2x" : "") + ".png";
        encode(square(picture, static_cast<std::uint32_t>(size * scale)), out / name, images::kPngType, mode);
      }
    }
  }
  if (!icns) {
    files::setPermissions(out.string(), folderMadeFrom(file.mode()));
    return putInPlace(out, *held, setName);
  }
  const Path made(work.item(stem + ".icns"));
  process("/usr/bin/iconutil", {"-c", "icns", out.string(), "-o", made.string()}, std::nullopt);
  files::setPermissions(made.string(), mode);
  return putInPlace(made, *held, stem + ".icns");
}

namespace {

// The text's bytes in one 8-bit segment at level M, in the smallest version that holds them.
// Readers take 8-bit data as ISO 8859-1 unless told otherwise, so text beyond ASCII is marked as
// UTF-8 (ECI 26) first.
QRcode* qrCode(std::string_view text) {
  constexpr unsigned int kUtf8Eci = 26;
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_M), &QRinput_free);
  if (!input) return nullptr;
  if (!ascii && QRinput_appendECIheader(input.get(), kUtf8Eci) != 0) return nullptr;
  if (QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0)
    return nullptr;
  return QRcode_encodeInput(input.get());
}

}  // namespace

Path ToolCore::qr(std::string_view text, const Path& folder) const {
  if (text.empty() || text.size() > kQrMaxBytes) throw ToolFailure("二维码内容为空或过长");
  QRcode* code = qrCode(text);
  if (!code) throw ToolFailure("二维码生成失败");
  const auto modules = static_cast<std::uint32_t>(code->width);
  const std::uint32_t side = (modules + 2 * kQrQuietModules) * kQrModulePixels;
  Bitmap bitmap;
  try {
    bitmap = Bitmap::blank(side, side);
  } catch (const std::exception&) {
    QRcode_free(code);
    throw ToolFailure("二维码生成失败");
  }
  std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), std::uint8_t{255});
  for (std::uint32_t my = 0; my < modules; ++my) {
    for (std::uint32_t mx = 0; mx < modules; ++mx) {
      if (!(code->data[my * modules + mx] & 1)) continue;
      for (int dy = 0; dy < kQrModulePixels; ++dy) {
        std::uint8_t* row =
            bitmap.pixel((mx + kQrQuietModules) * kQrModulePixels, (my + kQrQuietModules) * kQrModulePixels + dy);
        for (int dx = 0; dx < kQrModulePixels; ++dx) {
          row[dx * 4] = row[dx * 4 + 1] = row[dx * 4 + 2] = 0;
        }
      }
    }
  }
  QRcode_free(code);
  // Written in the folder as it is held once: no link others could have put on its path is followed.
  const files::HeldItem into = files::holdItem(unique(folder, "二维码.png").string());
  const Path target = unique(into.heldFolderPath(), "二维码.png");
  encode(bitmap, target, images::kPngType);
  return Path(into.folderPath()) / target.filename();
}

}  // namespace finder_tools
