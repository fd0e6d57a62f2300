#pragma once
// The bundle Bundle::main() answers with instead of the executable's own (tests set it).
#include <mutex>
#include <optional>
#include <string>

namespace platform::detail {

struct MainBundleOverride {
  std::mutex mutex;
  std::optional<std::string> path;
};

MainBundleOverride& mainBundleOverride();

}  // namespace platform::detail
