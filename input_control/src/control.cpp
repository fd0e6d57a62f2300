// The input-source control command line.
#include "input_control/control.h"

#include <unistd.h>

#include "input_control/install.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/input_sources.h"
#include "platform/workspace.h"

namespace orvane::input_control {

namespace files = platform::files;

namespace {

constexpr int kProtocol = 2;
constexpr const char* kShippedVersion = "128";
constexpr const char* kOkLine = "{\"ok\":true}\n";
constexpr const char* kSelectedLine = "{\"ok\":false,\"reason\":\"INPUT_SOURCE_SELECTED\"}\n";

ControlOutcome usage() { return ControlOutcome{2, "", ""}; }

ControlOutcome printed(const Value& dictionary, int exitStatus) {
  auto text = nivola::json::tryDumpCompact(dictionary);
  if (!text) return ControlOutcome{1, "", ""};
  return ControlOutcome{exitStatus, *text + "\n", ""};
}

ControlOutcome byOk(const Value& dictionary) { return printed(dictionary, dictionary.value("ok", false) ? 0 : 1); }

ControlOutcome registerSystem() {
  if (::getuid() != 0 || ::geteuid() != 0) return usage();
  // The program's own bundle, found through /proc/self/exe (never argv[0]).
  auto main = platform::bundle::Bundle::main();
  const std::string systemPath = systemInstallPath();
  if (!main || main->path() != systemPath || main->identifier() != std::optional<std::string>(QKInputBundleID))
    return usage();
  int status = platform::input_sources::registerInputSource(systemPath);
  return ControlOutcome{status == 0 ? 0 : 1, "",
                        "Orvane system input source registration: " + std::to_string(status) + "\n"};
}

ControlOutcome enable() {
  std::string path;
  if (auto failure = QKInputValidatedTarget(false, path)) return printed(*failure, 1);
  Reason code = QKInputEnableInstalled();
  Value report = QKInputRegistryState();
  report["ok"] = !code.has_value();
  report["reason"] = code ? *code : std::string(reason::kEnableRequestAccepted);
  return byOk(report);
}

// The running applications of the installed bundle, as the workspace reports their bundles
// (not standardized), at exactly the installed path; no other bundle is looked into.
std::vector<platform::workspace::RunningApplication> installedCopies(const std::string& path,
                                                                     const std::string& identifier) {
  return runningInputApplications(identifier.empty() ? QKInputBundleID : identifier, path);
}

ControlOutcome status(const std::string& path, bool installed, bool legacy, const BundleFacts& facts,
                      const VersionPolicy& versionPolicy) {
  Value report = QKInputRegistryState();
  report["protocol"] = kProtocol;
  report["installed"] = installed;
  report["legacyIdentity"] = legacy;
  report["scope"] = path == systemInstallPath() ? "system" : "user";
  report["duplicateInstall"] = QKOwnBundleAtPath(userInstallPath()) && QKOwnBundleAtPath(systemInstallPath());
  std::optional<pid_t> pid;
  if (installed) {
    auto copies = installedCopies(path, facts.identifier);
    if (!copies.empty()) pid = copies.back().processIdentifier();
  }
  report["running"] = pid.has_value();
  report["engineReady"] = pid && QKInputInstalledEngineReady(*pid);
  report["updateAvailable"] = installed && (legacy || facts.version != versionPolicy.currentVersion);
  return printed(report, 0);
}

ControlOutcome prepare(bool uninstall, const std::string& path, const BundleFacts& facts) {
  if (selected()) return ControlOutcome{1, kSelectedLine, ""};
  if (uninstall) {
    for (const auto& source : sources()) platform::input_sources::disable(source.id);
  }
  for (const auto& copy : installedCopies(path, facts.identifier)) copy.terminate();
  // The desktop application relies on this fixed line, whatever the disables answered.
  return ControlOutcome{0, kOkLine, ""};
}

}  // namespace

VersionPolicy VersionPolicy::shipped() { return VersionPolicy{kShippedVersion}; }

VersionPolicy VersionPolicy::ofMainBundle() {
  try {
    auto main = platform::bundle::Bundle::main();
    return VersionPolicy{main ? main->string("CFBundleVersion") : std::nullopt};
  } catch (const std::exception&) {
    return VersionPolicy{std::nullopt};
  }
}

ControlOutcome runInputControl(const std::vector<std::string>& arguments, const VersionPolicy& versionPolicy) {
  if (arguments.size() != 1) return usage();
  return runInputControl(arguments[0], versionPolicy);
}

ControlOutcome runInputControl(const std::string& option, const VersionPolicy& versionPolicy) {
  try {
    if (option == "--register-system") return registerSystem();
    if (option == "--launch") return byOk(QKInputLaunchInstalled(false));
    if (option == "--reconnect") return byOk(QKInputLaunchInstalled(true));
    if (option == "--enable") return enable();
    if (option != "--status" && option != "--register" && option != "--prepare-uninstall" &&
        option != "--prepare-update")
      return usage();

    const std::string path = installedPath();
    const bool installed = QKOwnBundleAtPath(path);
    const BundleFacts facts = QKInputBundleFactsAtPath(path).value_or(BundleFacts{});
    const bool legacy = installed && facts.identifier == QKLegacyInputBundleID;
    if (option == "--status") return status(path, installed, legacy, facts, versionPolicy);
    if (!installed) return usage();
    if (option == "--register") return byOk(QKRegisterInputSourceAtPath(path));
    return prepare(option == "--prepare-uninstall", path, facts);
  } catch (const std::exception&) {
    return ControlOutcome{1, "", ""};
  }
}

}  // namespace orvane::input_control
