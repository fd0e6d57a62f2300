#pragma once
// The simulated applications' element trees, as the library answers from them and tests set them.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/accessibility.h"

namespace platform::accessibility {

// One element of a simulated application: its attributes, fixed once the tree is set.
struct Node {
  std::map<std::string, Value, std::less<>> attributes;
  std::set<std::string, std::less<>> settable;
};

}  // namespace platform::accessibility

namespace platform::detail {

extern std::atomic<bool> gProcessTrusted;

struct AccessibilityTrees {
  std::mutex mutex;
  std::map<pid_t, std::shared_ptr<const accessibility::Node>> applications;
  double delay = 0;
  std::uint64_t messages = 0;
};

AccessibilityTrees& accessibilityTrees();

}  // namespace platform::detail
