#pragma once
// AppKit stand-in, views: view trees, hit testing, layer animations (appkit.h).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/appkit_windows.h"
#include "platform/graphics.h"

namespace platform::appkit {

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
  // Whether draw() may paint anything now. A view without subviews that answers false is passed
  // over when its tree is drawn: no state saved, no clip set for it.
  virtual bool drawsContent() const { return true; }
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

}  // namespace platform::appkit
