#pragma once
// What the state area shares with its test hooks.
#include <atomic>
#include <cstdint>

namespace platform::detail {
// Opens of area, lock and new files: an unchanged area is answered without one.
extern std::atomic<std::uint64_t> gStateFileOpens;
}  // namespace platform::detail
