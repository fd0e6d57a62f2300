#pragma once
// AppKit stand-in: screens, windows and their views, the mouse buttons. Simulated in memory.
// Window and view objects are touched on the main thread only (platform::runloop::RunLoop::isMainThread),
// as in AppKit; the registry of live views and the global facts may be read from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::appkit {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// Screen frames in global coordinates, origin at the bottom-left of the primary screen, y up.
struct Screen {
  Rect frame;
  Rect visibleFrame;
};

// Every screen, the primary (menu-bar) screen first. Empty on a machine without displays.
std::vector<Screen> screens();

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
inline constexpr std::uint64_t nonactivatingPanel = 1u << 7;
}  // namespace style

inline constexpr std::int32_t normalWindowLevel = 0;

class View;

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
  std::uint64_t styleMask() const { return styleMask_; }
  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame, bool display);

  void orderFront();
  void orderBack();
  void orderOut();

  bool respondsToSelector(std::string_view selector) const;
  // Calls a private selector taking one BOOL. Does nothing when the window does not respond to it.
  void performBoolSelector(std::string_view selector, bool value);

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
  std::set<std::string, std::less<>> privateSelectors_;
  Record record_;
};

class View {
 public:
  // A view that is in no window.
  static std::shared_ptr<View> create();
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The window the view is in, or null.
  std::shared_ptr<Window> window() const { return window_.lock(); }

  // The view a raw handle (a view pointer handed out earlier) names, or null when the pointer is
  // not a live view: a stale or forged handle never reaches freed memory.
  static std::shared_ptr<View> fromHandle(const void* handle);

 private:
  View() = default;
  friend class Window;
  std::weak_ptr<Window> window_;
};

// Bit i set while mouse button i is down (bit 0: the primary button).
std::uint64_t pressedMouseButtons();

// ---- character palette ----
// NSApplication orderFrontCharacterPalette:. Simulated: the requests are counted.
void orderFrontCharacterPalette();
std::uint64_t characterPaletteRequests();

}  // namespace platform::appkit
