#include "platform/appkit.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/testing.h"

namespace platform::appkit {
namespace {

struct OrderEntry {
  const Window* window;
  std::int64_t number;
};

struct State {
  std::mutex mutex;
  std::vector<Screen> screens;
  // Live views by address; only these may be turned back from a raw handle.
  std::unordered_map<const void*, std::weak_ptr<View>> views;
  // Visible windows, front to back. Plain entries: a window takes itself out in its destructor.
  std::vector<OrderEntry> order;
  std::int64_t nextWindowNumber = 1;
  std::atomic<std::uint64_t> pressedButtons{0};

  State() { resetLocked(); }
  void resetLocked() {
    screens = {Screen{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}}};
    order.clear();
    pressedButtons = 0;
  }
};

// Never destroyed: windows and views held by other statics may outlive it at exit.
State& state() {
  static State* s = new State;
  return *s;
}

void removeFromOrderLocked(State& s, const Window* window) {
  std::erase_if(s.order, [&](const OrderEntry& e) { return e.window == window; });
}

}  // namespace

std::vector<Screen> screens() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.screens;
}

std::shared_ptr<Window> Window::create(const Options& options) {
  std::shared_ptr<Window> window(new Window(options));
  window->contentView_ = View::create();
  window->contentView_->window_ = window;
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
  auto& s = state();
  std::lock_guard lock(s.mutex);
  number_ = s.nextWindowNumber++;
}

Window::~Window() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
}

void Window::setCollectionBehavior(std::uint64_t behavior) {
  collectionBehavior_ = behavior;
  ++record_.collectionBehaviorWrites;
}

void Window::setFrame(const Rect& frame, bool display) {
  frame_ = frame;
  if (display) ++record_.frameDisplays;
}

void Window::orderFront() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  s.order.insert(s.order.begin(), OrderEntry{this, number_});
  visible_ = true;
}

void Window::orderBack() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  s.order.push_back(OrderEntry{this, number_});
  visible_ = true;
}

void Window::orderOut() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  visible_ = false;
}

bool Window::respondsToSelector(std::string_view selector) const {
  return privateSelectors_.find(selector) != privateSelectors_.end();
}

void Window::performBoolSelector(std::string_view selector, bool value) {
  if (!respondsToSelector(selector)) return;
  record_.boolSelectorCalls.insert_or_assign(std::string(selector), value);
}

std::shared_ptr<View> View::create() {
  std::shared_ptr<View> view(new View());
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.views[view.get()] = view;
  return view;
}

View::~View() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.views.erase(this);
}

std::shared_ptr<View> View::fromHandle(const void* handle) {
  if (!handle) return nullptr;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.views.find(handle);
  return it == s.views.end() ? nullptr : it->second.lock();
}

std::uint64_t pressedMouseButtons() { return state().pressedButtons.load(); }

// ---- character palette ----

namespace {
std::atomic<std::uint64_t> paletteRequests{0};
}  // namespace

void orderFrontCharacterPalette() { ++paletteRequests; }

std::uint64_t characterPaletteRequests() { return paletteRequests.load(); }

}  // namespace platform::appkit

namespace platform::testing {

void resetAppKit() {
  auto& s = appkit::state();
  std::lock_guard lock(s.mutex);
  s.resetLocked();
}

void setScreens(std::vector<appkit::Screen> list) {
  auto& s = appkit::state();
  std::lock_guard lock(s.mutex);
  s.screens = std::move(list);
}

void setPressedMouseButtons(std::uint64_t buttons) { appkit::state().pressedButtons = buttons; }

std::vector<std::int64_t> windowOrder() {
  auto& s = appkit::state();
  std::lock_guard lock(s.mutex);
  std::vector<std::int64_t> numbers;
  for (const auto& e : s.order) numbers.push_back(e.number);
  return numbers;
}

}  // namespace platform::testing
