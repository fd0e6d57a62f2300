#include "application_lookup.h"

namespace finder_tools::detail {

// Until the workspace area is in, no application counts as installed.
bool applicationInstalled(std::string_view) { return false; }

}  // namespace finder_tools::detail
