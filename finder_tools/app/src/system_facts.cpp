#include "system_facts.h"

#include <algorithm>

#include <platform/images.h>

#include "finder_core/request_origin.h"

namespace nivola_tools::detail {

bool systemWebpEncoder() {
  const auto& types = platform::images::writableTypes();
  return std::find(types.begin(), types.end(), platform::images::kWebPType) != types.end();
}

// The extension registration with the system's plug-in database comes with the settings panels;
// until then no extension of this application is reported enabled.
bool finderExtensionEnabled() { return false; }

bool senderIsSignedFinderExtension() { return finder_tools::FinderRequestOrigin::isSignedFinderExtension(); }

}  // namespace nivola_tools::detail
