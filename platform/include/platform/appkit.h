#pragma once
// AppKit stand-in: screens, windows and their views, the mouse buttons. Simulated in memory.
// Window and view objects are touched on the main thread only (platform::runloop::RunLoop::isMainThread),
// as in AppKit; the registry of live views and the global facts may be read from any thread.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/graphics.h"
#include "platform/json.h"

namespace platform::appkit {

// One geometry for the whole platform: AppKit's rects and points are the drawing canvas's.
using graphics::Point;
using graphics::Rect;

// Screen frames in global coordinates, origin at the bottom-left of the primary screen, y up.
struct Screen {
  Rect frame;
  Rect visibleFrame;
  // Device pixels a point (2 on a Retina display).
  double backingScale = 1;
};

// Every screen, the primary (menu-bar) screen first. Empty on a machine without displays.
std::vector<Screen> screens();
// The same list without a copy, for code that reads it once per input event.
std::shared_ptr<const std::vector<Screen>> screenList();

// NSWindowCollectionBehavior flags that the system code names.
namespace collection {
inline constexpr std::uint64_t canJoinAllSpaces = 1u << 0;
inline constexpr std::uint64_t stationary = 1u << 4;
inline constexpr std::uint64_t ignoresCycle = 1u << 6;
inline constexpr std::uint64_t fullScreenAuxiliary = 1u << 8;
inline constexpr std::uint64_t primary = 1u << 16;
inline constexpr std::uint64_t auxiliary = 1u << 17;
inline constexpr std::uint64_t canJoinAllApplications = 1u << 18;
}  // namespace collection

// NSWindowStyleMask flags that the system code names.
namespace style {
inline constexpr std::uint64_t titled = 1u << 0;
inline constexpr std::uint64_t closable = 1u << 1;
inline constexpr std::uint64_t resizable = 1u << 3;
inline constexpr std::uint64_t nonactivatingPanel = 1u << 7;
}  // namespace style

inline constexpr std::int32_t normalWindowLevel = 0;
inline constexpr std::int32_t floatingWindowLevel = 3;

class View;
class Window;
struct Event;

// NSWindowDelegate: the notifications a window sends its delegate.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // The window's origin changed (a programmatic frame change or a drag).
  virtual void windowDidMove(Window&) {}
  // The window is about to close (close(), or the user's click on its close button).
  virtual void windowWillClose(Window&) {}
};

// NSAppearance names the windows use.
enum class Appearance { aqua, darkAqua };
// The system's appearance (System Settings, Appearance).
Appearance systemAppearance();
// accessibilityDisplayShouldReduceMotion.
bool reduceMotion();

class Window : public std::enable_shared_from_this<Window> {
 public:
  struct Options {
    Rect frame;
    std::uint64_t styleMask = style::titled;
    std::int32_t level = normalWindowLevel;
    std::uint64_t collectionBehavior = 0;
    bool visible = true;
    bool ignoresMouseEvents = false;
    // Private selectors this window's class implements (they exist on some systems only).
    std::set<std::string> privateSelectors;
    // A panel that never becomes the key or main window (an NSPanel subclass saying NO).
    bool canBecomeKey = true;
    bool canBecomeMain = true;
  };

  // A new window with an empty content view, ordered in front of the others when visible.
  static std::shared_ptr<Window> create(const Options& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The window server's number for this window (unique in the process, never 0).
  std::int64_t windowNumber() const { return number_; }
  std::shared_ptr<View> contentView() const { return contentView_; }

  std::int32_t level() const { return level_; }
  void setLevel(std::int32_t level) { level_ = level; }
  std::uint64_t collectionBehavior() const { return collectionBehavior_; }
  void setCollectionBehavior(std::uint64_t behavior);
  bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
  void setHidesOnDeactivate(bool hides) { hidesOnDeactivate_ = hides; }
  bool hasShadow() const { return hasShadow_; }
  void setHasShadow(bool shadow) { hasShadow_ = shadow; }
  bool isVisible() const { return visible_; }
  bool ignoresMouseEvents() const { return ignoresMouseEvents_; }
  void setIgnoresMouseEvents(bool ignores) { ignoresMouseEvents_ = ignores; }
  // NSWindowSharingType: whether screen capture may read the window (read-only by default).
  enum class SharingType { none, readOnly };
  SharingType sharingType() const { return sharingType_; }
  void setSharingType(SharingType type) { sharingType_ = type; }
  std::uint64_t styleMask() const { return styleMask_; }
  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame, bool display);

