#pragma once
// AppKit stand-in, controls: buttons, labels, scroll views, image views (appkit.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/appkit_views.h"
#include "platform/graphics.h"

namespace platform::appkit {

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

}  // namespace platform::appkit
