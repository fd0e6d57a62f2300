#pragma once
// The pinned clock as the library sees it. The run loop moves a pinned clock from deadline to
// deadline; the platform::testing clock hooks pin and move it. Both go through these.
namespace platform::detail {

bool uptimePinned();
// Moves every pinned clock forward (uptime by seconds, wall clock by seconds * 1000).
void advancePinnedClocks(double seconds);

}  // namespace platform::detail
