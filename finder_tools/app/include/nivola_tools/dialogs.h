#pragma once
// The tools application's modal dialogs. Each returns a plain value; a cancelled dialog gives
// nothing, false or an empty list. Only location(), openFiles() and renameOptions() throw.
// Main thread only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/workspace.h>

#include "finder_tools/records.h"
#include "finder_tools/tool_core.h"

namespace nivola_tools {

using Path = std::filesystem::path;
using finder_tools::FinderRequest;
using finder_tools::RenameStep;
using finder_tools::ToolCore;

// Index of the pressed button (0 for the first); -1 when the alert was dismissed without one.
int alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons = {"好"});
std::optional<std::string> ask(std::string_view title, std::string_view defaultText = "");
std::vector<Path> pick(std::string_view title, bool folders, bool multiple,
                       const std::optional<std::vector<std::string>>& types, bool includeFolders);
std::optional<std::size_t> choose(std::string_view title, const std::vector<std::string>& entries);
std::optional<Path> location(const ToolCore& core, const FinderRequest& request, const std::vector<Path>& items);
std::optional<Path> folderDestination(const ToolCore& core, std::string_view title);
std::optional<std::string> textValue(const FinderRequest& request);
// An error the workspace reported, described as the system describes such errors.
class WorkspaceError : public std::runtime_error {
 public:
  explicit WorkspaceError(const platform::workspace::Error& error);
  platform::workspace::Error error;
};

// Opens the files with the application, waiting at most 30 s on the run loop for the answer.
// False when a quit ended the wait first: the request ends there, as cancelled.
[[nodiscard]] bool openFiles(const std::vector<Path>& urls, const Path& application);
void reveal(const std::vector<Path>& urls);
std::optional<std::pair<std::string, std::int64_t>> renameOptions();
bool confirmFileList(std::string_view title, std::string_view text, const std::vector<Path>& urls,
                     std::string_view button);
bool confirmRename(const std::vector<RenameStep>& steps);

// The content type of application bundles, for pick()'s type filter.
inline constexpr std::string_view applicationBundleType = "com.apple.application-bundle";

}  // namespace nivola_tools
