#pragma once
// The candidate window's views: the surface that draws the window, the nine-slice skin frame, the
// label overlay with its entrance animation, one label and one clickable cell per candidate.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "candidate_window/candidate_layout.h"
#include "platform/appkit.h"
#include "platform/graphics.h"

namespace orvane {

namespace appkit = platform::appkit;
namespace graphics = platform::graphics;

// Primary and secondary text colours of the window.
graphics::Color QKPrimaryColor(bool dark);
graphics::Color QKSecondaryColor(bool dark);

// Pango measurements the window repeats on every key (the same candidates come back as the user
// types), remembered by text, font and width. Main thread only.
double QKMeasuredWidth(const std::string& text, const graphics::Font& font);
graphics::Size QKMeasuredSize(const std::string& text, const graphics::TextStyle& style, double maxWidth);
// The label's text style: word wrapping, line height font size + 4, last line truncated.
graphics::TextStyle QKCandidateTextStyle(const graphics::Font& font, const graphics::Color& colour);

// Whoever turns scroll-wheel input on the surface into page steps.
class QKCandidatePaging {
 public:
  virtual ~QKCandidatePaging() = default;
  virtual void candidateScroll(const std::shared_ptr<appkit::View>& sender, bool backward) = 0;
};

// One scroll-wheel event as the surface reads it.
struct QKScrollInput {
  double deltaY = 0;
  bool precise = false;  // trackpad deltas in points rather than lines
  int phase = 0;         // 1: a gesture begins
};

// Draws its image nine-sliced; never added as a subview: the surface draws it. Not flipped.
class QKSkinFrame : public appkit::View {
 public:
  struct Insets {
    double top = 0, left = 0, bottom = 0, right = 0;
  };
  static std::shared_ptr<QKSkinFrame> create(const appkit::Rect& frame);
  bool decoratedHeader = false;
  graphics::Bitmap image;
  Insets slices;
  void draw(graphics::Canvas& canvas) override;

 protected:
  QKSkinFrame() = default;
  friend class appkit::View;
};

// The overlay holding the labels; transparent to clicks, plays the entrance animation.
class QKCandidateInkLayer : public appkit::View {
 public:
  static inline const std::string kEntrance = "candidateEntrance";
  static std::shared_ptr<QKCandidateInkLayer> create(const appkit::Rect& frame);
  bool isFlipped() const override { return true; }
  std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
  void playEntrance();
  void stopEntrance();
  std::uint64_t entranceGeneration() const { return entranceGeneration_; }

 protected:
  QKCandidateInkLayer() = default;
  friend class appkit::View;

 private:
  std::uint64_t entranceGeneration_ = 0;
};

// One candidate's number and text.
class QKCandidateInk : public appkit::View {
 public:
  static std::shared_ptr<QKCandidateInk> create(const appkit::Rect& frame);
  bool isFlipped() const override { return true; }
  bool dark = false;
  bool highlighted = false;
  std::string text;
  graphics::Font font;
  std::uint64_t number = 0;
  // The text's height measured ahead for a text width (nothing: measured while drawing).
  std::optional<std::pair<double, double>> measured;
  void draw(graphics::Canvas& canvas) override;

 protected:
  QKCandidateInk() = default;
  friend class appkit::View;
};

// The clickable cell under a label; shows hover.
class QKCandidateCell : public appkit::Button {
 public:
  static std::shared_ptr<QKCandidateCell> create(std::string title);
  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() const override { return false; }
  bool acceptsFirstMouse() const override { return true; }
  bool darkCandidate = false;
  bool hoveredCandidate = false;
  // The tracking area's entry and exit.
  void mouseEntered();
  void mouseExited();
  void draw(graphics::Canvas& canvas) override;
  // Only hover is drawn.
  bool drawsContent() const override { return hoveredCandidate; }

 protected:
  explicit QKCandidateCell(std::string title) : Button(std::move(title)) {}
  friend class appkit::View;
};

// The window's content view: background, preedit and caret, page label, footer.
class QKCandidateSurface : public appkit::View {
 public:
  static std::shared_ptr<QKCandidateSurface> create(const appkit::Rect& frame);
  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() const override { return false; }

  bool expandedCandidate = false;
  bool darkCandidate = false;
  bool skinnedCandidate = false;
  std::string preeditText;
  std::string pageText;
  std::shared_ptr<QKSkinFrame> skinArtwork;
  std::shared_ptr<QKCandidateInkLayer> inkLayer;
  std::uint64_t preeditCaret = 0;  // in UTF-16 units, as the engine counts
  std::uint64_t revision = 0;
  std::uint64_t context = 0;
  std::weak_ptr<QKCandidatePaging> pageTarget;
  double wheelRemainder = 0;
  QKCandidateLayout candidateLayout;

  void draw(graphics::Canvas& canvas) override;
  void scrollWheel(const QKScrollInput& event);

 protected:
  QKCandidateSurface() = default;
  friend class appkit::View;
};

}  // namespace orvane
