#pragma once
// The tools application's own panels: registering the Finder extension and opening its system
// settings, the settings menu, and the new-file template manager. Main thread only.
#include <string>

#include "finder_tools/action_dispatch.h"
#include "finder_tools/tool_core.h"

namespace nivola_tools {

// How long each system step is waited for, spinning the run loop meanwhile.
inline constexpr double kRegistrationWaitSeconds = 8;
inline constexpr double kSettingsOpenWaitSeconds = 10;

// The extension inside the application bundle.
inline constexpr const char* kExtensionBundlePath = "Contents/PlugIns/NivolaFinder.appex";

// Registers the application and its extension, opens the extension list of System Settings and
// returns the finished message; ToolFailure when System Settings is missing or would not open.
std::string openExtensionSettings(finder_tools::ToolCore& core);
// The settings menu: one choice, carried out; every outcome is shown or dropped inside.
void settings(finder_tools::ToolCore& core);
// The template manager: import a copy, remove an entry, reveal a template; failures are shown.
void templates(finder_tools::ToolCore& core);

// The dispatcher's branches of the panels and of the menu preferences.
void addPanelActions(finder_tools::ActionHandlers& handlers);

}  // namespace nivola_tools
