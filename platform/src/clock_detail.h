#pragma once
// The pinned clock as the library sees it. The run loop moves a pinned clock from deadline to
// deadline; the platform::testing clock hooks pin and move it. Both go through these.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace platform::detail {

struct PinnedClocks {
  std::mutex mutex;
  std::optional<double> uptime;
  std::optional<std::int64_t> wall;
  // Mirrors wall.has_value(): lets the per-event reading skip the lock.
  std::atomic<bool> wallPinned{false};
};

PinnedClocks& pinnedClocks();

bool uptimePinned();
// Moves every pinned clock forward (uptime by seconds, wall clock by seconds * 1000).
void advancePinnedClocks(double seconds);

}  // namespace platform::detail
