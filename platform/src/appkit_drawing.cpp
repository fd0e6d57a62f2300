// Drawing the AppKit stand-in's view trees through the graphics canvas (cairo for real pixels).
#include "platform/appkit.h"
#include "platform/graphics.h"

namespace platform::appkit {

void View::drawTree(graphics::Canvas& canvas, bool superviewFlipped) {
  if (hidden_) return;
  canvas.save();
  // The view's origin in the superview's space, then the view's own orientation.
  if (superviewFlipped) {
    canvas.translate(frame_.x, frame_.y);
    if (!isFlipped()) {
      canvas.translate(0, frame_.height);
      canvas.scale(1, -1);
    }
  } else {
    // The superview's space is y up already: the frame's origin is the bottom-left corner.
    canvas.translate(frame_.x, frame_.y);
    if (isFlipped()) {
      canvas.translate(0, frame_.height);
      canvas.scale(1, -1);
    }
  }
  canvas.clipRect(graphics::Rect{0, 0, frame_.width, frame_.height});
  draw(canvas);
  for (const auto& view : subviews_) view->drawTree(canvas, isFlipped());
  canvas.restore();
}

void Button::draw(graphics::Canvas& canvas) {
  if (title_.empty()) return;
  graphics::Color colour = tint_ ? *tint_ : graphics::Color::rgb255(36, 38, 43);
  if (!enabled_) colour.alpha *= 0.35;
  graphics::TextStyle style;
  style.font = font_;
  style.colour = colour;
  style.alignment = graphics::TextAlignment::center;
  style.verticalAlignment = graphics::VerticalAlignment::center;
  style.lineBreak = graphics::LineBreak::clip;
  canvas.drawText(title_, graphics::Rect{0, 0, frame().width, frame().height}, style);
}

void Window::draw(graphics::Canvas& canvas) const {
  const graphics::Rect all{0, 0, frame_.width, frame_.height};
  if (backgroundColor_.alpha > 0) canvas.fillRect(all, backgroundColor_);
  if (!contentView_) return;
  // The window's space is y up with its origin at the bottom left.
  canvas.save();
  canvas.translate(0, frame_.height);
  canvas.scale(1, -1);
  contentView_->drawTree(canvas, false);
  canvas.restore();
}

graphics::Bitmap Window::render(double scale) const {
  graphics::CairoCanvas canvas(frame_.width, frame_.height, scale);
  draw(canvas);
  return canvas.bitmap();
}

}  // namespace platform::appkit
