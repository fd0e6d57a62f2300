#include "platform/accessibility.h"

#include <atomic>

namespace platform::accessibility {
namespace {
std::atomic<bool> gTrusted{false};
}

bool isProcessTrusted() { return gTrusted.load(); }

namespace testing {
void setProcessTrusted(bool trusted) { gTrusted = trusted; }
}

}  // namespace platform::accessibility
