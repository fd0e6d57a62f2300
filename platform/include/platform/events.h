#pragma once
// Quartz event services and window-server levels (simulated in memory).
#include <cstdint>

namespace platform::events {

// CGPreflightListenEventAccess: whether this process may listen to input events. Off by default.
bool preflightListenEventAccess();

// Keys of CGWindowLevelForKey that the system code asks for.
enum class WindowLevelKey : int {
  base = 0,
  minimum = 1,
  desktop = 2,
  normal = 4,
};

// The window-server level for a key.
std::int32_t windowLevelForKey(WindowLevelKey key);

}  // namespace platform::events
