#include "candidate_window/candidate_skin.h"

#include <cmath>
#include <cstdio>

#include "base/json.h"
#include "file_stamp/file_stamp.h"
#include "file_stamp/file_watch.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace orvane {

using nlohmann::json;
namespace images = platform::images;
namespace files = platform::files;

namespace {

struct Caches {
  // The selection file as last read, known by its stamp while that is trusted.
  std::string selectionPath;
  std::optional<QKFileStamp> selectionStamp;
  json selection;
  // What the last look at selectionPath found holds (null selection: no file there).
  bool selectionSeen = false;
  std::string birdKey;
  std::shared_ptr<const QKSkin> birdSkin;
  std::string cacheKey;
  std::shared_ptr<const QKSkin> cache;
};

// Main thread only, as the window that reads them.
Caches& caches() {
  static Caches c;
  return c;
}

// Watches the selection's folder; stays when the caches are reset (the look it follows does not).
QKFileWatch& selectionWatch() {
  static QKFileWatch watch;
  return watch;
}

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// An integer 1-512 with no fractional part, or nothing.
std::optional<int> sliceValue(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d > 512) return std::nullopt;
  return static_cast<int>(d);
}

bool slicesAre(const json& slices, std::initializer_list<int> expected) {
  if (!slices.is_array() || slices.size() != expected.size()) return false;
  std::size_t i = 0;
  for (int want : expected) {
    const auto got = sliceValue(slices[i++]);
    if (!got || *got != want) return false;
  }
  return true;
}

const char* const kBirdsSlices = "[76,110,41,100]";

}  // namespace

std::optional<QKSkin> QKDecodeCandidateFrame(std::string_view bytes, const json& slices, bool decorated) {
  static constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() < 33 || bytes.size() > kSkinFrameCap) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i)
    if (static_cast<unsigned char>(bytes[i]) != kSignature[i]) return std::nullopt;
  if (bytes.substr(12, 4) != "IHDR") return std::nullopt;
  const std::uint32_t width = bigEndian32(bytes, 16);
  const std::uint32_t height = bigEndian32(bytes, 20);
  if (width < 32 || width > 2048 || height < 32 || height > 2048) return std::nullopt;
  if (std::uint64_t{width} * height > 2097152) return std::nullopt;

  if (!slices.is_array() || slices.size() != 4) return std::nullopt;
  int inset[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const auto value = sliceValue(slices[i]);
    if (!value) return std::nullopt;
    inset[i] = *value;
  }
  if (static_cast<std::uint32_t>(inset[1] + inset[3]) >= width) return std::nullopt;
  if (static_cast<std::uint32_t>(inset[0] + inset[2]) >= height) return std::nullopt;

  QKSkin skin;
  try {
    const images::Limits limits{32, 2048, 2048, 2097152};
    skin.image = images::decode(bytes, limits);
  } catch (const images::ImageError&) {
    return std::nullopt;
  }
  // Another image hidden behind the header (an ICO inside, a second IHDR) must not slip through.
  if (skin.image.width != width || skin.image.height != height ||
      skin.image.pixels.size() != std::size_t{width} * height * 4)
    return std::nullopt;
  skin.image.pointWidth = width;
  skin.image.pointHeight = height;
  skin.darkImage = skin.image;
  auto& pixels = skin.darkImage.pixels;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) pixels[i + c] = static_cast<std::uint8_t>(pixels[i + c] * 28 / 100);
  }
  skin.slice = slices;
  skin.decoratedHeader = decorated;
  return skin;
}

std::optional<QKSkinManifest> QKReadSkinManifest(std::string_view bytes) {
  if (bytes.size() > kSkinManifestCap) return std::nullopt;
  const auto parsed = nivola::json::parseObject(bytes);
  if (!parsed) return std::nullopt;
  const json& manifest = *parsed;
  const auto format = manifest.find("format");
  if (format == manifest.end() || *format != "nivola-input-skin") return std::nullopt;
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_number() || version->get<double>() != 1) return std::nullopt;
  const auto candidate = manifest.find("candidate");
  if (candidate == manifest.end() || !candidate->is_object()) return std::nullopt;
  const auto frame = candidate->find("frame");
  if (frame == candidate->end() || *frame != "frame.png") return std::nullopt;
  QKSkinManifest result;
  const auto slice = candidate->find("slice");
  result.slices = slice == candidate->end() ? json() : *slice;

  std::string design;
  if (const auto id = manifest.find("id"); id != manifest.end() && id->is_string()) design = id->get<std::string>();
  // Built-in designs: older slices migrated first, then the decorated header recognised.
  if (design == "orvane-travel") {
    if (slicesAre(result.slices, {45, 40, 30, 40})) result.slices = json::array({68, 104, 60, 90});
    result.decoratedHeader = slicesAre(result.slices, {56, 162, 40, 113});
  } else if (design == "orvane-surprise") {
    if (slicesAre(result.slices, {50, 40, 30, 40}) || slicesAre(result.slices, {52, 76, 50, 76}))
      result.slices = json::array({52, 80, 50, 78});
    result.decoratedHeader = slicesAre(result.slices, {52, 80, 50, 78});
  } else if (design == "orvane-garden") {
    result.decoratedHeader = slicesAre(result.slices, {98, 166, 42, 112});
  } else if (design == "orvane-birds") {
    result.decoratedHeader = slicesAre(result.slices, {76, 110, 41, 100});
  }
  return result;
}

