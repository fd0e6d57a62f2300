#pragma once
// What the AppKit stand-in's sources share beyond appkit.h.
#include <cstdint>
#include <memory>

#include "platform/appkit.h"

namespace platform::detail {
// The visible window with this number, or null.
std::shared_ptr<appkit::Window> windowWithNumber(std::int64_t number);
}  // namespace platform::detail
