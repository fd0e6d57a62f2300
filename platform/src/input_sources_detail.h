#pragma once
// What the input-sources area shares with its test hooks.

namespace platform::detail {
// Posts a text input sources notification, best effort, as the system's own are.
void postInputSourceNotification(const char* name);
}  // namespace platform::detail