namespace {

std::shared_ptr<const QKSkin> readSkin(const std::string& sharedFolder, const std::string& resourceFolder) {
  // The window is built on every key: the selection is read again only when its stamp changed,
  // and its stamp only when the folder's watch saw something happen to it since the last look.
  // A file that cannot be reached cannot be read either.
  std::string selectionPath = files::joinPath(sharedFolder, "skin-selection.json");
  Caches& c = caches();
  QKFileWatch& watch = selectionWatch();
  if (!c.selectionSeen || c.selectionPath != selectionPath || !watch.unchanged(selectionPath)) {
    c.selectionSeen = false;
    watch.lookingAt(selectionPath);
    const std::int64_t readAt = QKStampClock();
    const auto stamp = QKStampOf(selectionPath);
    if (!stamp) {
      c.selectionStamp.reset();
      c.selection = nullptr;
      c.selectionPath = std::move(selectionPath);
      c.selectionSeen = true;
      return nullptr;
    }
    if (c.selectionPath != selectionPath || c.selectionStamp != stamp) {
      c.selectionStamp.reset();
      const auto selectionRead = files::readBounded(selectionPath, {kSkinManifestCap, false, files::OwnerCheck::any});
      if (!selectionRead) return nullptr;
      c.selection = nivola::json::parse(selectionRead.data).value_or(json());
      c.selectionPath = std::move(selectionPath);
      if (QKStampTrusted(*stamp, readAt)) c.selectionStamp = stamp;
    }
    c.selectionSeen = true;
  }
  const json& selection = c.selection;
  if (!selection.is_object()) return nullptr;
  const auto version = selection.find("version");
  if (version == selection.end() || !version->is_number() || version->get<double>() != 1) return nullptr;
  const auto idValue = selection.find("id");
  if (idValue == selection.end() || !idValue->is_string()) return nullptr;
  const std::string& id = idValue->get_ref<const std::string&>();
  if (id == "classic") return nullptr;
  if (id == "birds") {
    const std::string path = files::joinPath(resourceFolder, "birds-candidate.png");
    if (c.birdSkin && c.birdKey == path) return c.birdSkin;
    const auto read = files::readBounded(path, {kSkinFrameCap, false, files::OwnerCheck::any});
    if (!read) return nullptr;
    auto skin = QKDecodeCandidateFrame(read.data, json::parse(kBirdsSlices), true);
    if (!skin) return nullptr;
    c.birdKey = path;
    c.birdSkin = std::make_shared<const QKSkin>(std::move(*skin));
    return c.birdSkin;
  }
  if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) return nullptr;

  const std::string folder = files::joinPath(files::joinPath(sharedFolder, "skins"), id);
  // A package reached through a link (the folder or any folder above it) is refused. So is every
  // package when the shared folder itself lies behind a link (a home folder reached through one):
  // signed skins are then off and the plain window is drawn.
  if (files::resolvePath(folder) != folder) return nullptr;
  const std::string framePath = files::joinPath(folder, "frame.png");
  const std::string manifestPath = files::joinPath(folder, "manifest.json");
  files::ItemAttributes frameInfo, manifestInfo;
  try {
    frameInfo = files::itemAttributes(framePath, false);
    manifestInfo = files::itemAttributes(manifestPath, false);
  } catch (...) {
    return nullptr;
  }
  if (frameInfo.type != files::ItemType::regular || manifestInfo.type != files::ItemType::regular) return nullptr;
  if (frameInfo.size > kSkinFrameCap || manifestInfo.size > kSkinManifestCap) return nullptr;
  char suffix[128];
  std::snprintf(suffix, sizeof suffix, "-%.6f-%.6f-%llu-%llu", frameInfo.modified, manifestInfo.modified,
                static_cast<unsigned long long>(frameInfo.size), static_cast<unsigned long long>(manifestInfo.size));
  const std::string key = folder + suffix;
  if (c.cache && c.cacheKey == key) return c.cache;

  // No-follow, non-blocking, checked with fstat and capped: a file swapped since the check above
  // cannot hang typing or grow past the limits.
  const auto frame = files::readBounded(framePath, {kSkinFrameCap, true, files::OwnerCheck::any});
  const auto manifestRead = files::readBounded(manifestPath, {kSkinManifestCap, true, files::OwnerCheck::any});
  if (!frame || !manifestRead || frame.data.size() < 33) return nullptr;
  platform::crypto::Digest digest(platform::crypto::Algorithm::sha256);
  digest.update(manifestRead.data);
  digest.update(frame.data);
  if (digest.finishHex() != id) return nullptr;

  const auto manifest = QKReadSkinManifest(manifestRead.data);
  if (!manifest) return nullptr;
  auto skin = QKDecodeCandidateFrame(frame.data, manifest->slices, manifest->decoratedHeader);
  if (!skin) return nullptr;
  c.cacheKey = key;
  c.cache = std::make_shared<const QKSkin>(std::move(*skin));
  return c.cache;
}

}  // namespace

std::shared_ptr<const QKSkin> QKReadSkin(const std::string& sharedFolder, const std::string& resourceFolder) {
  try {
    return readSkin(sharedFolder, resourceFolder);
  } catch (...) {
    return nullptr;
  }
}

void QKResetSkinCaches() { caches() = Caches{}; }

}  // namespace orvane
