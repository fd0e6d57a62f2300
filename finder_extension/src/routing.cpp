#include "finder_extension/routing.h"

namespace finder_extension::FinderRoutingDiagnostics {

const platform::log::Logger& logger() {
  static const platform::log::Logger instance("com.orvane.nivola.findertools.finder", "routing");
  return instance;
}

}  // namespace finder_extension::FinderRoutingDiagnostics
