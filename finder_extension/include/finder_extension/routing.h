#pragma once
// The extension's one log: every outcome of resolving the tools application, of building a menu
// and of forwarding a chosen tool is a fixed line here, never anything shown to the user.

#include "platform/log.h"

namespace finder_extension::FinderRoutingDiagnostics {

// Subsystem "com.orvane.nivola.findertools.finder", category "routing"; made on first use.
const platform::log::Logger& logger();

}  // namespace finder_extension::FinderRoutingDiagnostics
