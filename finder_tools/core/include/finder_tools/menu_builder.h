#pragma once
// The Finder context menu: built from a menu snapshot and a classified selection. Every item
// that runs a tool carries its complete tool request (as JSON) in its represented object.

#include <memory>
#include <string>
#include <string_view>

#include "finder_tools/menu_snapshot.h"
#include "platform/appkit.h"

namespace finder_tools {

// What an action item represents (its represented value): its complete tool request, whose
// selection part (paths and target) the items of one menu share rather than each copying it.
struct FinderItemRequest {
  std::string action;
  std::optional<std::string> value;
  std::shared_ptr<const FinderRequest> selection;  // paths and target only

  FinderRequest request() const;
};

// The request an item carries, or nothing (holders and separators carry none).
const FinderItemRequest* carriedRequest(const platform::appkit::MenuItem& item);

class FinderMenuBuilder final {
 public:
  using Menu = platform::appkit::Menu;
  using MenuItem = platform::appkit::MenuItem;

  // `target` is held for the builder's life and given to every action item with `selector`.
  FinderMenuBuilder(FinderMenuSnapshot snapshot, FinderMenuContext context, std::shared_ptr<void> target,
                    MenuItem::Action selector);

  // A new menu each call.
  std::shared_ptr<Menu> menu() const;

 private:
  bool hidden(std::string_view action) const;
  std::shared_ptr<MenuItem> actionItem(const std::string& title, const std::string& action,
                                       const std::optional<std::string>& value) const;
  void addAction(Menu& parent, const std::string& title, const std::string& action,
                 const std::optional<std::string>& value, const std::string& icon) const;
  void addHolder(Menu& parent, const std::shared_ptr<Menu>& submenu, const std::string& icon) const;
  std::shared_ptr<Menu> submenu(const std::string& title, const std::string& icon, Menu& parent) const;
  void destinationItems(const std::string& action, Menu& parent) const;
  void applyIcon(const std::string& symbol, MenuItem& item) const;

  const FinderMenuSnapshot snapshot_;
  const FinderMenuContext context_;
  const std::shared_ptr<void> target_;
  const MenuItem::Action selector_;
  const std::shared_ptr<const FinderRequest> selection_;
  mutable bool setsVisibility_ = false;
};

// The Finder's text of a menu tree (platform::finder_sync::dumpMenu), each action item's request
// shown as "-> action value=V".
std::string dumpMenu(const platform::appkit::Menu& menu);

}  // namespace finder_tools
