#include "platform/accessibility.h"

#include <atomic>

#include "platform/testing.h"

namespace platform::accessibility {
namespace {
std::atomic<bool> gTrusted{false};
}

bool isProcessTrusted() { return gTrusted.load(); }

}  // namespace platform::accessibility

namespace platform::testing {
void setProcessTrusted(bool trusted) { accessibility::gTrusted = trusted; }
}  // namespace platform::testing
