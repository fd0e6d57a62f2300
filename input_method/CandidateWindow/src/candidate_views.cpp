#include "candidate_window/candidate_views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "base/utf8.h"

namespace orvane {

using graphics::Color;
using graphics::Rect;
using graphics::TextStyle;

graphics::Color QKPrimaryColor(bool dark) { return dark ? Color::rgb255(240, 240, 243) : Color::rgb255(36, 38, 43); }
graphics::Color QKSecondaryColor(bool dark) {
  return dark ? Color::rgb255(167, 170, 182) : Color::rgb255(115, 123, 139);
}

namespace {

// Bounded: cleared when full, so a long day of typing never grows it.
constexpr std::size_t kMeasureCacheSize = 2048;

// The style's numbers go in as their bytes: the key is built for every candidate of every key
// typed.
std::string measureKey(const std::string& text, const TextStyle& s, double width) {
  std::string key;
  key.reserve(text.size() + s.font.family.size() + 48);
  key += text;
  key += '\0';
  key += s.font.family;
  const auto add = [&key](auto value) { key.append(reinterpret_cast<const char*>(&value), sizeof value); };
  add(s.font.size);
  add(s.lineHeight);
  add(width);
  add(static_cast<int>(s.font.weight));
  add(static_cast<int>(s.lineBreak));
  add(s.truncateLastLine);
  return key;
}

std::unordered_map<std::string, graphics::Size>& measureCache() {
  static std::unordered_map<std::string, graphics::Size> cache;
  return cache;
}

TextStyle style(const graphics::Font& font, const Color& colour, graphics::LineBreak lineBreak,
                graphics::TextAlignment alignment = graphics::TextAlignment::left) {
  TextStyle s;
  s.font = font;
  s.colour = colour;
  s.lineBreak = lineBreak;
  s.alignment = alignment;
  return s;
}

// The fixed styles of the window's small texts, made once: every key draws them again.
const TextStyle& numberStyle(bool highlighted, bool dark) {
  static const TextStyle styles[2][2] = {
      {style(graphics::Font::system(11), QKSecondaryColor(false), graphics::LineBreak::clip),
       style(graphics::Font::system(11), QKSecondaryColor(true), graphics::LineBreak::clip)},
      {style(graphics::Font::system(11), QKPrimaryColor(false), graphics::LineBreak::clip),
       style(graphics::Font::system(11), QKPrimaryColor(true), graphics::LineBreak::clip)},
  };
  return styles[highlighted][dark];
}

const TextStyle& preeditStyle(bool dark) {
  static const TextStyle styles[2] = {
      style(graphics::Font::system(13), QKSecondaryColor(false), graphics::LineBreak::truncateTail),
      style(graphics::Font::system(13), QKSecondaryColor(true), graphics::LineBreak::truncateTail)};
  return styles[dark];
}

const TextStyle& pageStyle(bool dark) {
  static const TextStyle styles[2] = {style(graphics::Font::system(11), QKSecondaryColor(false),
                                            graphics::LineBreak::clip, graphics::TextAlignment::center),
                                      style(graphics::Font::system(11), QKSecondaryColor(true),
                                            graphics::LineBreak::clip, graphics::TextAlignment::center)};
  return styles[dark];
}

// The first `units` UTF-16 units of the text, as UTF-8 (a split pair is left out).
std::string prefixOfUnits(const std::string& text, std::uint64_t units) {
  const auto wide = nivola::utf8::toUtf16(text).value_or(std::u16string());
  std::u16string head = wide.substr(0, std::min<std::uint64_t>(units, wide.size()));
  if (!head.empty() && head.back() >= 0xD800 && head.back() <= 0xDBFF) head.pop_back();
  return nivola::utf8::fromUtf16(head).value_or(std::string());
}

}  // namespace

graphics::Size QKMeasuredSize(const std::string& text, const TextStyle& s, double maxWidth) {
  auto& cache = measureCache();
  std::string key = measureKey(text, s, maxWidth);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  const graphics::Size size = graphics::measureText(text, s, maxWidth);
  if (cache.size() >= kMeasureCacheSize) cache.clear();
  cache.emplace(std::move(key), size);
  return size;
}

double QKMeasuredWidth(const std::string& text, const graphics::Font& font) {
  TextStyle s;
  s.font = font;
  s.lineBreak = graphics::LineBreak::clip;
  return QKMeasuredSize(text, s, std::numeric_limits<double>::infinity()).width;
}

graphics::TextStyle QKCandidateTextStyle(const graphics::Font& font, const graphics::Color& colour) {
  auto s = style(font, colour, graphics::LineBreak::wordWrap);
  s.lineHeight = font.size + 4;
  s.truncateLastLine = true;
  return s;
}

// ---- skin frame ----

std::shared_ptr<QKSkinFrame> QKSkinFrame::create(const appkit::Rect& frame) {
  auto view = make<QKSkinFrame>();
  view->setFrame(frame);
  return view;
}

void QKSkinFrame::draw(graphics::Canvas& canvas) {
  if (image.empty()) return;
  const double iw = image.pointWidth, ih = image.pointHeight;
  const double bw = bounds().width, bh = bounds().height;
  const double top = slices.top, left = slices.left, bottom = slices.bottom, right = slices.right;
  double scale = 0;
  if (top + bottom > 0 && left + right > 0) {
    scale = std::min({decoratedHeader ? 0.8125 : 0.25, (bh - 1) / (top + bottom), (bw - 1) / (left + right)});
    if (scale < 0) scale = 0;
  }
  // Inner edges land on whole device pixels, so the slices meet without seams at any scale.
  auto snapX = [&](double x) {
    const auto device = canvas.userToDevice({x, 0});
    return canvas.deviceToUser({std::round(device.x), device.y}).x;
  };
  auto snapY = [&](double y) {
    const auto device = canvas.userToDevice({0, y});
    return canvas.deviceToUser({device.x, std::round(device.y)}).y;
  };
  const double dx[4] = {0, snapX(left * scale), snapX(bw - right * scale), bw};
  const double dy[4] = {0, snapY(bottom * scale), snapY(bh - top * scale), bh};
  const double sx[4] = {0, left, iw - right, iw};
  const double sy[4] = {0, bottom, ih - top, ih};  // y up
  const auto interpolation = decoratedHeader ? graphics::Interpolation::high : graphics::Interpolation::medium;
  canvas.save();
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const Rect destination{dx[col], dy[row], dx[col + 1] - dx[col], dy[row + 1] - dy[row]};
      if (!(destination.width > 0) || !(destination.height > 0)) continue;
      // The bitmap counts its rows from the top.
      const Rect source{sx[col], ih - sy[row + 1], sx[col + 1] - sx[col], sy[row + 1] - sy[row]};
      if (!(source.width > 0) || !(source.height > 0)) continue;
      canvas.drawImage(image, source, destination, interpolation, 1);
    }
  }
  canvas.restore();
}

