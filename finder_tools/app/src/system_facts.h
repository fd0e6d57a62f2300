#pragma once
// Facts the shell asks the system about.

namespace nivola_tools::detail {

// The system's image destinations include "org.webmproject.webp".
bool systemWebpEncoder();
// The system reports this application's Finder Sync extension as enabled.
bool finderExtensionEnabled();
// The open-URL event being handled came from the signed Finder extension.
bool senderIsSignedFinderExtension();

}  // namespace nivola_tools::detail
