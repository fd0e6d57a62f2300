#pragma once
// Accessibility stand-in (simulated in memory).

namespace platform::accessibility {

// AXIsProcessTrusted: whether the user allowed this process to use Accessibility. Off by default.
bool isProcessTrusted();

}  // namespace platform::accessibility
