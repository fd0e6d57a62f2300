#pragma once
// Which tools application a tool request is opened with: only the one that physically holds the
// running extension, with every link of its layout and both bundles' identities checked.

#include <optional>
#include <string>
#include <string_view>

namespace finder_extension {

namespace FinderToolHostLocation {

// The extension's own bundle URL in, the verified application bundle's path out, or nothing.
// Each outcome writes one line to the routing log. Never throws; nothing is cached.
std::optional<std::string> resolve(std::string_view extensionURL);

}  // namespace FinderToolHostLocation

// The path of a "file://" URL (percent-decoded, host empty or "localhost"), or nothing for any
// other URL.
std::optional<std::string> filePathOfURL(std::string_view url);
// "file://" and the path, percent-encoded where a URL needs it.
std::string fileURLOfPath(std::string_view path);

}  // namespace finder_extension
