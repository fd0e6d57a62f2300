#pragma once
// AppKit stand-in, menus: menu items, menus, pop-ups (appkit.h).
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/appkit_images.h"
#include "platform/appkit_views.h"

namespace platform::appkit {

class Menu;

// NSMenuItem. The target and action are one callable taking the item as the sender.
class MenuItem : public std::enable_shared_from_this<MenuItem> {
 public:
  static std::shared_ptr<MenuItem> create(std::string title, std::string keyEquivalent = {});
  static std::shared_ptr<MenuItem> separator();
  bool isSeparatorItem() const { return separator_; }
  std::string title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  std::string keyEquivalent() const { return keyEquivalent_; }
  using Action = std::function<void(const std::shared_ptr<MenuItem>& sender)>;
  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  // The represented object; null is nil.
  const nivola::json::Value& representedObject() const { return representedObject_; }
  void setRepresentedObject(nivola::json::Value object) { representedObject_ = std::move(object); }
  // The represented object when it is an object of the application's own type rather than a
  // plain value (AppKit's holds any object): kept and copied as std::any, whose any_cast tells
  // its type. Empty when none.
  const std::any& representedValue() const { return representedValue_; }
  void setRepresentedValue(std::any value) { representedValue_ = std::move(value); }
  // Moves it out, leaving none.
  std::any takeRepresentedValue() { return std::exchange(representedValue_, std::any()); }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  // NSControlStateValue: 1 on, 0 off, -1 mixed.
  int state() const { return state_; }
  void setState(int state) { state_ = state; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  std::string toolTip() const { return toolTip_; }
  void setToolTip(std::string tip) { toolTip_ = std::move(tip); }
  // The submenu an item holds, or null. An item with a submenu opens it instead of acting.
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<Menu> submenu) { submenu_ = std::move(submenu); }
  const std::shared_ptr<Image>& image() const { return image_; }
  void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }
  // NSMenuItem's preferred image visibility (macOS 27): nothing until set.
  std::optional<int> preferredImageVisibility() const { return imageVisibility_; }
  void setPreferredImageVisibility(int visibility) { imageVisibility_ = visibility; }
  // The target object the action is sent to; held weakly, as AppKit does.
  std::shared_ptr<void> target() const { return target_.lock(); }
  void setTarget(const std::shared_ptr<void>& target) { target_ = target; }
  // The menu holding the item, or null.
  std::shared_ptr<Menu> menu() const { return menu_.lock(); }
  // Calls the action with the item as the sender when it is enabled and has one.
  void perform();

 private:
  friend class Menu;
  MenuItem() = default;
  std::string title_;
  std::string keyEquivalent_;
  Action action_;
  nivola::json::Value representedObject_;
  std::any representedValue_;
  std::int64_t tag_ = 0;
  int state_ = 0;
  bool enabled_ = true;
  bool separator_ = false;
  std::string toolTip_;
  std::shared_ptr<Menu> submenu_;
  std::shared_ptr<Image> image_;
  std::optional<int> imageVisibility_;
  std::weak_ptr<void> target_;
  std::weak_ptr<Menu> menu_;
};

// NSMenu.
class Menu : public std::enable_shared_from_this<Menu> {
 public:
  static std::shared_ptr<Menu> create(std::string title = {});
  std::string title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool autoenablesItems() const { return autoenables_; }
  void setAutoenablesItems(bool autoenables) { autoenables_ = autoenables; }
  // An item belongs to one menu at a time: adding it takes it out of its old one.
  void addItem(const std::shared_ptr<MenuItem>& item);
  void removeAllItems();
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  std::size_t numberOfItems() const { return items_.size(); }
  // The first item with this title, or null.
  std::shared_ptr<MenuItem> itemWithTitle(std::string_view title) const;
  // popUpMenuPositioningItem:atLocation:inView: — location in the view's coordinates, or on the
  // screen without a view. Simulated: the pop-up is recorded (testing::lastPopUpMenu) and the
  // test's responder, if any, chooses the item whose action then runs. True when an item was
  // chosen.
  bool popUp(const std::shared_ptr<MenuItem>& positioningItem, Point location, const std::shared_ptr<View>& view);

 private:
  Menu() = default;
  std::string title_;
  bool autoenables_ = true;
  std::vector<std::shared_ptr<MenuItem>> items_;
};
// A menu popped up: the menu, its positioning item, the location and the view (or null).
struct PopUpRecord {
  std::shared_ptr<Menu> menu;
  std::shared_ptr<MenuItem> positioningItem;
  Point location;
  std::shared_ptr<View> view;
};

}  // namespace platform::appkit