// ---- ink layer and labels ----

std::shared_ptr<QKCandidateInkLayer> QKCandidateInkLayer::create(const appkit::Rect& frame) {
  auto view = make<QKCandidateInkLayer>();
  view->setFrame(frame);
  return view;
}

void QKCandidateInkLayer::playEntrance() {
  appkit::View::Animation group;
  group.values["opacity"] = {0.45, 1};
  // Four points downward in the layer's space (y up), back to rest.
  group.values["transform.translation.y"] = {-4, 0};
  group.duration = 0.16;
  group.timing = "easeOut";
  const std::uint64_t generation = ++entranceGeneration_;
  std::weak_ptr<appkit::View> weak = weak_from_this();
  addAnimation(kEntrance, std::move(group), [weak, generation] {
    // An older animation's completion never cuts a newer one short.
    const auto view = std::static_pointer_cast<QKCandidateInkLayer>(weak.lock());
    if (view && view->entranceGeneration_ == generation) view->stopEntrance();
  });
}

void QKCandidateInkLayer::stopEntrance() {
  ++entranceGeneration_;
  removeAnimation(kEntrance);
}

std::shared_ptr<QKCandidateInk> QKCandidateInk::create(const appkit::Rect& frame) {
  auto view = make<QKCandidateInk>();
  view->setFrame(frame);
  return view;
}

