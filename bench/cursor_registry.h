#pragma once
// The registered cursors as the pointer benchmark and crash trial compare them: every field of
// every cursor, in registration order.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cursors.h"

namespace nivola::bench {

using Registry = std::vector<std::pair<std::string, platform::cursors::Cursor>>;

// The first field in which two registries differ, or nothing when they are alike.
inline std::optional<std::string> difference(const Registry& now, const Registry& seed) {
  if (now.size() != seed.size())
    return std::to_string(now.size()) + " cursors registered, not " + std::to_string(seed.size());
  for (std::size_t i = 0; i < now.size(); ++i) {
    const auto& [name, a] = now[i];
    const auto& b = seed[i].second;
    if (name != seed[i].first) return "name " + name + " instead of " + seed[i].first;
    const std::pair<const char*, bool> fields[] = {{"width", a.width == b.width},
                                                   {"height", a.height == b.height},
                                                   {"hotspot x", a.hotspotX == b.hotspotX},
                                                   {"hotspot y", a.hotspotY == b.hotspotY},
                                                   {"frame count", a.frameCount == b.frameCount},
                                                   {"frame duration", a.frameDuration == b.frameDuration},
                                                   {"images", a.images == b.images}};
    for (const auto& [field, equal] : fields)
      if (!equal) return name + ": " + field;
  }
  return std::nullopt;
}

}  // namespace nivola::bench
