#pragma once
// Time sources: system uptime for deadlines, wall-clock milliseconds since 1970 for files.
// Both can be pinned by tests (platform/testing.h), which then move them by hand.
#include <cstdint>

namespace platform::clock {

// Seconds since boot on the monotonic clock (does not advance while the machine sleeps).
double uptimeSeconds();
// The same clock, never pinned: for waits on real processes and locks, which a pinned clock
// would never let reach their deadline.
double realUptimeSeconds();
// Milliseconds since 1970-01-01 UTC.
std::int64_t wallClockMillis();

// Milliseconds since 1970-01-01 UTC with the fraction of the current millisecond.
double wallClockMillisPrecise();

}  // namespace platform::clock
