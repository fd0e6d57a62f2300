#pragma once
// Skins: artwork for the candidate window's background, built in or a content-addressed package
// in the shared folder chosen by "skin-selection.json".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/images.h"

namespace orvane {

struct QKSkin {
  platform::images::Bitmap image;
  // The same artwork with every colour channel scaled to 28 % (dark appearance).
  platform::images::Bitmap darkImage;
  // Insets top, right, bottom, left, as given.
  nlohmann::json slice;
  bool decoratedHeader = false;
};

inline constexpr std::size_t kSkinFrameCap = 4194304;
inline constexpr std::size_t kSkinManifestCap = 8192;

// Validates and decodes the artwork; nothing when any check fails.
std::optional<QKSkin> QKDecodeCandidateFrame(std::string_view bytes, const nlohmann::json& slices, bool decorated);

// What a package manifest says: its slices (built-in designs migrated) and whether the header is
// decorated. Nothing for a manifest that is not one.
struct QKSkinManifest {
  nlohmann::json slices;
  bool decoratedHeader = false;
};
std::optional<QKSkinManifest> QKReadSkinManifest(std::string_view bytes);

// The selected skin, or null: "classic", a broken selection or a package that fails any check
// all mean the plain window. sharedFolder holds the preferences file; resourceFolder is the
// bundle's resources (for the built-in "birds"). Decodes are cached by path, dates and sizes.
std::shared_ptr<const QKSkin> QKReadSkin(const std::string& sharedFolder, const std::string& resourceFolder);

// Forgets the cached skins (tests).
void QKResetSkinCaches();

}  // namespace orvane
