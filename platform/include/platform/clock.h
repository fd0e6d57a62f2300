#pragma once
// Time sources: system uptime for deadlines, wall-clock milliseconds since 1970 for files.
// Both can be pinned by tests, which then move them by hand.
#include <cstdint>

namespace platform::clock {

// Seconds since boot on the monotonic clock (does not advance while the machine sleeps).
double uptimeSeconds();
// Milliseconds since 1970-01-01 UTC.
std::int64_t wallClockMillis();

}  // namespace platform::clock

namespace platform::testing {
// Pins the uptime / wall clock at a value; they then move only through advanceClock.
void setUptime(double seconds);
void setWallClockMillis(std::int64_t millis);
// Moves every pinned clock forward (uptime by seconds, wall clock by seconds * 1000).
void advanceClock(double seconds);
// Back to the real clocks.
void resetClock();
// True while the uptime is pinned.
bool uptimePinned();
}  // namespace platform::testing
