#include "platform/appkit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "appkit_detail.h"
#include "journal_detail.h"
#include "platform/images.h"

namespace platform::detail {

void AppKitState::resetLocked() {
  screens = std::make_shared<const std::vector<appkit::Screen>>(
      std::vector<appkit::Screen>{appkit::Screen{appkit::Rect{0, 0, 1440, 900}, appkit::Rect{0, 0, 1440, 875}}});
  order.clear();
  pressedButtons = 0;
  mouse = {};
  active = true;
  keyWindow.reset();
  failDisplayCount = failDisplayList = false;
  appearance = appkit::Appearance::aqua;
  reduceMotion = false;
  completions.clear();
}

AppKitState& appkitState() {
  static AppKitState* s = new AppKitState;
  return *s;
}

}  // namespace platform::detail

namespace platform::appkit {
namespace {

using State = detail::AppKitState;

State& state() { return detail::appkitState(); }

void removeFromOrderLocked(State& s, const Window* window) {
  std::erase_if(s.order, [&](const detail::OrderEntry& e) { return e.window == window; });
}

}  // namespace

std::vector<Screen> screens() { return *screenList(); }

std::shared_ptr<const std::vector<Screen>> screenList() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.screens;
}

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
  const bool moved = frame.x != frame_.x || frame.y != frame_.y;
  frame_ = frame;
  if (display) ++record_.frameDisplays;
  if (!moved) return;
  if (auto delegate = delegate_.lock()) delegate->windowDidMove(*this);
}

void Window::setFrameOrigin(Point origin) { setFrame(Rect{origin.x, origin.y, frame_.width, frame_.height}, false); }

void Window::orderFront() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  s.order.insert(s.order.begin(), detail::OrderEntry{this, number_});
  visible_ = true;
}

void Window::orderBack() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  s.order.push_back(detail::OrderEntry{this, number_});
  visible_ = true;
}

void Window::orderOut() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  removeFromOrderLocked(s, this);
  visible_ = false;
}

void Window::makeKeyAndOrderFront() {
  orderFront();
  if (!canBecomeKey_) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.keyWindow = weak_from_this();
}

void Window::close() {
  if (closed_) return;
  closed_ = true;
  if (auto delegate = delegate_.lock()) delegate->windowWillClose(*this);
  orderOut();
  auto& s = state();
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

std::shared_ptr<View> View::create() {
  std::shared_ptr<View> view(new View());
  registerLive(view);
  return view;
}

void View::registerLive(const std::shared_ptr<View>& view) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.views[view.get()] = view;
}

View::~View() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.views.erase(this);
}

// ---- view tree, buttons, appearance, animations ----

Appearance systemAppearance() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.appearance;
}

bool reduceMotion() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.reduceMotion;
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
  auto& s = state();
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
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.views.find(handle);
  return it == s.views.end() ? nullptr : it->second.lock();
}

std::uint64_t pressedMouseButtons() { return state().pressedButtons.load(); }

// ---- events, monitors, cursors, main queue, displays ----

namespace {

using detail::mainQueue;
using detail::monitors;

MonitorId addMonitor(bool global, std::uint64_t mask, std::function<void(const Event&)> handler) {
  auto& m = monitors();
  std::lock_guard lock(m.mutex);
  if (!handler || (global ? m.failGlobal : m.failLocal)) return 0;
  const MonitorId id = m.next++;
  m.list.push_back({id, global, mask, std::make_shared<std::function<void(const Event&)>>(std::move(handler))});
  return id;
}

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

MonitorId addGlobalMonitor(std::uint64_t mask, std::function<void(const Event&)> handler) {
  return addMonitor(true, mask, std::move(handler));
}

MonitorId addLocalMonitor(std::uint64_t mask, std::function<void(const Event&)> handler) {
  return addMonitor(false, mask, std::move(handler));
}

void removeMonitor(MonitorId monitor) {
  auto& m = monitors();
  std::string note;
  {
    std::lock_guard lock(m.mutex);
    for (auto it = m.list.begin(); it != m.list.end(); ++it) {
      if (it->id != monitor) continue;
      note = std::string("monitor-removed ") + (it->global ? "global " : "local ") + hex(it->mask);
      m.list.erase(it);
      m.removalCount = ++m.removals;
      break;
    }
  }
  if (!note.empty()) detail::journal(note);
}

Point mouseLocation() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.mouse;
}

bool applicationIsActive() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.active;
}

std::shared_ptr<Window> keyWindow() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.keyWindow.lock();
}

std::shared_ptr<Image> Image::fromPngData(const std::vector<std::uint8_t>& bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto info = images::probe(data);
  if (!info || info->type != images::kPngType) return nullptr;
  // Decoding the whole image, within the codecs' limits, is what proves the data complete; the
  // pixels are not kept.
  try {
    images::decode(data);
  } catch (const images::ImageError&) {
    return nullptr;
  }
  std::shared_ptr<Image> image(new Image());
  image->pixelsWide_ = info->width;
  image->pixelsHigh_ = info->height;
  image->width_ = info->width;
  image->height_ = info->height;
  return image;
}