void QKCandidateInk::draw(graphics::Canvas& canvas) {
  const double h = bounds().height;
  canvas.drawText(std::to_string(number), Rect{10, (h - 14) / 2, 18, 14}, numberStyle(highlighted, dark));
  const double w = std::max(1.0, bounds().width - 40);
  const auto textStyle = QKCandidateTextStyle(font, QKPrimaryColor(dark));
  const double t = measured && measured->first == w ? measured->second : canvas.measureText(text, textStyle, w).height;
  canvas.drawText(text, Rect{26, std::max(0.0, (h - t) / 2), w, h}, textStyle);
}

// ---- cell ----

std::shared_ptr<QKCandidateCell> QKCandidateCell::create(std::string title) {
  return make<QKCandidateCell>(std::move(title));
}

void QKCandidateCell::mouseEntered() {
  hoveredCandidate = true;
  setNeedsDisplay(true);
}

void QKCandidateCell::mouseExited() {
  hoveredCandidate = false;
  setNeedsDisplay(true);
}

void QKCandidateCell::draw(graphics::Canvas& canvas) {
  // The label above carries the text; the cell shows only hover.
  if (!hoveredCandidate) return;
  canvas.fill(graphics::Path::roundedRect(Rect{0, 0, bounds().width, bounds().height}, 5, 5),
              darkCandidate ? Color::rgb255(57, 60, 70) : Color::rgb255(235, 250, 255));
}

// ---- surface ----

std::shared_ptr<QKCandidateSurface> QKCandidateSurface::create(const appkit::Rect& frame) {
  auto view = make<QKCandidateSurface>();
  view->setFrame(frame);
  return view;
}

void QKCandidateSurface::draw(graphics::Canvas& canvas) {
  const QKCandidateLayout& L = candidateLayout;
  const Rect b{0, 0, bounds().width, bounds().height};
  if (skinArtwork) {
    canvas.save();
    canvas.translate(0, b.height);
    canvas.scale(1, -1);
    skinArtwork->draw(canvas);
    canvas.restore();
  }
  if (!skinnedCandidate)
    canvas.fill(graphics::Path::roundedRect(b, 8, 8), darkCandidate ? Color::rgb255(41, 42, 48) : Color::white(1));

  const TextStyle& preedit = preeditStyle(darkCandidate);
  canvas.drawText(preeditText, Rect{L.preedit.x, L.preedit.y + 12, L.preedit.width, 20}, preedit);
  const std::string head = prefixOfUnits(preeditText, preeditCaret);
  const double w = head.empty() ? 0 : QKMeasuredSize(head, preedit, std::numeric_limits<double>::infinity()).width;
  const double caretX = w + 2 > L.preedit.width - 2 ? L.preedit.x + L.preedit.width - 2 : L.preedit.x + w + 2;
  canvas.fillRect(Rect{caretX, L.preedit.y + 11, 1, 14}, Color::rgb255(34, 201, 232));

  canvas.drawText(pageText, Rect{L.page.x, L.page.y + 13, L.page.width, 16}, pageStyle(darkCandidate));

  if (expandedCandidate) {
    canvas.fillRect(Rect{12, L.footer.y, b.width - 24, 1},
                    darkCandidate ? Color::rgb255(57, 59, 67) : Color::rgb255(240, 241, 245));
    canvas.drawText("空格确认 · 方向键切换", Rect{L.footer.x, L.footer.y + 9, L.footer.width, 18},
                    style(graphics::Font::system(11), QKSecondaryColor(darkCandidate), graphics::LineBreak::clip));
  }
}

void QKCandidateSurface::scrollWheel(const QKScrollInput& event) {
  if (event.phase == 1) wheelRemainder = 0;
  wheelRemainder += event.deltaY;
  const double threshold = event.precise ? 16 : 1;
  if (std::fabs(wheelRemainder) < threshold) return;
  const double remainder = wheelRemainder;
  wheelRemainder = 0;
  if (const auto target = pageTarget.lock()) target->candidateScroll(shared_from_this(), remainder > 0);
}

}  // namespace orvane
