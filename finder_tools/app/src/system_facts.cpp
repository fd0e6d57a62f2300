#include "system_facts.h"

#include <algorithm>

#include <platform/finder_sync.h>
#include <platform/images.h>

#include "finder_tools/request_origin.h"

namespace nivola_tools::detail {

bool systemWebpEncoder() {
  const auto& types = platform::images::writableTypes();
  return std::find(types.begin(), types.end(), platform::images::kWebPType) != types.end();
}

bool finderExtensionEnabled() { return platform::finder_sync::FinderSyncController::isExtensionEnabled(); }

bool senderIsSignedFinderExtension() { return finder_tools::FinderRequestOrigin::isSignedFinderExtension(); }

}  // namespace nivola_tools::detail
