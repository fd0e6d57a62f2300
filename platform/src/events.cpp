#include "platform/events.h"

#include <atomic>
#include <limits>

#include "platform/testing.h"

namespace platform::events {
namespace {
std::atomic<bool> gListenAccess{false};

// The window server's own values: five reserved levels above the base, the desktop 20 above those.
constexpr std::int32_t kBaseLevel = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMinimumLevel = kBaseLevel + 5;
constexpr std::int32_t kDesktopLevel = kMinimumLevel + 20;
}  // namespace

bool preflightListenEventAccess() { return gListenAccess.load(); }

std::int32_t windowLevelForKey(WindowLevelKey key) {
  switch (key) {
    case WindowLevelKey::base: return kBaseLevel;
    case WindowLevelKey::minimum: return kMinimumLevel;
    case WindowLevelKey::desktop: return kDesktopLevel;
    case WindowLevelKey::normal: return 0;
  }
  return 0;
}

}  // namespace platform::events

namespace platform::testing {
void setListenEventAccess(bool allowed) { events::gListenAccess = allowed; }
}  // namespace platform::testing
