// The status bar controller: who draws the bar each tick, the native panel's layout, collapsing,
// placement and saved position, the commands behind buttons and menu items, and the menus.
#include "status_bar/status_bar.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/json.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/images.h"
#include "platform/runloop.h"
#include "scene_files/scene_metadata.h"

namespace orvane {
namespace {

namespace files = platform::files;
namespace json = nivola::json;
namespace images = platform::images;
using appkit::Point;
using appkit::Rect;

constexpr double kExpandedWidth = 280, kExpandedHeight = 38;
constexpr double kCollapsedWidth = 35, kCollapsedHeight = 30;
constexpr double kSaveDelay = 0.2;

using scene::kStatusChinese, scene::kStatusChinesePunctuation, scene::kStatusFullWidth;

bool contains(const Rect& r, Point p) { return p.x >= r.x && p.x < r.maxX() && p.y >= r.y && p.y < r.maxY(); }

// Squared distance from the point to the nearest point of the rectangle.
double distanceSquared(const Rect& r, Point p) {
  const double dx = p.x < r.x ? r.x - p.x : (p.x > r.maxX() ? p.x - r.maxX() : 0);
  const double dy = p.y < r.y ? r.y - p.y : (p.y > r.maxY() ? p.y - r.maxY() : 0);
  return dx * dx + dy * dy;
}

// The size limited to the visible frame, then the origin clamped into it; the lower bound wins
// when the two cross.
Rect clampInto(Rect frame, const Rect& visible) {
  frame.width = std::min(frame.width, visible.width);
  frame.height = std::min(frame.height, visible.height);
  frame.x = std::max(std::min(frame.x, visible.maxX() - frame.width), visible.x);
  frame.y = std::max(std::min(frame.y, visible.maxY() - frame.height), visible.y);
  return frame;
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// NSStringFromRect.
std::string rectText(const Rect& r) {
  return "{{" + number(r.x) + ", " + number(r.y) + "}, {" + number(r.width) + ", " + number(r.height) + "}}";
}

// The system's "chevron.right" symbol, drawn here: a right-pointing chevron of 8 × 12 points.
std::shared_ptr<graphics::Bitmap> chevronRightSymbol() {
  graphics::CairoCanvas canvas(8, 12, 2);
  graphics::Path path;
  path.moveTo({2, 1.5}).lineTo({6, 6}).lineTo({2, 10.5});
  canvas.stroke(path, graphics::Color::white(0.41), 1.6);
  return std::make_shared<graphics::Bitmap>(canvas.bitmap());
}

double iconSide(const std::string& name) {
  if (name == "brand") return 24;
  if (name == "chevron" || name == "grip") return 10;
  return 15;
}

// Longest icon file read.
constexpr std::size_t kIconCap = 1 << 20;

}  // namespace

class QKNativeStatusBar::Delegate : public appkit::WindowDelegate {
 public:
  explicit Delegate(QKNativeStatusBar* bar) : bar_(bar) {}
  void windowDidMove(appkit::Window&) override { bar_->windowDidMove(); }

