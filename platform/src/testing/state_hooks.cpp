#include "platform/testing.h"
#include "state_detail.h"

namespace platform::testing {
std::uint64_t stateFileOpens() { return detail::gStateFileOpens.load(); }
std::uint64_t stateWatchPolls() { return detail::gStateWatchPolls.load(); }
void withStateReadScope(const std::function<void()>& work) {
  const detail::StateReadScope scope;
  work();
}
}  // namespace platform::testing
