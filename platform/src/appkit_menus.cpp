// Menus and menu items; pop-ups recorded and answered by a responder.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "appkit_detail.h"
#include "platform/appkit.h"

namespace platform::detail {

PopUps& popUps() {
  static PopUps* p = new PopUps;
  return *p;
}

}  // namespace platform::detail

namespace platform::appkit {

using detail::popUps;

std::shared_ptr<MenuItem> MenuItem::create(std::string title, std::string keyEquivalent) {
  std::shared_ptr<MenuItem> item(new MenuItem());
  item->title_ = std::move(title);
  item->keyEquivalent_ = std::move(keyEquivalent);
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
  std::shared_ptr<MenuItem> item(new MenuItem());
  item->separator_ = true;
  return item;
}

void MenuItem::perform() {
  if (!enabled_ || !action_ || separator_) return;
  auto action = action_;
  action(shared_from_this());
}

std::shared_ptr<Menu> Menu::create(std::string title) {
  std::shared_ptr<Menu> menu(new Menu());
  menu->title_ = std::move(title);
  return menu;
}

void Menu::addItem(const std::shared_ptr<MenuItem>& item) {
  if (!item) return;
  if (auto old = item->menu_.lock()) std::erase(old->items_, item);
  item->menu_ = weak_from_this();
  items_.push_back(item);
}

void Menu::removeAllItems() {
  for (const auto& item : items_) item->menu_.reset();
  items_.clear();
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(std::string_view title) const {
  for (const auto& item : items_)
    if (item->title() == title) return item;
  return nullptr;
}

bool Menu::popUp(const std::shared_ptr<MenuItem>& positioningItem, Point location, const std::shared_ptr<View>& view) {
  std::function<std::shared_ptr<MenuItem>(const Menu&)> responder;
  {
    auto& p = popUps();
    std::lock_guard lock(p.mutex);
    p.last = PopUpRecord{shared_from_this(), positioningItem, location, view};
    ++p.count;
    responder = p.responder;
  }
  if (!responder) return false;
  auto chosen = responder(*this);
  if (!chosen || chosen->menu().get() != this || !chosen->isEnabled() || chosen->isSeparatorItem()) return false;
  chosen->perform();
  return true;
}

}  // namespace platform::appkit