 private:
  QKNativeStatusBar* bar_;
};

QKNativeStatusBar::QKNativeStatusBar(std::string directory, Dispatch dispatch,
                                     std::optional<std::string> resourceFolder)
    : dispatch_(std::move(dispatch)),
      sharedDirectory_(std::move(directory)),
      resourceFolder_(std::move(resourceFolder)),
      leaseFile_(sharedDirectory_),
      delegate_(std::make_shared<Delegate>(this)),
      alive_(std::make_shared<QKNativeStatusBar*>(this)) {}

QKNativeStatusBar::~QKNativeStatusBar() {
  if (positionSave_) platform::runloop::RunLoop::main().cancelTimer(positionSave_);
  if (panel_) panel_->orderOut();
}

// ---- panel and layout ----

void QKNativeStatusBar::createPanel() {
  panel_ = QKMakeStatusPanel(Rect{0, 0, kExpandedWidth, kExpandedHeight}, appkit::style::nonactivatingPanel);
  panel_->setLevel(3);
  panel_->setHidesOnDeactivate(false);
  panel_->setOpaque(false);
  panel_->setBackgroundColor(graphics::Color::clear());
  panel_->setHasShadow(true);
  panel_->setMovableByWindowBackground(true);
  panel_->setCollectionBehavior(appkit::collection::canJoinAllSpaces | appkit::collection::fullScreenAuxiliary);
  panel_->setAccessibilityLabel(kStatusBarLabel);
  panel_->setDelegate(delegate_);
  background_ = appkit::View::make<QKStatusBackground>();
  background_->setFrame(Rect{0, 0, kExpandedWidth, kExpandedHeight});
  panel_->setContentView(background_);

  addButton("brand", "拖动状态栏", "brand", Rect{6, 7, 24, 24});
  addButton("mode", "中", "", Rect{34, 5, 24, 28});
  addButton("mode-menu", "输入模式", "chevron", Rect{58, 5, 17, 28});
  addButton("punctuation", "。，", "", Rect{77, 5, 29, 28});
  addButton("width", "切换全半角", "half", Rect{107, 5, 28, 28});
  addButton("keyboard", "屏幕键盘", "keyboard", Rect{142, 5, 28, 28});
  addButton("menu", "更多", "more", Rect{205, 5, 28, 28});
  grip_ = appkit::View::make<QKStatusGrip>();
  grip_->setFrame(Rect{236, 14, 12, 10});
  grip_->setImage(image("grip"));
  background_->addSubview(grip_);
  addButton("toggle-size", "收起状态栏", "", Rect{250, 5, 24, 28});
  background_->setBrandImage(buttons_["brand"]->image());
  updateCollapseButton();
}

void QKNativeStatusBar::addButton(const std::string& identifier, const std::string& title, const std::string& icon,
                                  const Rect& rect) {
  auto button = appkit::View::make<QKStatusDragButton>(title);
  std::weak_ptr<QKNativeStatusBar*> alive = alive_;
  button->setAction([alive](const std::shared_ptr<appkit::View>& sender) {
    if (auto bar = alive.lock()) (*bar)->clicked(sender);
  });
  button->setDraggable(identifier == "brand");
  button->setBordered(false);
  button->setFont(graphics::Font::system(14));
  button->setIdentifier(identifier);
  button->setToolTip(title);
  if (!icon.empty()) {
    button->setImage(image(icon));
    button->setImageOnly(true);
  }
  button->setFrame(rect);
  background_->addSubview(button);
  buttons_[identifier] = button;
}

std::shared_ptr<QKStatusDragButton> QKNativeStatusBar::button(const std::string& identifier) const {
  auto it = buttons_.find(identifier);
  return it == buttons_.end() ? nullptr : it->second;
}

std::shared_ptr<graphics::Bitmap> QKNativeStatusBar::image(const std::string& name) {
  if (auto it = icons_.find(name); it != icons_.end()) return it->second;
  std::string folder;
  if (resourceFolder_) {
    folder = *resourceFolder_;
  } else if (auto bundle = platform::bundle::Bundle::main()) {
    folder = bundle->resourcesPath();
  } else {
    return nullptr;
  }
  files::BoundedReadOptions options;
  options.cap = kIconCap;
  const auto read = files::readBounded(files::joinPath(folder, "status-icons/status-" + name + "-light.ico"), options);
  if (!read) return nullptr;
  std::vector<graphics::Bitmap> entries;
  try {
    images::Limits limits;
    limits.maxWidth = limits.maxHeight = 256;
    entries = images::decodeAll(read.data, limits);
  } catch (const images::ImageError&) {
    return nullptr;
  }
  if (entries.empty()) return nullptr;
  // The sharpest entry: the largest, drawn at the icon's size in points.
  const auto* best = &entries.front();
  for (const auto& entry : entries)
    if (entry.width > best->width) best = &entry;
  auto bitmap = std::make_shared<graphics::Bitmap>(*best);
  bitmap->pointWidth = bitmap->pointHeight = iconSide(name);
  icons_[name] = bitmap;
  return bitmap;
}

void QKNativeStatusBar::updateCollapseButton() {
  auto toggle = button("toggle-size");
  if (!toggle) return;
  const std::string label = collapsed_ ? "展开状态栏" : "收起状态栏";
  toggle->setImage(collapsed_ ? nullptr : chevronRightSymbol());
  toggle->setDraggable(collapsed_);
  toggle->setImageOnly(true);
  toggle->setToolTip(label);
  toggle->setAccessibilityLabel(label);
  toggle->setFrame(collapsed_ ? Rect{0, 0, kCollapsedWidth, kCollapsedHeight} : Rect{250, 5, 24, 28});
}

void QKNativeStatusBar::toggleCollapsed() {
  if (!panel_) return;
  const Rect old = panel_->frame();
  const auto screen = screenForPosition(Point{old.x + old.width / 2, old.y + old.height / 2});
  collapsed_ = !collapsed_;
  Rect frame{0, old.y, collapsed_ ? kCollapsedWidth : kExpandedWidth, collapsed_ ? kCollapsedHeight : kExpandedHeight};
  // The right edge stays where it was.
  frame.x = old.x + old.width - frame.width;
  if (screen) frame = clampInto(frame, screen->visibleFrame);
  for (const auto& [identifier, view] : buttons_)
    if (identifier != "toggle-size") view->setHidden(collapsed_);
  if (grip_) grip_->setHidden(collapsed_);
  background_->setCollapsed(collapsed_);
  updateCollapseButton();
  panel_->setFrame(frame, true);
  background_->setFrame(Rect{0, 0, frame.width, frame.height});
  background_->setNeedsDisplay(true);
}

std::optional<appkit::Screen> QKNativeStatusBar::screenForPosition(Point point) const {
  const auto list = appkit::screenList();
  if (list->empty()) return std::nullopt;
  for (const auto& screen : *list)
    if (contains(screen.visibleFrame, point)) return screen;
  // The main screen is the one to beat; another wins only when strictly nearer.
  const appkit::Screen* nearest = &list->front();
  double best = distanceSquared(nearest->visibleFrame, point);
  for (const auto& screen : *list) {
    const double d = distanceSquared(screen.visibleFrame, point);
    if (d < best) {
      best = d;
      nearest = &screen;
    }
  }
  return *nearest;
}

void QKNativeStatusBar::position() {
  if (!panel_) return;
  const auto mouseScreen = screenForPosition(appkit::mouseLocation());
  if (!mouseScreen) return;
  Rect visible = mouseScreen->visibleFrame;
  Point origin;
  if (positioned_) {
    const Rect f = panel_->frame();
    const auto screen = screenForPosition(Point{f.x + f.width / 2, f.y + f.height / 2});
    visible = (screen ? *screen : *mouseScreen).visibleFrame;
    origin = Point{f.x, f.y};
  } else {
    origin = Point{visible.maxX() - kExpandedWidth - 16, visible.y + 16};
    if (const auto saved = QKReadStatusPosition(sharedDirectory_)) {
      origin = *saved;
      const auto screen = screenForPosition(origin);
      visible = (screen ? *screen : *mouseScreen).visibleFrame;
    }
    // The badge keeps the expanded bar's right edge.
    if (collapsed_) origin.x += kExpandedWidth - kCollapsedWidth;
  }
  const Rect frame = clampInto(Rect{origin.x, origin.y, collapsed_ ? kCollapsedWidth : kExpandedWidth,
                                    collapsed_ ? kCollapsedHeight : kExpandedHeight},
                               visible);
  if (!(panel_->frame() == frame)) {
    panel_->setFrame(frame, true);
    background_->setFrame(Rect{0, 0, frame.width, frame.height});
  }
  positioned_ = true;
}

void QKNativeStatusBar::windowDidMove() {
  // The first placement is not a move of the user's.
  if (!positioned_) return;
  auto& loop = platform::runloop::RunLoop::main();
  if (positionSave_) loop.cancelTimer(positionSave_);
  std::weak_ptr<QKNativeStatusBar*> alive = alive_;
  positionSave_ = loop.addTimer(kSaveDelay, false, [alive] {
    if (auto bar = alive.lock()) {
      (*bar)->positionSave_ = 0;
      (*bar)->savePosition();
    }
  });
}

void QKNativeStatusBar::savePosition() {
  if (!panel_) return;
  const Rect f = panel_->frame();
  const nlohmann::json position = {{"version", 1}, {"x", f.maxX() - kExpandedWidth}, {"y", f.y}};
  const auto text = json::tryDumpCompact(position);
  if (!text) return;
  const std::string path = files::joinPath(sharedDirectory_, kStatusPositionFile);
  try {
    // Private from the start: the temporary file is made 0600 and renamed into place.
    files::writeFileAtomic(path, *text, files::WriteOptions{0600, false, false});
    files::setPermissions(path, 0600);
  } catch (const files::FileError&) {
    // The next move tries again.
  }
}

// ---- who draws the bar ----

namespace {

// Each tick brings the same keys with a new "time": their values are assigned in place instead
// of the whole object being rebuilt.
void assignMetadata(nlohmann::json& target, const nlohmann::json& source) {
  bool sameKeys = target.is_object() && source.is_object() && target.size() == source.size();
  for (auto from = source.begin(), to = target.cbegin(); sameKeys && from != source.end(); ++from, ++to)
    sameKeys = from.key() == to.key();
  if (!sameKeys) {
    target = source;
    return;
  }
  auto to = target.begin();
  for (auto from = source.begin(); from != source.end(); ++from, ++to)
    if (*to != *from) *to = *from;
}

}  // namespace

std::optional<std::string> QKNativeStatusBar::update(const nlohmann::json& metadata) {
  assignMetadata(metadata_, metadata);
  const scene::SceneMetadata scene = scene::readSceneMetadata(metadata);
  const std::uint64_t context = scene.contextOrZero();
  if (context != context_) {
    // A new activation shows a bar the user hid.
    context_ = context;
    hiddenByUser_ = false;
  }
  const bool visible = scene.visible;
  const nlohmann::json* leaseValue = nullptr;
  if (visible || scene.desktopAllowed) leaseValue = leaseFile_.read();
  const double now = static_cast<double>(platform::clock::wallClockMillis());
  auto owner = QKStatusOverlayOwner(leaseValue, metadata, now);
  if (!owner)
    presentationLease_ = nullptr;
  else if (presentationLease_ != *leaseValue)
    presentationLease_ = *leaseValue;

  const bool shown = visible && !owner && !hiddenByUser_ && !QKStatusVersion1LeaseHolds(leaseValue, metadata, now);
  if (!shown) {
    if (panel_ && panel_->isVisible()) panel_->orderOut();
    return owner;
  }
  if (!panel_) createPanel();
  const std::uint64_t status = scene.status;
  auto mode = button("mode");
  const std::string modeTitle = (status & kStatusChinese) ? "中" : "英";
  if (mode->title() != modeTitle) {
    mode->setTitle(modeTitle);
    mode->setToolTip("切换中英文");
  }
  auto punctuation = button("punctuation");
  const bool chinesePunctuation = status & kStatusChinesePunctuation;
  const std::string punctuationTitle = chinesePunctuation ? "。，" : ".,";
  if (punctuation->title() != punctuationTitle) {
    punctuation->setTitle(punctuationTitle);
    punctuation->setToolTip(chinesePunctuation ? "中文标点" : "英文标点");
  }
  auto width = button("width");
  const auto widthImage = image((status & kStatusFullWidth) ? "full" : "half");
  if (width->image() != widthImage) width->setImage(widthImage);

  std::string geometry;
  for (const auto& screen : *appkit::screenList()) {
    if (!geometry.empty()) geometry += ";";
    geometry += rectText(screen.visibleFrame);
  }
  if (!(positioned_ && panel_->isVisible() && geometry == screenGeometry_)) {
    position();
    screenGeometry_ = geometry;
  }
  // Brought to the front without activating the application (the panel is non-activating).
  if (!panel_->isVisible()) panel_->orderFront();
  return std::nullopt;
}

// ---- commands ----

void QKNativeStatusBar::dispatch(const std::string& command) {
  if (dispatch_) dispatch_(command, context_);
}

void QKNativeStatusBar::execute(const std::string& command) {
  if (command == "brand" || command == "home" || command == "input-method") return;
  if (command == "toggle-size") {
    toggleCollapsed();
  } else if (command == "menu" || command == "mode-menu") {
    showMenu();
  } else if (command == "reset-position") {
    positioned_ = false;
    try {
      files::removeItem(files::joinPath(sharedDirectory_, kStatusPositionFile));
    } catch (const files::FileError&) {
    }
    position();
  } else if (command == "hide-status") {
    hiddenByUser_ = true;
    if (panel_) panel_->orderOut();
  } else if (command == "show-status") {
    hiddenByUser_ = false;
    const nlohmann::json metadata = metadata_;
    update(metadata);
  } else if (command == "chinese" || command == "english") {
    const bool chinese = scene::readSceneMetadata(metadata_).has(kStatusChinese);
    if (chinese != (command == "chinese")) dispatch("mode");
  } else if (command == "chinese-punctuation" || command == "english-punctuation") {
    const bool chinese = scene::readSceneMetadata(metadata_).has(kStatusChinesePunctuation);
    if (chinese != (command == "chinese-punctuation")) dispatch("punctuation");
  } else {
    dispatch(command);
  }
}

void QKNativeStatusBar::clicked(const std::shared_ptr<appkit::View>& button) {
  if (button) execute(button->identifier());
}

// ---- menus ----

std::shared_ptr<appkit::Menu> QKNativeStatusBar::menuForTarget(appkit::MenuItem::Action action,
                                                               const nlohmann::json& metadata,
                                                               bool includeSystemSettings) const {
  auto menu = appkit::Menu::create("Orvane输入");
  menu->setAutoenablesItems(false);
  const scene::SceneMetadata scene = scene::readSceneMetadata(metadata);
  const bool visible = scene.visible;
  const std::uint64_t status = scene.status;
  const auto tag = static_cast<std::int64_t>(scene.contextOrZero());
  auto add = [&](const std::string& title, const std::string& command, bool checked, bool enabled) {
    auto item = appkit::MenuItem::create(title, "");
    item->setAction(action);
    item->setRepresentedObject(command);
    item->setTag(tag);
    item->setState(checked ? 1 : 0);
    item->setEnabled(enabled);
    menu->addItem(item);
  };
  add("符号与表情", "symbols", false, visible);
  add("剪贴板", "clipboard", false, visible);
  menu->addItem(appkit::MenuItem::separator());
  add("中文", "chinese", status & kStatusChinese, visible);
  add("English", "english", !(status & kStatusChinese), visible);
  add("全角输入", "width", status & kStatusFullWidth, visible);
  menu->addItem(appkit::MenuItem::separator());
  add("中文标点", "chinese-punctuation", status & kStatusChinesePunctuation, visible);
  add("英文标点", "english-punctuation", !(status & kStatusChinesePunctuation), visible);
  menu->addItem(appkit::MenuItem::separator());
  add("重置位置", "reset-position", false, true);
  if (includeSystemSettings) add("macOS 键盘设置", "system-settings", false, true);
  if (hiddenByUser_)
    add("显示状态栏", "show-status", false, true);
  else
    add("隐藏状态栏", "hide-status", false, true);
  return menu;
}

void QKNativeStatusBar::menuAction(const appkit::MenuItem& item) {
  const auto command = json::stringValue(item.representedObject());
  if (!command || item.tag() != static_cast<std::int64_t>(context_)) return;
  execute(*command);
}

std::shared_ptr<appkit::Menu> QKNativeStatusBar::inputMenu() {
  std::weak_ptr<QKNativeStatusBar*> alive = alive_;
  return menuForTarget(
      [alive](const std::shared_ptr<appkit::MenuItem>& item) {
        if (auto bar = alive.lock(); bar && item) (*bar)->menuAction(*item);
      },
      metadata_, true);
}

std::shared_ptr<appkit::Menu> QKNativeStatusBar::systemInputMenuForController(appkit::MenuItem::Action action,
                                                                              const nlohmann::json& metadata) const {
  return menuForTarget(std::move(action), metadata, false);
}

void QKNativeStatusBar::performSystemMenuItem(const appkit::MenuItem& item, const nlohmann::json& metadata) {
  const auto command = json::stringValue(item.representedObject());
  if (!command || !item.isEnabled() || *command == "system-settings") return;
  const std::uint64_t context = scene::readSceneMetadata(metadata).contextOrZero();
  if (static_cast<std::int64_t>(context) != item.tag()) return;
  if (context != context_) {
    context_ = context;
    hiddenByUser_ = false;
  }
  metadata_ = metadata;
  execute(*command);
}

void QKNativeStatusBar::showMenu() { inputMenu()->popUp(nullptr, appkit::mouseLocation(), nullptr); }

}  // namespace orvane
