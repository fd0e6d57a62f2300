#pragma once
// AppKit stand-in, windows: frames, order, levels, delegates, content views (appkit.h).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit_application.h"
#include "platform/appkit_screens.h"
#include "platform/graphics.h"

namespace platform::appkit {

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
    std::set<std::string> privateSelectors{};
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

}  // namespace platform::appkit
