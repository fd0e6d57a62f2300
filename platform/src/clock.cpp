#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "clock_detail.h"

namespace platform::detail {

PinnedClocks& pinnedClocks() {
  static PinnedClocks p;
  return p;
}

}  // namespace platform::detail

namespace platform::clock {

double uptimeSeconds() {
  {
    auto& p = detail::pinnedClocks();
    std::lock_guard lock(p.mutex);
    if (p.uptime) return *p.uptime;
  }
  return realUptimeSeconds();
}

double realUptimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::int64_t wallClockMillis() {
  {
    auto& p = detail::pinnedClocks();
    std::lock_guard lock(p.mutex);
    if (p.wall) return *p.wall;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double wallClockMillisPrecise() {
  if (detail::pinnedClocks().wallPinned.load(std::memory_order_acquire)) {
    auto& p = detail::pinnedClocks();
    std::lock_guard lock(p.mutex);
    if (p.wall) return static_cast<double>(*p.wall);
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace platform::clock

namespace platform::detail {

bool uptimePinned() {
  auto& p = pinnedClocks();
  std::lock_guard lock(p.mutex);
  return p.uptime.has_value();
}

void advancePinnedClocks(double seconds) {
  auto& p = pinnedClocks();
  std::lock_guard lock(p.mutex);
  if (p.uptime) *p.uptime += seconds;
  if (p.wall) *p.wall += static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

}  // namespace platform::detail
