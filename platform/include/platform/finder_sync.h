#pragma once
// FinderSync: the principal object of a Finder Sync extension (FIFinderSync), the Finder's
// controller that it asks about the window it serves (FIFinderSyncController), and the
// extension's entry (NSExtensionMain).
//
// Simulated and kept in the state folder (area "finder"), so the extension and the Finder
// stand-in (`platform-sim finder ...`) agree: the targeted folder, the selected items, the folders
// the extension watches and whether the user enabled it. The stand-in asks a running extension
// for menus and chooses their items through distributed notifications.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit.h"

namespace platform::finder_sync {

// FIMenuKind.
enum class MenuKind : int {
  contextualMenuForItems = 0,
  contextualMenuForContainer = 1,
  contextualMenuForSidebar = 2,
  toolbarItemMenu = 3,
};

class FinderSync : public std::enable_shared_from_this<FinderSync> {
 public:
  virtual ~FinderSync() = default;
  virtual std::string toolbarItemName() const { return {}; }
  virtual std::string toolbarItemToolTip() const { return {}; }
  virtual std::shared_ptr<appkit::Image> toolbarItemImage() const { return nullptr; }
  // menuForMenuKind:; null: no menu.
  virtual std::shared_ptr<appkit::Menu> menu(MenuKind kind) = 0;
};

// FIFinderSyncController.defaultController. URLs are file URLs, given as their paths.
class FinderSyncController {
 public:
  static FinderSyncController& defaultController();
  // The folder the Finder window shows; nothing when it reports none.
  std::optional<std::string> targetedURL() const;
  // The selected items; nothing when it reports none.
  std::optional<std::vector<std::string>> selectedItemURLs() const;
  std::vector<std::string> directoryURLs() const;
  void setDirectoryURLs(const std::vector<std::string>& urls);
  // Whether the user enabled this application's extension.
  static bool isExtensionEnabled();
};

// The names the Finder stand-in and the extension talk under.
inline constexpr const char* kFinderRequestNotification = "NivolaPlatform.finder.request";
inline constexpr const char* kFinderReplyNotification = "NivolaPlatform.finder.reply";

// NSExtensionMain: makes the principal object and serves the Finder until a stop request
// (SIGTERM). Returns the exit status.
int extensionMain(int argc, char** argv, const std::function<std::shared_ptr<FinderSync>()>& principal);

// A menu as the Finder shows it, one item a line, indented two spaces a level:
//   title [symbol] (visibility N) <annotation> #tag (disabled)
// "---" for separators, a submenu right below its item. The annotation is what `annotate`
// says of the item (nothing when not given).
std::string dumpMenu(const appkit::Menu& menu,
                     const std::function<std::string(const appkit::MenuItem&)>& annotate = {});
// The item reached through these titles, one per menu level; null when there is none.
std::shared_ptr<appkit::MenuItem> itemAtPath(const appkit::Menu& menu, const std::vector<std::string>& titles);

}  // namespace platform::finder_sync