std::shared_ptr<Image> Image::systemSymbol(std::string name, std::optional<std::string> accessibilityDescription) {
  std::shared_ptr<Image> image(new Image());
  image->symbolName_ = std::move(name);
  image->accessibilityDescription_ = std::move(accessibilityDescription);
  // Symbols are drawn at the menu's text size.
  image->width_ = image->height_ = 16;
  return image;
}

std::shared_ptr<Cursor> Cursor::create(std::shared_ptr<Image> image, Point hotspot) {
  if (!image) return nullptr;
  std::shared_ptr<Cursor> cursor(new Cursor());
  cursor->image_ = std::move(image);
  cursor->hotspot_ = hotspot;
  return cursor;
}

std::shared_ptr<Cursor> Cursor::arrow() {
  auto& c = detail::appkitCursors();
  if (!c.arrow) c.arrow = std::shared_ptr<Cursor>(new Cursor());
  return c.arrow;
}

std::shared_ptr<Cursor> Cursor::current() {
  auto& c = detail::appkitCursors();
  if (!c.current) c.current = arrow();
  return c.current;
}

void Cursor::set() {
  auto& c = detail::appkitCursors();
  c.current = shared_from_this();
  ++c.sets;
}

void dispatchToMainQueue(std::function<void()> block) {
  auto& q = mainQueue();
  std::lock_guard lock(q.mutex);
  q.blocks.push_back(std::move(block));
}

std::optional<std::uint32_t> activeDisplayCount() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.failDisplayCount) return std::nullopt;
  return static_cast<std::uint32_t>(s.screens->size());
}

std::optional<std::vector<Rect>> activeDisplayBounds(std::uint32_t max) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.failDisplayList) return std::nullopt;
  std::vector<Rect> bounds;
  if (s.screens->empty()) return bounds;
  const Rect& primary = s.screens->front().frame;
  const double top = primary.y + primary.height;
  for (const auto& screen : *s.screens) {
    if (bounds.size() >= max) break;
    const Rect& f = screen.frame;
    bounds.push_back({f.x, top - f.y - f.height, f.width, f.height});
  }
  return bounds;
}

// ---- character palette ----

namespace {
std::atomic<std::uint64_t> paletteRequests{0};
}  // namespace

void orderFrontCharacterPalette() { ++paletteRequests; }

std::uint64_t characterPaletteRequests() { return paletteRequests.load(); }

// ---- event tracking queue, menus ----

using detail::popUps;
using detail::tracking;

Point eventScreenLocation(const Event& event) {
  if (!event.quartzLocation) return mouseLocation();
  const auto list = screenList();
  const double top = list->empty() ? 0 : list->front().frame.y + list->front().frame.height;
  return {event.quartzLocation->x, top - event.quartzLocation->y};
}

std::optional<Event> nextTrackingEvent(std::uint64_t mask) {
  auto& t = tracking();
  std::lock_guard lock(t.mutex);
  for (auto it = t.queue.begin(); it != t.queue.end(); ++it) {
    if (it->type < 0 || it->type >= 64 || !(mask & event::maskOf(it->type))) continue;
    Event taken = *it;
    t.queue.erase(it);
    return taken;
  }
  return std::nullopt;
}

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

namespace {
std::atomic<int> gActivationPolicy{static_cast<int>(ActivationPolicy::regular)};
}  // namespace

void setActivationPolicy(ActivationPolicy policy) { gActivationPolicy = static_cast<int>(policy); }
ActivationPolicy activationPolicy() { return static_cast<ActivationPolicy>(gActivationPolicy.load()); }

std::vector<std::shared_ptr<Window>> orderedWindows() {
  std::vector<const Window*> order;
  {
    auto& s = state();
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

namespace platform::detail {

// The visible window with this number, or null.
std::shared_ptr<appkit::Window> windowWithNumber(std::int64_t number) {
  auto& s = appkitState();
  std::lock_guard lock(s.mutex);
  for (const auto& e : s.order)
    if (e.number == number) return std::const_pointer_cast<appkit::Window>(e.window->weak_from_this().lock());
  return nullptr;
}

Monitors& monitors() {
  static Monitors* m = new Monitors;
  return *m;
}

Journal& journalState() {
  static Journal* j = new Journal;
  return *j;
}

Cursors& appkitCursors() {
  static Cursors* c = new Cursors;
  return *c;
}

MainQueue& mainQueue() {
  static MainQueue* q = new MainQueue;
  return *q;
}

Tracking& tracking() {
  static Tracking* t = new Tracking;
  return *t;
}

PopUps& popUps() {
  static PopUps* p = new PopUps;
  return *p;
}

void journal(const std::string& entry) {
  auto& j = journalState();
  std::lock_guard lock(j.mutex);
  if (j.on) j.entries.push_back(entry);
}

}  // namespace platform::detail
