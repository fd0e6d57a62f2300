#pragma once
// Tools application trees made on disk for the location checks: a correct "Nivola Tools.app"
// holding "NivolaFinder.appex", and the ways a tree can be wrong.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/bundle.h"
#include "test_support.h"

namespace finder_extension::testing {

struct TreeShape {
  std::string appName = "Nivola Tools.app";
  std::string plugInsName = "PlugIns";
  std::string extensionName = "NivolaFinder.appex";
  std::optional<std::string> appIdentifier = "com.orvane.nivola.findertools";
  nlohmann::json appPackageType = "APPL";
  std::optional<std::string> extensionIdentifier = "com.orvane.nivola.findertools.finder";
  nlohmann::json extensionPackageType = "XPC!";
  std::string executableName = "NivolaTools";  // what the application's Info.plist names
  mode_t executableMode = 0755;
};

// Makes the tree under `root`; returns the extension bundle's path.
inline std::filesystem::path makeToolsTree(const std::filesystem::path& root, const TreeShape& shape = {}) {
  namespace fs = std::filesystem;
  const fs::path app = root / shape.appName;
  const fs::path extension = app / "Contents" / shape.plugInsName / shape.extensionName;
  nivola::testing::makeFolder(extension / "Contents" / "MacOS");
  nivola::testing::makeFolder(app / "Contents" / "MacOS");
  nlohmann::json appInfo = {{"CFBundleExecutable", shape.executableName}};
  if (shape.appIdentifier) appInfo["CFBundleIdentifier"] = *shape.appIdentifier;
  if (!shape.appPackageType.is_null()) appInfo["CFBundlePackageType"] = shape.appPackageType;
  nlohmann::json extensionInfo = {{"CFBundleExecutable", "NivolaFinder"}};
  if (shape.extensionIdentifier) extensionInfo["CFBundleIdentifier"] = *shape.extensionIdentifier;
  if (!shape.extensionPackageType.is_null()) extensionInfo["CFBundlePackageType"] = shape.extensionPackageType;
  platform::bundle::writePropertyList((app / "Contents/Info.plist").string(), appInfo,
                                      platform::bundle::PlistFormat::xml, {.mode = 0644});
  platform::bundle::writePropertyList((extension / "Contents/Info.plist").string(), extensionInfo,
                                      platform::bundle::PlistFormat::binary, {.mode = 0644});
  nivola::testing::writeFile(app / "Contents/MacOS/NivolaTools", "#!/bin/sh\nexit 0\n", shape.executableMode);
  nivola::testing::writeFile(extension / "Contents/MacOS/NivolaFinder", "#!/bin/sh\nexit 0\n", 0755);
  return extension;
}

}  // namespace finder_extension::testing
