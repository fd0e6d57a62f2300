// The renderer lease that lets the desktop application draw the status bar, and the status
// position file: both read as files another process may have planted, so every defect counts as
// "no file".
#include <cmath>

#include "base/json.h"
#include "platform/files.h"
#include "scene_files/scene_metadata.h"
#include "status_bar/status_bar.h"

namespace orvane {
namespace {

namespace files = platform::files;
namespace json = nivola::json;

using json::isTrue;
using json::member;

// A lease time counts while it is not ahead of now by more than 250 ms and younger than `maxAge`.
bool fresh(double time, double nowMs, double maxAge) {
  return std::isfinite(time) && time <= nowMs + 250 && nowMs - time < maxAge;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool QKIsUUIDString(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> QKStatusOverlayOwner(const nlohmann::json* lease, const nlohmann::json& metadata,
                                                double nowMs) {
  const scene::SceneMetadata scene = scene::readSceneMetadata(metadata);
  if (!lease || !lease->is_object() || !scene.desktopAllowed || !isTrue(*lease, "visible")) return std::nullopt;
  const auto version = json::numberMember(*lease, "version");
  const auto time = json::numberMember(*lease, "time");
  if (!version || !time || *version != 2) return std::nullopt;
  // Compared as the unsigned number the metadata holds; no process has 0.
  const auto pid = json::positiveMember(*lease, "processIdentifier");
  if (!pid || pid != scene.processIdentifier) return std::nullopt;
  if (!fresh(*time, nowMs, 3000)) return std::nullopt;
  const auto* owner = member(*lease, "owner");
  if (!owner || !owner->is_string()) return std::nullopt;
  const auto& text = owner->get_ref<const std::string&>();
  if (!QKIsUUIDString(text)) return std::nullopt;
  return text;
}

bool QKStatusVersion1LeaseHolds(const nlohmann::json* lease, const nlohmann::json& metadata, double nowMs) {
  if (!lease || !lease->is_object() || !isTrue(*lease, "visible")) return false;
  const auto version = json::numberMember(*lease, "version");
  const auto time = json::numberMember(*lease, "time");
  if (!version || !time || *version != 1) return false;
  const auto context = scene::namedContext(*lease);
  if (!context || context != scene::readSceneMetadata(metadata).context) return false;
  return fresh(*time, nowMs, 1000);
}

namespace {

files::BoundedRead readLease(const std::string& path) {
  files::BoundedReadOptions options;
  options.cap = kRendererLeaseCap;
  options.noFollow = true;
  options.owner = files::OwnerCheck::realUser;
  return files::readBounded(path, options);
}

std::optional<nlohmann::json> parseLease(const files::BoundedRead& read) {
  if (!read || read.data.empty()) return std::nullopt;
  return json::parseObject(read.data);
}

}  // namespace

std::optional<nlohmann::json> QKReadRendererLease(const std::string& directory) {
  return parseLease(readLease(files::joinPath(directory, kRendererLeaseFile)));
}

QKRendererLeaseFile::QKRendererLeaseFile(std::string directory)
    : path_(files::joinPath(directory, kRendererLeaseFile)) {}

const nlohmann::json* QKRendererLeaseFile::read() {
  // Nothing seen by the folder's watch since the last look: the item is as it was then.
  if (!watch_.mayHaveChanged(path_)) return lease_ ? &*lease_ : nullptr;
  const std::int64_t readAt = QKStampClock();
  const std::optional<QKFileStamp> stamp = QKLinkStampOf(path_);
  if (!stamp) {
    stamp_.reset();
    lease_.reset();
    return nullptr;
  }
  if (stamp != stamp_) {
    stamp_.reset();
    const auto read = readLease(path_);
    lease_ = parseLease(read);
    // A failed read (out of descriptors, say) or an item gone since its stamp was taken is tried
    // again on the next tick; so is a file whose times fall in the clock tick of the read.
    const bool settled = read.status != files::ReadStatus::failed && read.status != files::ReadStatus::missing;
    if (!settled) watch_.forget();
    if (settled && QKStampTrusted(*stamp, readAt)) stamp_ = stamp;
  }
  return lease_ ? &*lease_ : nullptr;
}

std::optional<appkit::Point> QKParseStatusPosition(std::string_view text) {
  if (text.empty() || text.size() > kStatusPositionCap) return std::nullopt;
  const auto object = json::parseObject(text);
  if (!object) return std::nullopt;
  const auto x = json::numberMember(*object, "x");
  const auto y = json::numberMember(*object, "y");
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return appkit::Point{*x, *y};
}

std::optional<appkit::Point> QKReadStatusPosition(const std::string& directory) {
  files::BoundedReadOptions options;
  options.cap = kStatusPositionCap;
  options.noFollow = true;
  const auto read = files::readBounded(files::joinPath(directory, kStatusPositionFile), options);
  if (!read) return std::nullopt;
  return QKParseStatusPosition(read.data);
}

}  // namespace orvane
