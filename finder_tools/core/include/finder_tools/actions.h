#pragma once
// The process-wide tables that name the tools: the action table (one row per action, in registry
// order; every list and lookup below is read from it) and the terminal and editor applications.
// Both are fixed at compile time; the derived lists are built once on first use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace finder_tools {

// The dispatcher family that carries an action out; each family's branches live in one source.
enum class ActionFamily : std::uint8_t {
  files,       // create, copy, move and open items; names and paths to the pasteboard
  media,       // images, text tools, capture, hand-offs and the settings panels
  attributes,  // icons, labels, flags, permissions, renaming and removal of the items themselves
};

struct ToolAction {
  std::string_view identifier;
  std::string_view title;  // empty: the action has no title ("extension-settings")
  ActionFamily family;
  bool pathless;  // may run with an empty selection
  // Place (from 1) in the settings menu's list of actions never offered on chosen files; 0: offered.
  std::uint8_t settingsOnly;
  // Place (from 1) among the settings menu's text tools; 0: not a text tool.
  std::uint8_t textTool;
};

inline constexpr std::size_t toolActionCount = 46;

// The actions in registry order.
std::span<const ToolAction, toolActionCount> toolActionTable();
// The row of an action, or nullptr when the identifier is not registered.
const ToolAction* findToolAction(std::string_view action);
// The row of an action, or ToolFailure "未知操作".
const ToolAction& toolAction(std::string_view action);

// The 46 action identifiers in registry order.
const std::vector<std::string>& toolActions();
bool isToolAction(std::string_view action);

// Action identifier to its Chinese title; "extension-settings" has none.
const std::map<std::string, std::string, std::less<>>& titles();
// The title of an action, or the identifier itself when it has none.
std::string actionTitle(std::string_view action);

// The 13 actions that may run with an empty selection, in registry order.
const std::vector<std::string>& pathlessActions();
bool isPathlessAction(std::string_view action);
// The actions the settings menu never offers on chosen files, in the menu's order.
const std::vector<std::string>& settingsOnlyActions();
// The text tools of the settings menu, in the menu's order.
const std::vector<std::string>& textTools();

struct TerminalApplication {
  std::string identifier;        // what requests and menu snapshots carry
  std::string displayName;       // shown in messages and menus
  std::string bundleIdentifier;  // what the workspace opens
};

// The five terminal and editor applications a folder can be opened in, in order.
const std::vector<TerminalApplication>& terminalApplications();

}  // namespace finder_tools
