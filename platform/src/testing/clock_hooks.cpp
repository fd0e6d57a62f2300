#include <mutex>

#include "clock_detail.h"
#include "platform/testing.h"

namespace platform::testing {

void setUptime(double seconds) {
  auto& p = detail::pinnedClocks();
  std::lock_guard lock(p.mutex);
  p.uptime = seconds;
}

void setWallClockMillis(std::int64_t millis) {
  auto& p = detail::pinnedClocks();
  std::lock_guard lock(p.mutex);
  p.wall = millis;
  p.wallPinned = true;
}

void advanceClock(double seconds) { detail::advancePinnedClocks(seconds); }

void resetClock() {
  auto& p = detail::pinnedClocks();
  std::lock_guard lock(p.mutex);
  p.uptime.reset();
  p.wall.reset();
  p.wallPinned = false;
}

bool uptimePinned() { return detail::uptimePinned(); }

}  // namespace platform::testing
