#pragma once
// The floating status bar of the input method: a small always-on-top panel showing the input
// mode, punctuation and width, with buttons for the on-screen keyboard and the menu. It yields to
// the desktop application when that one holds the renderer lease ("scene-overlay.json" in the
// shared directory), and remembers its place in "status-position.json" there. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "file_stamp/file_stamp.h"
#include "file_stamp/file_watch.h"
#include "platform/appkit.h"
#include "platform/graphics.h"

namespace orvane {

namespace appkit = platform::appkit;
namespace graphics = platform::graphics;

inline constexpr const char* kRendererLeaseFile = "scene-overlay.json";
inline constexpr const char* kStatusPositionFile = "status-position.json";
inline constexpr const char* kStatusBarLabel = "Orvane输入状态栏";
// Longest renderer lease and position file accepted, in bytes.
inline constexpr std::size_t kRendererLeaseCap = 1024;
inline constexpr std::size_t kStatusPositionCap = 1023;

// ---- renderer lease and position file ----

// The owner UUID of a valid version-2 renderer lease for this metadata at `nowMs` (wall-clock
// milliseconds), else nothing. `lease` may be null (no lease) or any JSON value.
std::optional<std::string> QKStatusOverlayOwner(const nlohmann::json* lease, const nlohmann::json& metadata,
                                                double nowMs);
// Whether a version-1 lease keeps the native bar hidden for this metadata at `nowMs`.
bool QKStatusVersion1LeaseHolds(const nlohmann::json* lease, const nlohmann::json& metadata, double nowMs);
// "scene-overlay.json" of the folder read as the lease file must be (private regular file of
// the real user, 1 to 1024 bytes, no link, never blocking), parsed; an object or nothing.
std::optional<nlohmann::json> QKReadRendererLease(const std::string& directory);
// The same file as the scene tick reads it, ten times a second: its item is looked at (a link not
// followed) whenever its folder's watch saw something happen to it, and read and parsed again only
// when its stamp moved, so a replaced or rewritten lease, or one whose mode or owner changed, is
// seen on the next read.
class QKRendererLeaseFile {
 public:
  explicit QKRendererLeaseFile(std::string directory);
  // The lease object, or null when there is none; valid until the next call.
  const nlohmann::json* read();
  // A lease was there at the last read: whether it holds changes with the time alone.
  bool holds() const { return lease_.has_value(); }

 private:
  std::string path_;
  std::optional<QKFileStamp> stamp_;  // of the item last read, when its stamp can be trusted
  std::optional<nlohmann::json> lease_;
  QKFileWatch watch_;
};
// The lower-left corner saved in a position file's text: an object whose "x" and "y" are finite
// numbers ("version" is not looked at). Nothing otherwise.
std::optional<appkit::Point> QKParseStatusPosition(std::string_view text);
// "status-position.json" of the folder, read (no link, never blocking, 1 to 1023 bytes) and parsed.
std::optional<appkit::Point> QKReadStatusPosition(const std::string& directory);
// True when the text is a UUID in its 36-character form (8-4-4-4-12 hexadecimal digits).
bool QKIsUUIDString(std::string_view text);

// ---- panel and views ----

// A panel that never becomes the key or main window (the status bar's and the key bubble's).
// Not visible until ordered front.
std::shared_ptr<appkit::Window> QKMakeStatusPanel(const appkit::Rect& contentRect, std::uint64_t styleMask);

// An image view whose press moves the window.
class QKStatusGrip : public appkit::View {
 public:
  std::shared_ptr<graphics::Bitmap> image() const { return image_; }
  void setImage(std::shared_ptr<graphics::Bitmap> image) { image_ = std::move(image); }
  bool mouseDownCanMoveWindow() const override { return true; }
  void draw(graphics::Canvas& canvas) override;

 private:
  friend class appkit::View;
  QKStatusGrip() = default;
  std::shared_ptr<graphics::Bitmap> image_;
};

// A button that, when draggable, moves its window once the pointer has gone 4 points from the
// press, and clicks only when released inside without having dragged.
class QKStatusDragButton : public appkit::Button {
 public:
  bool draggable() const { return draggable_; }
  void setDraggable(bool draggable) { draggable_ = draggable; }
  void mouseDown(const appkit::Event& event) override;

 private:
  friend class appkit::View;
  explicit QKStatusDragButton(std::string title) : appkit::Button(std::move(title)) {}
  bool draggable_ = false;
};

// The panel's content view: the white pill (or the round badge when collapsed).
class QKStatusBackground : public appkit::View {
 public:
  bool isFlipped() const override { return true; }
  bool mouseDownCanMoveWindow() const override { return true; }
  bool collapsed() const { return collapsed_; }
  void setCollapsed(bool collapsed) { collapsed_ = collapsed; }
  std::shared_ptr<graphics::Bitmap> brandImage() const { return brandImage_; }
  void setBrandImage(std::shared_ptr<graphics::Bitmap> image) { brandImage_ = std::move(image); }
  void draw(graphics::Canvas& canvas) override;