  void orderFront();
  void orderBack();
  void orderOut();
  // makeKeyAndOrderFront: in front of the others and the key window (when it can become key).
  void makeKeyAndOrderFront();
  // close: tells the delegate (windowWillClose), then takes the window off the screen.
  void close();
  bool isClosed() const { return closed_; }

  // ---- content, appearance and drawing ----
  // Replaces the content view (null: none); the old one leaves the window.
  void setContentView(const std::shared_ptr<View>& view);
  bool canBecomeKeyWindow() const { return canBecomeKey_; }
  bool canBecomeMainWindow() const { return canBecomeMain_; }
  graphics::Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const graphics::Color& colour) { backgroundColor_ = colour; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque) { opaque_ = opaque; }
  // The window's own appearance; nothing follows the system's.
  std::optional<Appearance> appearance() const { return appearance_; }
  void setAppearance(std::optional<Appearance> appearance) { appearance_ = appearance; }
  Appearance effectiveAppearance() const;
  std::string accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  std::string title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  // The content view tree drawn into a canvas of the window's size (origin top left): the
  // background colour, then the views.
  void draw(graphics::Canvas& canvas) const;
  // The same, rasterised with cairo at that many pixels a point.
  graphics::Bitmap render(double scale = 1) const;
  // The backing scale of the screen holding the window's origin (the main screen's when none
  // does; 1 without screens).
  double backingScaleFactor() const;

  bool respondsToSelector(std::string_view selector) const;
  // Calls a private selector taking one BOOL. Does nothing when the window does not respond to it.
  void performBoolSelector(std::string_view selector, bool value);

  // ---- delegate and moving ----
  // The delegate is held weakly, as AppKit does.
  void setDelegate(std::weak_ptr<WindowDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<WindowDelegate> delegate() const { return delegate_.lock(); }
  bool isMovableByWindowBackground() const { return movableByBackground_; }
  void setMovableByWindowBackground(bool movable) { movableByBackground_ = movable; }
  // convertPointToScreen: a point of the window's coordinates (origin bottom left) on the screen.
  Point convertPointToScreen(Point point) const { return {frame_.x + point.x, frame_.y + point.y}; }
  // The window's origin moved to the point (setFrameOrigin:).
  void setFrameOrigin(Point origin);

  // What the window has been told, for tests.
  struct Record {
    int collectionBehaviorWrites = 0;
    int frameDisplays = 0;
    std::map<std::string, bool, std::less<>> boolSelectorCalls;
  };
  const Record& record() const { return record_; }

 private:
  explicit Window(const Options& options);

  std::int64_t number_;
  std::shared_ptr<View> contentView_;
  Rect frame_;
  std::uint64_t styleMask_;
  std::int32_t level_;
  std::uint64_t collectionBehavior_;
  bool visible_;
  bool ignoresMouseEvents_;
  bool hidesOnDeactivate_ = false;
  bool hasShadow_ = true;
  SharingType sharingType_ = SharingType::readOnly;
  bool canBecomeKey_ = true;
  bool canBecomeMain_ = true;
  graphics::Color backgroundColor_ = graphics::Color::white(0.93);
  bool opaque_ = true;
  std::optional<Appearance> appearance_;
  std::string accessibilityLabel_;
  std::string title_;
  std::set<std::string, std::less<>> privateSelectors_;
  Record record_;
  std::weak_ptr<WindowDelegate> delegate_;
  bool movableByBackground_ = false;
  bool closed_ = false;
};

