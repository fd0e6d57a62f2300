#pragma once
// The note the platform takes of tear-downs (monitor removals, tap invalidations) while a test
// records them.
#include <string>

namespace platform::detail {
void journal(const std::string& entry);
}  // namespace platform::detail