 private:
  friend class appkit::View;
  QKStatusBackground() = default;
  bool collapsed_ = false;
  std::shared_ptr<graphics::Bitmap> brandImage_;
};

// ---- the status bar ----

class QKNativeStatusBar {
 public:
  using Dispatch = std::function<void(const std::string& command, std::uint64_t context)>;

  // initWithDirectory:dispatch: — the shared directory and main's dispatch block; no panel yet.
  // Icons come from the main bundle's resources, or from `resourceFolder` when given.
  QKNativeStatusBar(std::string directory, Dispatch dispatch, std::optional<std::string> resourceFolder = {});
  ~QKNativeStatusBar();
  QKNativeStatusBar(const QKNativeStatusBar&) = delete;
  QKNativeStatusBar& operator=(const QKNativeStatusBar&) = delete;

  // Each tick: who draws the bar for this metadata. The owner of an accepted version-2 lease, or
  // nothing (the native panel then shows or hides by the metadata).
  std::optional<std::string> update(const nlohmann::json& metadata);
  // The lease that granted the current owner; null when none.
  const nlohmann::json& presentationLease() const { return presentationLease_; }
  // The last update found a renderer lease: the next may answer differently with the time alone.
  bool leaseSeen() const { return leaseFile_.holds(); }

  // The status bar commands behind buttons and menu items.
  void execute(const std::string& command);
  void clicked(const std::shared_ptr<appkit::View>& button);
  void menuAction(const appkit::MenuItem& item);
  // The bar's own menu, popped up at the mouse.
  void showMenu();
  std::shared_ptr<appkit::Menu> inputMenu();
  std::shared_ptr<appkit::Menu> menuForTarget(appkit::MenuItem::Action action, const nlohmann::json& metadata,
                                              bool includeSystemSettings) const;
  // The system input menu: `action` is called with the chosen item.
  std::shared_ptr<appkit::Menu> systemInputMenuForController(appkit::MenuItem::Action action,
                                                             const nlohmann::json& metadata) const;
  void performSystemMenuItem(const appkit::MenuItem& item, const nlohmann::json& metadata);

  // ---- panel, layout and position ----
  void createPanel();
  void updateCollapseButton();
  void toggleCollapsed();
  // The screen for a point: the first whose visible frame holds it, else the nearest.
  std::optional<appkit::Screen> screenForPosition(appkit::Point point) const;
  void position();
  // Icon by name ("brand", "chevron", "grip", "half", "full", "keyboard", "more"), cached.
  std::shared_ptr<graphics::Bitmap> image(const std::string& name);

  // ---- state, for the scene loop and tests ----
  std::shared_ptr<appkit::Window> panel() const { return panel_; }
  std::shared_ptr<QKStatusBackground> background() const { return background_; }
  std::shared_ptr<QKStatusDragButton> button(const std::string& identifier) const;
  std::shared_ptr<QKStatusGrip> grip() const { return grip_; }
  bool hiddenByUser() const { return hiddenByUser_; }
  bool collapsed() const { return collapsed_; }
  std::uint64_t context() const { return context_; }
  const nlohmann::json& metadata() const { return metadata_; }
  const std::string& screenGeometry() const { return screenGeometry_; }
  const std::string& sharedDirectory() const { return sharedDirectory_; }

 private:
  class Delegate;
  void addButton(const std::string& identifier, const std::string& title, const std::string& icon,
                 const appkit::Rect& rect);
  void windowDidMove();
  void savePosition();
  void dispatch(const std::string& command);

  bool positioned_ = false;
  bool hiddenByUser_ = false;
  bool collapsed_ = false;
  Dispatch dispatch_;
  std::string sharedDirectory_;
  std::optional<std::string> resourceFolder_;
  std::shared_ptr<appkit::Window> panel_;
  std::shared_ptr<QKStatusBackground> background_;
  std::map<std::string, std::shared_ptr<QKStatusDragButton>> buttons_;
  std::map<std::string, std::shared_ptr<graphics::Bitmap>> icons_;
  std::uint64_t positionSave_ = 0;
  std::string screenGeometry_;
  QKRendererLeaseFile leaseFile_;
  nlohmann::json metadata_ = nlohmann::json::object();
  nlohmann::json presentationLease_;
  std::shared_ptr<QKStatusGrip> grip_;
  std::uint64_t context_ = 0;
  std::shared_ptr<Delegate> delegate_;
  // Held weakly by timers: gone with the bar.
  std::shared_ptr<QKNativeStatusBar*> alive_;
};

}  // namespace orvane