// An NSView: a frame in its superview's coordinates, subviews drawn after (above) their
// superview, in order. Subclasses draw into a graphics::Canvas whose origin is the view's top left
// when it is flipped and its bottom left (y up) when it is not. Views of a subclass are made with
// View::make so that fromHandle knows them.
class View : public std::enable_shared_from_this<View> {
 public:
  // A view that is in no window.
  static std::shared_ptr<View> create();
  template <class T, class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    std::shared_ptr<T> view(new T(std::forward<Args>(args)...));
    registerLive(view);
    return view;
  }
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The window the view is in (through its superviews), or null.
  std::shared_ptr<Window> window() const;

  // The view a raw handle (a view pointer handed out earlier) names, or null when the pointer is
  // not a live view: a stale or forged handle never reaches freed memory.
  static std::shared_ptr<View> fromHandle(const void* handle);

  // ---- the view tree and drawing ----
  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame) { frame_ = frame; }
  Rect bounds() const { return Rect{0, 0, frame_.width, frame_.height}; }
  virtual bool isFlipped() const { return false; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // Adds the view on top of the others, or just below `below` when that is a subview.
  void addSubview(const std::shared_ptr<View>& view, const std::shared_ptr<View>& below = nullptr);
  void removeFromSuperview();
  std::string identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  std::string accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  bool wantsLayer() const { return wantsLayer_; }
  void setWantsLayer(bool wants) { wantsLayer_ = wants; }
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay(bool needs) { needsDisplay_ = needs; }
  virtual bool acceptsFirstResponder() const { return false; }
  virtual bool acceptsFirstMouse() const { return false; }
  // A mouse press in the view (testing::mouseDown sends it); nothing by default.
  virtual void mouseDown(const Event&) {}
  // A press here may drag a window that is movable by its background (controls keep it).
  virtual bool mouseDownCanMoveWindow() const { return true; }
  // The deepest visible view under a point of the superview's coordinates, or null.
  virtual std::shared_ptr<View> hitTest(Point pointInSuperview);
  // drawRect: the view's own content, in its own coordinates. Nothing by default.
  virtual void draw(graphics::Canvas&) {}
  // The view and its subviews, hidden ones left out, in the canvas's current space (the
  // superview's, y down when it is flipped and up when it is not).
  void drawTree(graphics::Canvas& canvas, bool superviewFlipped);

  // ---- layer animations, keyed by name ----
  // A Core Animation group: property key path -> (from, to), played over `duration` seconds.
  struct Animation {
    std::map<std::string, std::pair<double, double>> values;
    double duration = 0;
    std::string timing;  // "easeOut", "linear", ...
  };
  // Adds the animation under the name inside a transaction whose completion runs once the
  // animation has finished or been removed (a replaced animation counts as removed). Completions
  // run later, on the main thread, as Core Animation calls them (testing::completeAnimations).
  void addAnimation(const std::string& name, Animation animation, std::function<void()> completion = {});
  void removeAnimation(const std::string& name);
  const Animation* animation(const std::string& name) const;
  std::vector<std::string> animationNames() const;

 protected:
  View() = default;
  // Window-relative code reaches the tree through these.
  static void registerLive(const std::shared_ptr<View>& view);

 private:
  friend class Window;
  friend void finishAnimationsOf(View& view);
  std::weak_ptr<Window> window_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  Rect frame_;
  bool hidden_ = false;
  bool wantsLayer_ = false;
  bool needsDisplay_ = false;
  std::string identifier_;
  std::string accessibilityLabel_;
  struct RunningAnimation {
    Animation animation;
    std::function<void()> completion;
  };
  std::map<std::string, RunningAnimation> animations_;
};

// An NSButton: a title drawn centred in its font and tint colour; a click (performClick) calls the
// action with the button as the sender when it is enabled.
class Button : public View {
 public:
  static std::shared_ptr<Button> create(std::string title = {}) { return make<Button>(std::move(title)); }

  std::string title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  graphics::Font font() const { return font_; }
  void setFont(graphics::Font font) { font_ = std::move(font); }
  std::optional<graphics::Color> contentTintColor() const { return tint_; }
  void setContentTintColor(std::optional<graphics::Color> colour) { tint_ = colour; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered) { bordered_ = bordered; }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  // Target and action in one: called with the sender.
  using Action = std::function<void(const std::shared_ptr<View>& sender)>;
  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  void performClick();
  void draw(graphics::Canvas& canvas) override;
  // The ordinary button behaviour: a press released inside clicks.
  void mouseDown(const Event& event) override;
  bool mouseDownCanMoveWindow() const override { return false; }
  std::string toolTip() const { return toolTip_; }
  void setToolTip(std::string tip) { toolTip_ = std::move(tip); }
  // The image drawn instead of the title when imageOnly, centred, at its point size.
  std::shared_ptr<graphics::Bitmap> image() const { return image_; }
  void setImage(std::shared_ptr<graphics::Bitmap> image) { image_ = std::move(image); }
  bool imageOnly() const { return imageOnly_; }
  void setImageOnly(bool only) { imageOnly_ = only; }

