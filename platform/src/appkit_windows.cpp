// Windows: order, key window, frames, content views.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "appkit_detail.h"
#include "platform/appkit.h"

namespace platform::detail {

// The visible window with this number, or null.
std::shared_ptr<appkit::Window> windowWithNumber(std::int64_t number) {
  auto& s = appkitState();
  std::lock_guard lock(s.mutex);
  for (const auto& e : s.order)
    if (e.number == number) return std::const_pointer_cast<appkit::Window>(e.window->weak_from_this().lock());
  return nullptr;
}

}  // namespace platform::detail

namespace platform::appkit {

namespace {

void removeFromOrderLocked(detail::AppKitState& s, const Window* window) {
  std::erase_if(s.order, [&](const detail::OrderEntry& e) { return e.window == window; });
}

}  // namespace

std::shared_ptr<Window> Window::create(const Options& options) {
  std::shared_ptr<Window> window(new Window(options));
  window->contentView_ = View::create();
  window->contentView_->window_ = window;
  window->canBecomeKey_ = options.canBecomeKey;
  window->canBecomeMain_ = options.canBecomeMain;
  if (window->visible_) window->orderFront();
  return window;
}

Window::Window(const Options& options)
    : frame_(options.frame),
      styleMask_(options.styleMask),
      level_(options.level),
      collectionBehavior_(options.collectionBehavior),
      visible_(options.visible),
      ignoresMouseEvents_(options.ignoresMouseEvents),
      privateSelectors_(options.privateSelectors.begin(), options.privateSelectors.end()) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  number_ = s.nextWindowNumber++;
}

Window::~Window() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
}

void Window::setCollectionBehavior(std::uint64_t behavior) {
  collectionBehavior_ = behavior;
  ++record_.collectionBehaviorWrites;
}

void Window::setFrame(const Rect& frame, bool display) {
  const bool moved = frame.x != frame_.x || frame.y != frame_.y;
  frame_ = frame;
  if (display) ++record_.frameDisplays;
  if (!moved) return;
  if (auto delegate = delegate_.lock()) delegate->windowDidMove(*this);
}

void Window::setFrameOrigin(Point origin) { setFrame(Rect{origin.x, origin.y, frame_.width, frame_.height}, false); }

void Window::orderFront() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  s.order.insert(s.order.begin(), detail::OrderEntry{this, number_});
  visible_ = true;
}

void Window::orderBack() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  s.order.push_back(detail::OrderEntry{this, number_});
  visible_ = true;
}

void Window::orderOut() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  visible_ = false;
}

void Window::makeKeyAndOrderFront() {
  orderFront();
  if (!canBecomeKey_) return;
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  s.keyWindow = weak_from_this();
}

void Window::close() {
  if (closed_) return;
  closed_ = true;
  if (auto delegate = delegate_.lock()) delegate->windowWillClose(*this);
  orderOut();
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  if (s.keyWindow.lock().get() == this) s.keyWindow.reset();
}

bool Window::respondsToSelector(std::string_view selector) const {
  return privateSelectors_.find(selector) != privateSelectors_.end();
}

void Window::performBoolSelector(std::string_view selector, bool value) {
  if (!respondsToSelector(selector)) return;
  record_.boolSelectorCalls.insert_or_assign(std::string(selector), value);
}

double Window::backingScaleFactor() const {
  const auto list = screenList();
  if (list->empty()) return 1;
  for (const auto& screen : *list) {
    const Rect& f = screen.frame;
    if (frame_.x >= f.x && frame_.x < f.x + f.width && frame_.y >= f.y && frame_.y < f.y + f.height)
      return screen.backingScale;
  }
  return list->front().backingScale;
}

Appearance Window::effectiveAppearance() const { return appearance_ ? *appearance_ : systemAppearance(); }

void Window::setContentView(const std::shared_ptr<View>& view) {
  if (view == contentView_) return;
  if (contentView_) contentView_->window_.reset();
  if (view) {
    view->removeFromSuperview();
    view->window_ = weak_from_this();
  }
  contentView_ = view;
}

std::shared_ptr<Window> keyWindow() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  return s.keyWindow.lock();
}

std::vector<std::shared_ptr<Window>> orderedWindows() {
  std::vector<const Window*> order;
  {
    auto& s = detail::appkitState();
    std::lock_guard lock(s.mutex);
    for (const auto& e : s.order) order.push_back(e.window);
  }
  std::vector<std::shared_ptr<Window>> windows;
  // A window being destroyed has no owner left and is skipped.
  for (const Window* w : order)
    if (auto held = std::const_pointer_cast<Window>(w->weak_from_this().lock())) windows.push_back(std::move(held));
  return windows;
}

}  // namespace platform::appkit
