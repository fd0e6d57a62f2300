// Drawing the AppKit stand-in's view trees through the graphics canvas (cairo for real pixels).
#include "appkit_detail.h"
#include "platform/appkit.h"
#include "platform/graphics.h"

#include <algorithm>

namespace platform::appkit {

// Every out-of-line member of Button lives here, beside its vtable: the core library must not
// need Button's type information (the sanitizers' vptr checks would ask for it).
void Button::performClick() {
  if (!enabled_ || !action_) return;
  auto action = action_;
  action(shared_from_this());
}

void View::drawTree(graphics::Canvas& canvas, bool superviewFlipped) {
  if (hidden_ || (subviews_.empty() && !drawsContent())) return;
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

// The ordinary button: the press is released inside (the stand-in has no tracking to say
// otherwise), so it clicks.
void Button::mouseDown(const Event&) { performClick(); }

void Button::draw(graphics::Canvas& canvas) {
  if (image_ && !image_->empty()) {
    const double w = image_->pointWidth, h = image_->pointHeight;
    const graphics::Rect at{(frame().width - w) / 2, (frame().height - h) / 2, w, h};
    // The canvas keeps images upright in a y-up space too, as AppKit draws them.
    canvas.drawImage(*image_, at);
    if (imageOnly_) return;
  }
  if (title_.empty() || imageOnly_) return;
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

// Beside draw, where the class's type information is emitted: a build that checks dynamic types
// then needs it only from the drawing library that draws image views.
Rect ImageView::imageRect() const {
  const Rect bounds = this->bounds();
  if (!image_ || image_->empty()) return Rect{bounds.width / 2, bounds.height / 2, 0, 0};
  double width = image_->pointWidth;
  double height = image_->pointHeight;
  if (scaling_ != Scaling::none) {
    double scale = std::min(bounds.width / width, bounds.height / height);
    if (scaling_ == Scaling::proportionallyDown) scale = std::min(scale, 1.0);
    width *= scale;
    height *= scale;
  }
  return Rect{(bounds.width - width) / 2, (bounds.height - height) / 2, width, height};
}

void ImageView::draw(graphics::Canvas& canvas) {
  if (!image_ || image_->empty()) return;
  canvas.drawImage(*image_, imageRect());
}

// ---- labels and scroll views ----

Label::Label(std::string text) : text_(std::move(text)) {
  style_.font = graphics::Font::system(13);
  style_.colour = graphics::Color::rgb255(36, 38, 43);
}

void Label::setWraps(bool wraps) {
  style_.lineBreak = wraps ? graphics::LineBreak::wordWrap : graphics::LineBreak::truncateTail;
}

void Label::draw(graphics::Canvas& canvas) {
  const graphics::Rect all{0, 0, frame().width, frame().height};
  if (layerBackground_ && layerBackground_->alpha > 0) {
    canvas.fill(graphics::Path::roundedRect(all, layerCornerRadius_, layerCornerRadius_), *layerBackground_);
  }
  if (text_.empty()) return;
  // NSTextField keeps its text two points off the left and right edges.
  canvas.drawText(text_, all.insetBy(2, 0), style_);
}

void ScrollView::setDocumentView(const std::shared_ptr<View>& document) {
  if (document == document_) return;
  if (document_) document_->removeFromSuperview();
  document_ = document;
  offset_ = 0;
  if (!document_) return;
  addSubview(document_);
  const Rect f = document_->frame();
  document_->setFrame(Rect{0, 0, f.width, f.height});
}

void ScrollView::scrollTo(double offset) {
  const double room = document_ ? document_->frame().height - frame().height : 0;
  offset_ = std::max(0.0, std::min(offset, room));
  if (!document_) return;
  const Rect f = document_->frame();
  document_->setFrame(Rect{f.x, -offset_, f.width, f.height});
}

void ScrollView::draw(graphics::Canvas& canvas) {
  if (drawsBackground_ && backgroundColor_.alpha > 0) {
    canvas.fillRect(graphics::Rect{0, 0, frame().width, frame().height}, backgroundColor_);
  }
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