 protected:
  explicit Button(std::string title) : title_(std::move(title)) {}
  friend class View;

 private:
  std::string title_;
  graphics::Font font_ = graphics::Font::system(13);
  std::optional<graphics::Color> tint_;
  bool enabled_ = true;
  bool bordered_ = true;
  std::int64_t tag_ = 0;
  Action action_;
  std::string toolTip_;
  std::shared_ptr<graphics::Bitmap> image_;
  bool imageOnly_ = false;
};

// ---- labels and scroll views ----
// A label: a non-editable NSTextField drawing its text in its font and colour, wrapped at word
// boundaries or on one line cut at the tail. A layer background (CALayer backgroundColor and
// cornerRadius) fills the bounds under the text.
class Label : public View {
 public:
  static std::shared_ptr<Label> create(std::string text = {}) { return make<Label>(std::move(text)); }

  std::string stringValue() const { return text_; }
  void setStringValue(std::string text) { text_ = std::move(text); }
  graphics::Font font() const { return style_.font; }
  void setFont(graphics::Font font) { style_.font = std::move(font); }
  graphics::Color textColor() const { return style_.colour; }
  void setTextColor(const graphics::Color& colour) { style_.colour = colour; }
  graphics::TextAlignment alignment() const { return style_.alignment; }
  void setAlignment(graphics::TextAlignment alignment) { style_.alignment = alignment; }
  // True: wraps at word boundaries; false: one line, "…" at the tail.
  bool wraps() const { return style_.lineBreak == graphics::LineBreak::wordWrap; }
  void setWraps(bool wraps);
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool selectable) { selectable_ = selectable; }
  bool isEditable() const { return false; }
  std::optional<graphics::Color> layerBackgroundColor() const { return layerBackground_; }
  void setLayerBackgroundColor(std::optional<graphics::Color> colour) { layerBackground_ = colour; }
  double layerCornerRadius() const { return layerCornerRadius_; }
  void setLayerCornerRadius(double radius) { layerCornerRadius_ = radius; }
  // The text style the label draws with.
  const graphics::TextStyle& textStyle() const { return style_; }
  void draw(graphics::Canvas& canvas) override;

 protected:
  explicit Label(std::string text);
  friend class View;

 private:
  std::string text_;
  graphics::TextStyle style_;
  bool selectable_ = false;
  std::optional<graphics::Color> layerBackground_;
  double layerCornerRadius_ = 0;
};

// An NSScrollView: shows the part of its document view that starts `scrollOffset` points below
// the document's top, clipped to its own bounds. Scrollers overlay the content.
class ScrollView : public View {
 public:
  static std::shared_ptr<ScrollView> create() { return make<ScrollView>(); }

  std::shared_ptr<View> documentView() const { return document_; }
  // Replaces the document (null: none), scrolled to its top.
  void setDocumentView(const std::shared_ptr<View>& document);
  bool hasVerticalScroller() const { return hasVerticalScroller_; }
  void setHasVerticalScroller(bool has) { hasVerticalScroller_ = has; }
  bool hasHorizontalScroller() const { return hasHorizontalScroller_; }
  void setHasHorizontalScroller(bool has) { hasHorizontalScroller_ = has; }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
  graphics::Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const graphics::Color& colour) { backgroundColor_ = colour; }
  double scrollOffset() const { return offset_; }
  // Scrolls vertically, kept between the top and the document's last screenful.
  void scrollTo(double offset);
  bool isFlipped() const override { return true; }
  void draw(graphics::Canvas& canvas) override;

 protected:
  ScrollView() = default;
  friend class View;

 private:
  std::shared_ptr<View> document_;
  bool hasVerticalScroller_ = false;
  bool hasHorizontalScroller_ = false;
  bool drawsBackground_ = true;
  graphics::Color backgroundColor_ = graphics::Color::white(1);
  double offset_ = 0;
};

