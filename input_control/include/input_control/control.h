#pragma once
// The input-source control command line: one option, at most one line of compact JSON on
// standard output (the "--register-system" line goes to standard error), exit status 0, 1 or 2
// (2: a usage error or a wrong context, with nothing printed). Orvane.InputControl and
// OrvaneInput's command-line role both run it.
#include <optional>
#include <string>
#include <vector>

namespace orvane::input_control {

// How "updateAvailable" of "--status" is decided: an installed bundle (not of the legacy
// identity) is updatable unless its CFBundleVersion equals `currentVersion` (both missing
// count as equal).
struct VersionPolicy {
  std::optional<std::string> currentVersion;
  // The build Orvane.InputControl ships with: "128".
  static VersionPolicy shipped();
  // The CFBundleVersion of the running program's own bundle (OrvaneInput's command line).
  static VersionPolicy ofMainBundle();
};

struct ControlOutcome {
  int exitStatus = 2;
  std::string out;  // what goes to standard output
  std::string err;  // what goes to standard error
};

// One option as the program receives it.
ControlOutcome runInputControl(const std::string& option, const VersionPolicy& versionPolicy);
// The whole command line (argv after the program name): any count but one is a usage error.
ControlOutcome runInputControl(const std::vector<std::string>& arguments, const VersionPolicy& versionPolicy);

}  // namespace orvane::input_control
