#pragma once
// The process-wide tables that name the tools: the action registry (the one list of valid
// actions), the actions' Chinese titles and groups, and the terminal and editor applications.
// Each table is built once on first use and never changes.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace finder_tools {

// The 46 action identifiers in registry order.
const std::vector<std::string>& toolActions();
bool isToolAction(std::string_view action);

// Action identifier to its Chinese title; "extension-settings" has none.
const std::map<std::string, std::string, std::less<>>& titles();
// The title of an action, or the identifier itself when it has none.
std::string actionTitle(std::string_view action);

// The 13 actions that may run with an empty selection.
const std::vector<std::string>& pathlessActions();
bool isPathlessAction(std::string_view action);
// The actions the settings menu never offers on chosen files, in order.
const std::vector<std::string>& settingsOnlyActions();
// The text tools of the settings menu, in order.
const std::vector<std::string>& textTools();

struct TerminalApplication {
  std::string identifier;        // what requests and menu snapshots carry
  std::string displayName;       // shown in messages and menus
  std::string bundleIdentifier;  // what the workspace opens
};

// The five terminal and editor applications a folder can be opened in, in order.
const std::vector<TerminalApplication>& terminalApplications();

}  // namespace finder_tools
