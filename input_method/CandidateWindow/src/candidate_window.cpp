#include "candidate_window/candidate_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "platform/events.h"

namespace orvane {

using graphics::Color;

namespace {

constexpr std::uint64_t kGridSize = 15;
constexpr std::uint64_t kLastIndex = 4096;
// Layouts remembered; cleared when full, so a long day of typing never grows them.
constexpr std::size_t kLayoutCacheSize = 512;

std::string identifierOf(std::uint64_t revision, std::uint64_t context) {
  return std::to_string(revision) + ":" + std::to_string(context);
}

appkit::Rect rectOf(const QKCandidateRect& r) { return {r.x, r.y, r.width, r.height}; }

bool contains(const appkit::Rect& r, double x, double y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

Color tint(bool dark) { return dark ? Color::rgb255(167, 170, 182) : Color::rgb255(115, 123, 139); }

}  // namespace

std::shared_ptr<QKCandidatePanel> QKCandidatePanel::attach(const std::shared_ptr<QKInputSession>& session,
                                                           std::string sharedFolder, std::string resourceFolder) {
  std::shared_ptr<QKCandidatePanel> panel(
      new QKCandidatePanel(session, std::move(sharedFolder), std::move(resourceFolder)));
  session->setCandidateWindow(panel);
  return panel;
}

std::shared_ptr<QKCandidateSurface> QKCandidatePanel::surface() const {
  if (!window_) return nullptr;
  return std::dynamic_pointer_cast<QKCandidateSurface>(window_->contentView());
}

void QKCandidatePanel::hide() {
  if (!window_) return;
  window_->orderOut();
  window_->setContentView(nullptr);
}

void QKCandidatePanel::orderOut() { hide(); }

void QKCandidatePanel::show(const QKInputSession& session, const Client& client) {
  const std::vector<std::string>& candidates = candidatesOf(session);
  if (candidates.empty()) {
    hide();
    return;
  }
  const appkit::Rect caret = caretOf(client);
  const auto screens = appkit::screenList();
  if (screens->empty()) return;
  const appkit::Rect visible = screenAt(*screens, caret).visibleFrame;

  makeWindow();
  Build build{session};
  build.dark = applyTheme(session.theme());
  build.grid = session.expanded();
  build.fontSize = session.fontSize();
  build.font = graphics::Font::system(build.fontSize);
  if (build.grid ? session.gridCandidateTextMistyped() : session.engineView().mistypedCandidate.has_value())
    throw nlohmann::json::type_error::create(302, "a candidate's text is not a string", nullptr);
  build.texts = candidates;
  const auto skin = QKReadSkin(sharedFolder_, resourceFolder_);
  build.decorated = skin && skin->decoratedHeader;
  window_->setHasShadow(!build.decorated);
  layOut(visible, build);

  auto surface = surfaceFor(build.layout);
  describe(*surface, build, skin);
  window_->setBackgroundColor(Color::clear());
  window_->setOpaque(false);
  addCandidates(*surface, build);
  addControls(*surface, build);
  place(caret, visible, build.layout);
  surface->setNeedsDisplay(true);
  playEntrance(session, *surface);
  window_->orderFront();
}

const std::vector<std::string>& QKCandidatePanel::candidatesOf(const QKInputSession& session) {
  return session.expanded() ? session.gridCandidates() : session.engineView().candidates;
}

appkit::Rect QKCandidatePanel::caretOf(const Client& client) {
  // The caret: the client's line rectangle at index 0, else the mouse.
  const appkit::Point mouse = appkit::mouseLocation();
  appkit::Rect caret{mouse.x, mouse.y, 1, 20};
  if (client && client->respondsTo(platform::imk::Ability::caretRect)) {
    try {
      if (const auto rect = client->attributesForCharacterIndex(0))
        caret = {rect->x, rect->y, rect->width, rect->height};
    } catch (...) {
    }
  }
  if (!std::isfinite(caret.x) || !std::isfinite(caret.y) || !std::isfinite(caret.height))
    caret = {mouse.x, mouse.y, 1, 20};
  return caret;
}

const appkit::Screen& QKCandidatePanel::screenAt(const std::vector<appkit::Screen>& screens,
                                                 const appkit::Rect& caret) {
  for (const auto& s : screens)
    if (contains(s.frame, caret.x, caret.y)) return s;
  return screens.front();  // the main screen comes first
}

void QKCandidatePanel::makeWindow() {
  if (window_) return;
  appkit::Window::Options options;
  options.frame = {0, 0, 520, 96};
  options.styleMask = appkit::style::nonactivatingPanel;
  options.level = 101;
  options.collectionBehavior = appkit::collection::canJoinAllSpaces | appkit::collection::fullScreenAuxiliary;
  options.visible = false;
  options.canBecomeKey = false;
  options.canBecomeMain = false;
  window_ = appkit::Window::create(options);
  window_->setHidesOnDeactivate(false);
  window_->setHasShadow(true);
  window_->setAccessibilityLabel(kCandidateWindowLabel);
}

bool QKCandidatePanel::applyTheme(const std::string& theme) {
  if (theme == "system") {
    window_->setAppearance(std::nullopt);
  } else {
    window_->setAppearance(theme == "dark" ? appkit::Appearance::darkAqua : appkit::Appearance::aqua);
  }
  return window_->effectiveAppearance() == appkit::Appearance::darkAqua;
}

void QKCandidatePanel::layOut(const appkit::Rect& visible, Build& build) {
  const bool vertical = !build.grid && build.session.orientation() == "vertical";
  const int F = build.fontSize;
  const double maxWidth = std::max(120.0, visible.width - 16);
  const double maxHeight = visible.height;

  // The same candidates come back as the user types: a layout is remembered by everything it is
  // computed from.
  std::string key;
  const auto add = [&key](auto value) { key.append(reinterpret_cast<const char*>(&value), sizeof value); };
  add(F);
  add(vertical);
  add(build.grid);
  add(build.decorated);
  add(maxWidth);
  add(maxHeight);
  for (const std::string& text : build.texts) {
    add(text.size());
    key += text;
  }
  if (const auto it = layouts_.find(key); it != layouts_.end()) {
    build.layout = it->second.layout;
    build.heights = it->second.heights;
    return;
  }

  std::vector<double> widths;
  for (const std::string& text : build.texts) widths.push_back(QKMeasuredWidth(text, build.font));
  const graphics::TextStyle lineStyle = QKCandidateTextStyle(build.font, QKPrimaryColor(false));
  build.heights.assign(build.texts.size(), {0.0, -1.0});
  const QKLineCounter lines = [&](int index, double width) {
    const auto k = static_cast<std::size_t>(index);
    const double height = QKMeasuredSize(build.texts[k], lineStyle, width).height;
    build.heights[k] = {width, height};
    return std::max(1, static_cast<int>(std::ceil(height / (F + 4))));
  };
  build.layout = QKLayoutCandidates(F, static_cast<int>(build.texts.size()), vertical, build.grid, maxWidth, maxHeight,
                                    widths, lines, build.decorated);
  if (layouts_.size() >= kLayoutCacheSize) layouts_.clear();
  layouts_.emplace(std::move(key), LaidOut{build.layout, build.heights});
}

std::shared_ptr<QKCandidateSurface> QKCandidatePanel::surfaceFor(const QKCandidateLayout& layout) {
  const appkit::Rect bounds{0, 0, layout.width, layout.height};
  auto surface = this->surface();
  if (surface) {
    surface->setFrame(bounds);
    for (const auto& child : std::vector(surface->subviews()))
      if (child != surface->inkLayer) child->removeFromSuperview();
    if (surface->inkLayer)
      for (const auto& child : std::vector(surface->inkLayer->subviews())) child->removeFromSuperview();
  } else {
    surface = QKCandidateSurface::create(bounds);
    surface->inkLayer = QKCandidateInkLayer::create(bounds);
    surface->setWantsLayer(true);
    surface->inkLayer->setWantsLayer(true);
    surface->addSubview(surface->inkLayer);
    window_->setContentView(surface);
  }
  surface->inkLayer->setFrame(bounds);
  return surface;
}

void QKCandidatePanel::describe(QKCandidateSurface& surface, const Build& build,
                                const std::shared_ptr<const QKSkin>& skin) {
  const QKInputSession& session = build.session;
  const QKEngineView& view = session.engineView();
  surface.candidateLayout = build.layout;
  surface.darkCandidate = build.dark;
  surface.expandedCandidate = build.grid;
  surface.preeditText = nivola::utf8::fromUtf16(view.preedit).value_or(std::string());
  surface.preeditCaret = view.caret;
  surface.revision = session.revision();
  surface.context = session.context();
  surface.pageTarget = weak_from_this();
  surface.wheelRemainder = 0;

  const std::uint64_t page = build.grid ? session.expandedOffset() / kGridSize : view.page;
  const bool more = build.grid ? session.expandedMore() : !view.isLastPage;
  surface.pageText = std::to_string(page + 1) + " / " + (more ? std::string("…") : std::to_string(page + 1));

  surface.skinArtwork = nullptr;
  surface.skinnedCandidate = skin != nullptr;
  if (skin) {
    auto artwork = QKSkinFrame::create({0, 0, build.layout.width, build.layout.height});
    artwork->image = build.dark ? skin->darkImage : skin->image;
    const auto& s = skin->slice;
    artwork->slices = {s[0].get<double>(), s[3].get<double>(), s[2].get<double>(), s[1].get<double>()};
    artwork->decoratedHeader = build.decorated;
    surface.skinArtwork = artwork;
  }
}

QKCandidatePanel::Route QKCandidatePanel::route(Action action) {
  std::weak_ptr<QKCandidatePanel> weakSelf = weak_from_this();
  return [weakSelf, action](const std::shared_ptr<appkit::View>& sender) {
    if (const auto self = weakSelf.lock()) ((*self).*action)(sender);
  };
}

void QKCandidatePanel::addCandidates(QKCandidateSurface& surface, const Build& build) {
  const QKInputSession& session = build.session;
  const std::int64_t highlight =
      build.grid ? session.expandedHighlight() : static_cast<std::int64_t>(session.engineView().highlightedIndex);
  const std::string identifier = identifierOf(session.revision(), session.context());
  const auto& texts = build.texts;
  const auto& layout = build.layout;
  for (std::size_t i = 0; i < texts.size() && i < kGridSize; ++i) {
    const std::string title = std::to_string(i + 1) + " " + texts[i];
    auto cell = QKCandidateCell::create(title);
    cell->setAction(route(&QKCandidatePanel::candidate));
    cell->darkCandidate = build.dark;
    cell->setTag(static_cast<std::int64_t>(i));
    cell->setIdentifier(identifier);
    cell->setBordered(false);
    cell->setFrame(rectOf(layout.rows[i]));
    cell->setAccessibilityLabel(title);
    auto ink = QKCandidateInk::create(rectOf(layout.rows[i]));
    ink->text = texts[i];
    ink->number = i + 1;
    ink->highlighted = static_cast<std::int64_t>(i) == highlight;
    ink->dark = build.dark;
    ink->font = build.font;
    // The label's text width is the one its row was laid out for: the height measured then holds.
    const double textWidth = std::max(1.0, layout.rows[i].width - 40);
    const auto [laidWidth, laidHeight] = build.heights[i];
    ink->measured.emplace(
        textWidth,
        laidWidth == textWidth && laidHeight >= 0
            ? laidHeight
            : QKMeasuredSize(texts[i], QKCandidateTextStyle(build.font, QKPrimaryColor(build.dark)), textWidth).height);
    surface.inkLayer->addSubview(ink);
    surface.addSubview(cell, surface.inkLayer);
  }
}

void QKCandidatePanel::addControls(QKCandidateSurface& surface, const Build& build) {
  const QKInputSession& session = build.session;
  const QKEngineView& view = session.engineView();
  const bool grid = build.grid;
  const bool dark = build.dark;
  const std::string identifier = identifierOf(session.revision(), session.context());
  auto button = [&](const char* title, Action action, const QKCandidateRect& frame, double fontSize,
                    const char* label) {
    auto b = appkit::Button::create(title);
    b->setAction(route(action));
    b->setIdentifier(identifier);
    b->setBordered(false);
    b->setFont(graphics::Font::system(fontSize));
    b->setContentTintColor(tint(dark));
    b->setFrame(rectOf(frame));
    b->setAccessibilityLabel(label);
    surface.addSubview(b, surface.inkLayer);
    return b;
  };
  const QKCandidateLayout& layout = build.layout;
  auto previous = button("‹", &QKCandidatePanel::previous, layout.previous, 19, "上一页候选词");
  auto next = button("›", &QKCandidatePanel::next, layout.next, 19, "下一页候选词");
  previous->setEnabled(grid ? session.expandedOffset() != 0 : view.page > 0);
  next->setEnabled(grid ? session.expandedMore() && session.expandedOffset() + kGridSize <= kLastIndex
                        : !view.isLastPage);
  if (grid) {
    button("Esc 收起", &QKCandidatePanel::expand, layout.collapse, 11, "收起候选词");
  } else {
    button("⌄", &QKCandidatePanel::expand, layout.expand, 17, "展开更多候选词");
  }
}

void QKCandidatePanel::place(const appkit::Rect& caret, const appkit::Rect& visible, const QKCandidateLayout& layout) {
  // Below the caret, or above it when there is no room below.
  double x = std::min(caret.x, visible.x + visible.width - layout.width);
  x = std::max(x, visible.x);
  double y = caret.y - layout.height - 4;
  if (y < visible.y) y = caret.y + caret.height + 4;
  y = std::min(y, visible.y + visible.height - layout.height);
  y = std::max(y, visible.y);
  window_->setFrame({x, y, layout.width, layout.height}, false);
}

void QKCandidatePanel::playEntrance(const QKInputSession& session, QKCandidateSurface& surface) {
  // The session decides once per composition; it is the one that clears the flag.
  auto owner = session_.lock();
  if (appkit::reduceMotion()) {
    surface.inkLayer->stopEntrance();
  } else if (!session.candidateEntrancePlayed()) {
    surface.inkLayer->playEntrance();
  }
  if (owner && owner.get() == &session) owner->setCandidateEntrancePlayed(true);
}

// ---- actions ----

std::shared_ptr<QKInputSession> QKCandidatePanel::actingSession() const {
  auto session = session_.lock();
  if (!session || activeSession() != session || !session->client() || platform::events::isSecureEventInputEnabled())
    return nullptr;
  return session;
}

bool QKCandidatePanel::validPanelSender(const std::shared_ptr<appkit::View>& sender) const {
  if (!sender) return true;
  const auto session = session_.lock();
  if (!session || !window_) return false;
  const auto content = window_->contentView();
  if (!content || sender->superview() != content) return false;
  return sender->identifier() == identifierOf(session->revision(), session->context());
}

void QKCandidatePanel::candidate(const std::shared_ptr<appkit::View>& sender) {
  const auto session = session_.lock();
  if (!session || !validPanelSender(sender)) return;
  const auto cell = std::dynamic_pointer_cast<appkit::Button>(sender);
  if (!cell) return;
  session->choose(cell->tag(), session->revision());
}

void QKCandidatePanel::previous(const std::shared_ptr<appkit::View>& sender) {
  const auto session = session_.lock();
  if (session && validPanelSender(sender)) session->page(true);
}

void QKCandidatePanel::next(const std::shared_ptr<appkit::View>& sender) {
  const auto session = session_.lock();
  if (session && validPanelSender(sender)) session->page(false);
}

void QKCandidatePanel::expand(const std::shared_ptr<appkit::View>& sender) {
  const auto session = actingSession();
  if (session && validPanelSender(sender)) session->expand();
}

void QKCandidatePanel::candidateScroll(const std::shared_ptr<appkit::View>& sender, bool backward) {
  const auto session = actingSession();
  if (!session || !window_ || !sender || sender != window_->contentView()) return;
  const auto surface = std::dynamic_pointer_cast<QKCandidateSurface>(sender);
  if (!surface || surface->revision != session->revision() || surface->context != session->context()) return;
  session->page(backward);
}

}  // namespace orvane
