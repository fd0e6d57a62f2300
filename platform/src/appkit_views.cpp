// Views: the live views, view trees, hit testing and layer animations.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appkit_detail.h"
#include "platform/appkit.h"

namespace platform::appkit {

std::shared_ptr<View> View::create() {
  std::shared_ptr<View> view(new View());
  registerLive(view);
  return view;
}

void View::registerLive(const std::shared_ptr<View>& view) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.views[view.get()] = view;
}

View::~View() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.views.erase(this);
}

std::shared_ptr<Window> View::window() const {
  const View* top = this;
  std::shared_ptr<View> holder;
  while (auto parent = top->superview_.lock()) {
    holder = parent;
    top = holder.get();
  }
  return top->window_.lock();
}

void View::addSubview(const std::shared_ptr<View>& view, const std::shared_ptr<View>& below) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  view->window_.reset();
  view->superview_ = weak_from_this();
  auto at = below ? std::find(subviews_.begin(), subviews_.end(), below) : subviews_.end();
  subviews_.insert(at, view);
}

void View::removeFromSuperview() {
  auto parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  // Keeps this view alive while it leaves the list that may hold the last reference.
  auto self = shared_from_this();
  std::erase(parent->subviews_, self);
}

std::shared_ptr<View> View::hitTest(Point point) {
  if (hidden_) return nullptr;
  if (point.x < frame_.x || point.y < frame_.y || point.x >= frame_.x + frame_.width ||
      point.y >= frame_.y + frame_.height)
    return nullptr;
  // The point in this view's own coordinates. A content view's superview is the window: y up.
  const auto parent = superview_.lock();
  const bool parentFlipped = parent && parent->isFlipped();
  Point local{point.x - frame_.x, point.y - frame_.y};
  if (parentFlipped != isFlipped()) local.y = frame_.height - local.y;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
    if (auto hit = (*it)->hitTest(local)) return hit;
  return shared_from_this();
}

void View::addAnimation(const std::string& name, Animation animation, std::function<void()> completion) {
  removeAnimation(name);
  animations_[name] = RunningAnimation{std::move(animation), std::move(completion)};
}

void View::removeAnimation(const std::string& name) {
  auto it = animations_.find(name);
  if (it == animations_.end()) return;
  auto completion = std::move(it->second.completion);
  animations_.erase(it);
  if (!completion) return;
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.completions.push_back(std::move(completion));
}

const View::Animation* View::animation(const std::string& name) const {
  auto it = animations_.find(name);
  return it == animations_.end() ? nullptr : &it->second.animation;
}

std::vector<std::string> View::animationNames() const {
  std::vector<std::string> names;
  for (const auto& [name, running] : animations_) names.push_back(name);
  return names;
}

void finishAnimationsOf(View& view) {
  while (!view.animations_.empty()) view.removeAnimation(view.animations_.begin()->first);
}

std::shared_ptr<View> View::fromHandle(const void* handle) {
  if (!handle) return nullptr;
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  auto it = s.views.find(handle);
  return it == s.views.end() ? nullptr : it->second.lock();
}

}  // namespace platform::appkit
