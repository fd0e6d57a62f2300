#include "candidate_window/candidate_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "platform/events.h"

namespace orvane {

using graphics::Color;
using nlohmann::json;

namespace {

constexpr std::uint64_t kGridSize = 15;
constexpr std::uint64_t kLastIndex = 4096;

// A string member as UTF-8: absent or invalid UTF-8 gives "". Another type throws: the key path
// recovers from it.
std::string textMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  const std::string& text = it->get_ref<const std::string&>();
  return nivola::utf8::toUtf16(text) ? text : std::string();
}

std::uint64_t unsignedMember(const json& object, const char* key, std::uint64_t fallback) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
  const double d = it->get<double>();
  return d > 0 && std::isfinite(d) ? static_cast<std::uint64_t>(d) : 0;
}

bool boolMember(const json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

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
  const json& view = session.view();
  const bool grid = session.expanded();
  json candidates = json::array();
  if (grid) {
    candidates = session.gridCandidates();
  } else if (const auto it = view.find("candidates"); it != view.end() && it->is_array()) {
    candidates = *it;
  }
  if (candidates.empty()) {
    hide();
    return;
  }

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

  const auto screens = appkit::screenList();
  if (screens->empty()) return;
  const appkit::Screen* screen = nullptr;
  for (const auto& s : *screens)
    if (contains(s.frame, caret.x, caret.y)) {
      screen = &s;
      break;
    }
  if (!screen) screen = &screens->front();  // the main screen comes first
  const appkit::Rect visible = screen->visibleFrame;

  if (!window_) {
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

  const std::string theme = session.theme();
  if (theme == "system") {
    window_->setAppearance(std::nullopt);
  } else {
    window_->setAppearance(theme == "dark" ? appkit::Appearance::darkAqua : appkit::Appearance::aqua);
  }
  const bool dark = window_->effectiveAppearance() == appkit::Appearance::darkAqua;
  const bool vertical = !grid && session.orientation() == "vertical";
  const int F = session.fontSize();
  const graphics::Font font = graphics::Font::system(F);

  std::vector<std::string> texts;
  std::vector<double> widths;
  for (const json& candidate : candidates) {
    texts.push_back(candidate.is_object() ? textMember(candidate, "text") : std::string());
    widths.push_back(QKMeasuredWidth(texts.back(), font));
  }

  const auto skin = QKReadSkin(sharedFolder_, resourceFolder_);
  const bool decorated = skin && skin->decoratedHeader;
  window_->setHasShadow(!decorated);

  const graphics::TextStyle lineStyle = QKCandidateTextStyle(font, QKPrimaryColor(false));
  const QKLineCounter lines = [&](int index, double width) {
    const double height = QKMeasuredSize(texts[static_cast<std::size_t>(index)], lineStyle, width).height;
    return std::max(1, static_cast<int>(std::ceil(height / (F + 4))));
  };
  const QKCandidateLayout layout =
      QKLayoutCandidates(F, static_cast<int>(texts.size()), vertical, grid, std::max(120.0, visible.width - 16),
                         visible.height, widths, lines, decorated);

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

  surface->candidateLayout = layout;
  surface->darkCandidate = dark;
  surface->expandedCandidate = grid;
  surface->preeditText = textMember(view, "preedit");
  const auto preeditLength = nivola::utf8::toUtf16(surface->preeditText).value_or(std::u16string()).size();
  surface->preeditCaret = std::min<std::uint64_t>(unsignedMember(view, "caret", preeditLength), preeditLength);
  surface->revision = session.revision();
  surface->context = session.context();
  surface->pageTarget = weak_from_this();
  surface->wheelRemainder = 0;

  const std::uint64_t page = grid ? session.expandedOffset() / kGridSize : unsignedMember(view, "page", 0);
  const bool more = grid ? session.expandedMore() : !boolMember(view, "isLastPage", true);
  surface->pageText = std::to_string(page + 1) + " / " + (more ? std::string("…") : std::to_string(page + 1));

  surface->skinArtwork = nullptr;
  surface->skinnedCandidate = skin != nullptr;
  if (skin) {
    auto artwork = QKSkinFrame::create(bounds);
    artwork->image = dark ? skin->darkImage : skin->image;
    const auto& s = skin->slice;
    artwork->slices = {s[0].get<double>(), s[3].get<double>(), s[2].get<double>(), s[1].get<double>()};
    artwork->decoratedHeader = decorated;
    surface->skinArtwork = artwork;
  }
  window_->setBackgroundColor(Color::clear());
  window_->setOpaque(false);

  const std::int64_t highlight =
      grid ? session.expandedHighlight() : static_cast<std::int64_t>(unsignedMember(view, "highlightedIndex", 0));
  const std::string identifier = identifierOf(session.revision(), session.context());
  std::weak_ptr<QKCandidatePanel> weakSelf = weak_from_this();
  auto route = [weakSelf](void (QKCandidatePanel::*action)(const std::shared_ptr<appkit::View>&)) {
    return [weakSelf, action](const std::shared_ptr<appkit::View>& sender) {
      if (const auto self = weakSelf.lock()) ((*self).*action)(sender);
    };
  };
  for (std::size_t i = 0; i < texts.size() && i < kGridSize; ++i) {
    const std::string title = std::to_string(i + 1) + " " + texts[i];
    auto cell = QKCandidateCell::create(title);
    cell->setAction(route(&QKCandidatePanel::candidate));
    cell->darkCandidate = dark;
    cell->setTag(static_cast<std::int64_t>(i));
    cell->setIdentifier(identifier);
    cell->setBordered(false);
    cell->setFrame(rectOf(layout.rows[i]));
    cell->setAccessibilityLabel(title);
    auto ink = QKCandidateInk::create(rectOf(layout.rows[i]));
    ink->text = texts[i];
    ink->number = i + 1;
    ink->highlighted = static_cast<std::int64_t>(i) == highlight;
    ink->dark = dark;
    ink->font = font;
    const double textWidth = std::max(1.0, layout.rows[i].width - 40);
    ink->measured.emplace(textWidth,
                          QKMeasuredSize(texts[i], QKCandidateTextStyle(font, QKPrimaryColor(dark)), textWidth).height);
    surface->inkLayer->addSubview(ink);
    surface->addSubview(cell, surface->inkLayer);
  }

  auto button = [&](const char* title, void (QKCandidatePanel::*action)(const std::shared_ptr<appkit::View>&),
                    const QKCandidateRect& frame, double fontSize, const char* label) {
    auto b = appkit::Button::create(title);
    b->setAction(route(action));
    b->setIdentifier(identifier);
    b->setBordered(false);
    b->setFont(graphics::Font::system(fontSize));
    b->setContentTintColor(tint(dark));
    b->setFrame(rectOf(frame));
    b->setAccessibilityLabel(label);
    surface->addSubview(b, surface->inkLayer);
    return b;
  };
  auto previous = button("‹", &QKCandidatePanel::previous, layout.previous, 19, "上一页候选词");
  auto next = button("›", &QKCandidatePanel::next, layout.next, 19, "下一页候选词");
  previous->setEnabled(grid ? session.expandedOffset() != 0 : unsignedMember(view, "page", 0) > 0);
  next->setEnabled(grid ? session.expandedMore() && session.expandedOffset() + kGridSize <= kLastIndex
                        : !boolMember(view, "isLastPage", true));
  if (grid) {
    button("Esc 收起", &QKCandidatePanel::expand, layout.collapse, 11, "收起候选词");
  } else {
    button("⌄", &QKCandidatePanel::expand, layout.expand, 17, "展开更多候选词");
  }

  // Below the caret, or above it when there is no room below.
  double x = std::min(caret.x, visible.x + visible.width - layout.width);
  x = std::max(x, visible.x);
  double y = caret.y - layout.height - 4;
  if (y < visible.y) y = caret.y + caret.height + 4;
  y = std::min(y, visible.y + visible.height - layout.height);
  y = std::max(y, visible.y);
  window_->setFrame({x, y, layout.width, layout.height}, false);
  surface->setNeedsDisplay(true);

  // The session decides once per composition; it is the one that clears the flag.
  auto owner = session_.lock();
  if (appkit::reduceMotion()) {
    surface->inkLayer->stopEntrance();
  } else if (!session.candidateEntrancePlayed()) {
    surface->inkLayer->playEntrance();
  }
  if (owner && owner.get() == &session) owner->setCandidateEntrancePlayed(true);
  window_->orderFront();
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