// Bit i set while mouse button i is down (bit 0: the primary button).
std::uint64_t pressedMouseButtons();

// ---- events, event monitors, mouse, application, cursors, main queue, displays ----------

// NSEventType values the system code names.
namespace event {
inline constexpr int leftMouseDown = 1;
inline constexpr int leftMouseUp = 2;
inline constexpr int rightMouseDown = 3;
inline constexpr int rightMouseUp = 4;
inline constexpr int mouseMoved = 5;
inline constexpr int leftMouseDragged = 6;
inline constexpr int rightMouseDragged = 7;
inline constexpr int mouseEntered = 8;
inline constexpr int mouseExited = 9;
inline constexpr int keyDown = 10;
inline constexpr int keyUp = 11;
inline constexpr int flagsChanged = 12;
inline constexpr int cursorUpdate = 17;
inline constexpr int scrollWheel = 22;
inline constexpr int otherMouseDown = 25;
inline constexpr int otherMouseUp = 26;
inline constexpr int otherMouseDragged = 27;
// NSEventMaskFromType.
constexpr std::uint64_t maskOf(int type) { return std::uint64_t{1} << type; }
}  // namespace event

// NSEventModifierFlags bits the system code names.
namespace modifier {
inline constexpr std::uint64_t shift = 1u << 17;
inline constexpr std::uint64_t control = 1u << 18;
inline constexpr std::uint64_t option = 1u << 19;
inline constexpr std::uint64_t command = 1u << 20;
}  // namespace modifier

// One NSEvent, as a monitor sees it.
struct Event {
  int type = 0;
  std::uint64_t modifierFlags = 0;
  // The window the event belongs to (0: none).
  std::int64_t windowNumber = 0;
  std::int64_t buttonNumber = 0;
  std::int64_t clickCount = 0;
  double scrollingDeltaX = 0;
  double scrollingDeltaY = 0;
  std::uint16_t keyCode = 0;
  bool isARepeat = false;
  // The location of the Quartz event behind it (global, origin top-left of the primary screen, y
  // down); nothing when the event has no Quartz event.
  std::optional<Point> quartzLocation{};
};

// The event's location on the screen in AppKit's global coordinates (origin bottom left of the
// primary screen, y up): its Quartz location turned over, or the mouse location without one.
Point eventScreenLocation(const Event& event);

// nextEventMatchingMask:untilDate:inMode:NSEventTrackingRunLoopMode dequeue:YES — the first
// queued event whose type is in the mask, taken off the queue; others stay queued. Simulated: the
// queue holds what tests feed it and, never blocking, answers nothing at once when it holds no
// matching event (a real wait "without limit" would end the same way once the events stop).
std::optional<Event> nextTrackingEvent(std::uint64_t mask);

// An installed monitor; 0 is no monitor.
using MonitorId = std::uint64_t;
// addGlobalMonitorForEventsMatchingMask: events of the mask sent to other applications, on the
// main thread. 0 when the monitor could not be installed.
MonitorId addGlobalMonitor(std::uint64_t mask, std::function<void(const Event&)> handler);
// addLocalMonitorForEventsMatchingMask: events of the mask sent to this application, before it
// handles them; the handler passes every event on unchanged. 0 when it could not be installed.
MonitorId addLocalMonitor(std::uint64_t mask, std::function<void(const Event&)> handler);
// removeMonitor: the handler is not called again, even by an event being dispatched right now.
void removeMonitor(MonitorId monitor);

// NSEvent mouseLocation: global coordinates, origin at the bottom-left of the primary screen.
Point mouseLocation();

// NSApplication: whether the application is active, and its key window (null: none).
bool applicationIsActive();
std::shared_ptr<Window> keyWindow();

// NSApplication runModalForWindow: shows the window in front as the key window and runs the
// main run loop until stopModal() is called (a window delegate usually calls it when the window
// closes). Simulated: the test's modal-window responder acts as the user while the loop runs;
// the headless one closes the window at once. Main thread only.
void runModalForWindow(const std::shared_ptr<Window>& window);
// NSApplication stopModal: the innermost modal loop ends once its current pass is done.
void stopModal();

