#include "platform/testing.h"
#include "state_detail.h"

namespace platform::testing {
std::uint64_t stateFileOpens() { return detail::gStateFileOpens.load(); }
}  // namespace platform::testing
