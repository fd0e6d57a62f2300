#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "clock_detail.h"
#include "platform/testing.h"

namespace platform::clock {
namespace {

struct Pinned {
  std::mutex mutex;
  std::optional<double> uptime;
  std::optional<std::int64_t> wall;
  // Mirrors wall.has_value(): lets the per-event reading skip the lock.
  std::atomic<bool> wallPinned{false};
};

Pinned& pinned() {
  static Pinned p;
  return p;
}

}  // namespace

double uptimeSeconds() {
  {
    auto& p = pinned();
    std::lock_guard lock(p.mutex);
    if (p.uptime) return *p.uptime;
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::int64_t wallClockMillis() {
  {
    auto& p = pinned();
    std::lock_guard lock(p.mutex);
    if (p.wall) return *p.wall;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double wallClockMillisPrecise() {
  if (pinned().wallPinned.load(std::memory_order_acquire)) {
    auto& p = pinned();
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
  auto& p = clock::pinned();
  std::lock_guard lock(p.mutex);
  return p.uptime.has_value();
}

void advancePinnedClocks(double seconds) {
  auto& p = clock::pinned();
  std::lock_guard lock(p.mutex);
  if (p.uptime) *p.uptime += seconds;
  if (p.wall) *p.wall += static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

}  // namespace platform::detail

namespace platform::testing {

void setUptime(double seconds) {
  auto& p = clock::pinned();
  std::lock_guard lock(p.mutex);
  p.uptime = seconds;
}

void setWallClockMillis(std::int64_t millis) {
  auto& p = clock::pinned();
  std::lock_guard lock(p.mutex);
  p.wall = millis;
  p.wallPinned = true;
}

void advanceClock(double seconds) { detail::advancePinnedClocks(seconds); }

void resetClock() {
  auto& p = clock::pinned();
  std::lock_guard lock(p.mutex);
  p.uptime.reset();
  p.wall.reset();
  p.wallPinned = false;
}

bool uptimePinned() { return detail::uptimePinned(); }

}  // namespace platform::testing
