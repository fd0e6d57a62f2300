#include <mutex>

#include "bundle_detail.h"
#include "platform/testing.h"

namespace platform::testing {
void setMainBundlePath(std::optional<std::string> path) {
  auto& o = detail::mainBundleOverride();
  std::lock_guard lock(o.mutex);
  o.path = std::move(path);
}
}  // namespace platform::testing
