// The status bar's panel and views: the grip, the drag button and the background.
#include <cmath>

#include "status_bar/status_bar.h"

namespace orvane {
namespace {

using graphics::Color;
using graphics::Path;
using graphics::Rect;

// The view's frame in its window's coordinates (origin bottom left, y up).
Rect rectInWindow(const appkit::View& view) {
  const Rect f = view.frame();
  const auto parent = view.superview();
  if (!parent) return f;
  const Rect p = rectInWindow(*parent);
  if (parent->isFlipped()) return {p.x + f.x, p.y + p.height - f.y - f.height, f.width, f.height};
  return {p.x + f.x, p.y + f.y, f.width, f.height};
}

}  // namespace

std::shared_ptr<appkit::Window> QKMakeStatusPanel(const appkit::Rect& contentRect, std::uint64_t styleMask) {
  appkit::Window::Options options;
  options.frame = contentRect;
  options.styleMask = styleMask;
  options.visible = false;
  options.canBecomeKey = false;
  options.canBecomeMain = false;
  return appkit::Window::create(options);
}

void QKStatusGrip::draw(graphics::Canvas& canvas) {
  if (!image_ || image_->empty()) return;
  // Proportionally up or down, centred.
  const Rect b = bounds();
  const double scale = std::min(b.width / image_->pointWidth, b.height / image_->pointHeight);
  const double w = image_->pointWidth * scale, h = image_->pointHeight * scale;
  const Rect at{(b.width - w) / 2, (b.height - h) / 2, w, h};
  canvas.drawImage(*image_, at);
}

void QKStatusDragButton::mouseDown(const appkit::Event& event) {
  auto window = this->window();
  if (!draggable_ || !isEnabled() || !window) {
    appkit::Button::mouseDown(event);
    return;
  }
  // Keeps the button alive while its action may rebuild the views.
  auto self = shared_from_this();
  const appkit::Point start = appkit::eventScreenLocation(event);
  const appkit::Rect startFrame = window->frame();
  bool dragging = false;
  const std::uint64_t mask =
      appkit::event::maskOf(appkit::event::leftMouseDragged) | appkit::event::maskOf(appkit::event::leftMouseUp);
  while (window->isVisible()) {
    const auto next = appkit::nextTrackingEvent(mask);
    if (!next) break;
    const appkit::Point at = appkit::eventScreenLocation(*next);
    const double dx = at.x - start.x, dy = at.y - start.y;
    // Past 4 points the press is a drag for good, even when the pointer comes back.
    if (!dragging && std::hypot(dx, dy) >= 4) dragging = true;
    if (dragging) window->setFrameOrigin({startFrame.x + dx, startFrame.y + dy});
    if (next->type != appkit::event::leftMouseUp) continue;
    if (!dragging) {
      const Rect r = rectInWindow(*this);
      const appkit::Rect frame = window->frame();
      const double x = at.x - frame.x - r.x, y = at.y - frame.y - r.y;
      if (x >= 0 && y >= 0 && x < r.width && y < r.height) performClick();
    }
    break;
  }
}

void QKStatusBackground::draw(graphics::Canvas& canvas) {
  const Rect b = bounds();
  const double radius = collapsed_ ? 9 : b.height / 2;
  const Path outline = Path::roundedRect(b.insetBy(0.5, 0.5), radius, radius);
  canvas.fill(outline, Color::white(1));
  canvas.stroke(outline, Color{0.91, 0.92, 0.94, 1});
  if (collapsed_) {
    const Rect badge{3, 3, 24, 24};
    canvas.fill(Path::oval(badge), Color{0.184, 0.788, 0.961, 1});
    if (brandImage_ && !brandImage_->empty()) {
      canvas.save();
      canvas.clip(Path::oval(badge));
      canvas.drawImage(*brandImage_, badge);
      canvas.restore();
    }
    canvas.fill(Path::polygon({{28, 15}, {33, 12}, {33, 18}}), Color::white(0.41));
    return;
  }
  // Behind "mode" and "mode-menu", then the two separators.
  canvas.fill(Path::roundedRect(Rect{34, 5, 41, 28}, 14, 14), Color{0.933, 0.945, 0.965, 1});
  canvas.fillRect(Rect{139, 12, 1, 14}, Color::white(0.945));
  canvas.fillRect(Rect{172, 12, 1, 14}, Color::white(0.945));
}

}  // namespace orvane