// NSImageView: its image drawn centred in the view, scaled as its image scaling says.
class ImageView : public View {
 public:
  enum class Scaling { proportionallyDown, none, proportionallyUpOrDown };
  static std::shared_ptr<ImageView> create(std::shared_ptr<graphics::Bitmap> image) {
    return make<ImageView>(std::move(image));
  }
  std::shared_ptr<graphics::Bitmap> image() const { return image_; }
  void setImage(std::shared_ptr<graphics::Bitmap> image) { image_ = std::move(image); }
  Scaling imageScaling() const { return scaling_; }
  void setImageScaling(Scaling scaling) { scaling_ = scaling; }
  // Where the image lands in the view's bounds.
  Rect imageRect() const;
  void draw(graphics::Canvas& canvas) override;

 private:
  friend class View;
  explicit ImageView(std::shared_ptr<graphics::Bitmap> image) : image_(std::move(image)) {}
  std::shared_ptr<graphics::Bitmap> image_;
  Scaling scaling_ = Scaling::proportionallyDown;
};

// NSImage made from encoded bytes: nothing unless the bytes are a PNG that decodes completely.
class Image {
 public:
  static std::shared_ptr<Image> fromPngData(const std::vector<std::uint8_t>& bytes);
  // imageWithSystemSymbolName:accessibilityDescription:. Simulated: every name gives an image
  // that keeps its name (empty for images made otherwise) and description.
  static std::shared_ptr<Image> systemSymbol(std::string name, std::optional<std::string> accessibilityDescription);
  const std::string& symbolName() const { return symbolName_; }
  const std::optional<std::string>& accessibilityDescription() const { return accessibilityDescription_; }
  std::uint32_t pixelsWide() const { return pixelsWide_; }
  std::uint32_t pixelsHigh() const { return pixelsHigh_; }
  // The size in points the image is drawn at (the pixel size until set).
  double width() const { return width_; }
  double height() const { return height_; }
  void setSize(double width, double height) {
    width_ = width;
    height_ = height;
  }

 private:
  Image() = default;
  std::uint32_t pixelsWide_ = 0;
  std::uint32_t pixelsHigh_ = 0;
  double width_ = 0;
  double height_ = 0;
  std::string symbolName_;
  std::optional<std::string> accessibilityDescription_;
};

// NSCursor. A cursor's identity is its object: `current() == cursor` asks whether that very
// cursor shows now. Touched on the main thread only.
class Cursor : public std::enable_shared_from_this<Cursor> {
 public:
  static std::shared_ptr<Cursor> create(std::shared_ptr<Image> image, Point hotspot);
  static std::shared_ptr<Cursor> arrow();
  static std::shared_ptr<Cursor> current();
  void set();
  const std::shared_ptr<Image>& image() const { return image_; }
  Point hotspot() const { return hotspot_; }

 private:
  Cursor() = default;
  std::shared_ptr<Image> image_;
  Point hotspot_;
};

// dispatch_async on the main queue: runs the block later on the main thread, in posting order.
// Callable from any thread.
void dispatchToMainQueue(std::function<void()> block);

// CGGetActiveDisplayList: the number of active displays, then the bounds of at most `max` of
// them (global, origin top-left of the primary screen, y down; the primary display first).
// Nothing when the query fails.
std::optional<std::uint32_t> activeDisplayCount();
std::optional<std::vector<Rect>> activeDisplayBounds(std::uint32_t max);

// ---- character palette ----
// NSApplication orderFrontCharacterPalette:. Simulated: the requests are counted.
void orderFrontCharacterPalette();
std::uint64_t characterPaletteRequests();

// ---- menus ----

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
  const json::Value& representedObject() const { return representedObject_; }
  void setRepresentedObject(json::Value object) { representedObject_ = std::move(object); }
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
  json::Value representedObject_;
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

// ---- NSApplication activation policy ----
// An accessory application (an input method) has no Dock icon and no menu bar of its own.
enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };
void setActivationPolicy(ActivationPolicy policy);
ActivationPolicy activationPolicy();

// ---- the application's windows (NSApp.orderedWindows) ----
// The windows on screen now, front to back.
std::vector<std::shared_ptr<Window>> orderedWindows();

}  // namespace platform::appkit
