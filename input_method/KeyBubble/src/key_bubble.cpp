// The key bubble: the lease's anchor, the decision per key (with the focused field's check off
// the main thread), the bubble window and its expiry, and what the scene state reports.
#include "key_bubble/key_bubble.h"

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/runloop.h"
#include "platform/workspace.h"
#include "scene_files/scene_metadata.h"
#include "status_bar/status_bar.h"

namespace orvane {

namespace ax = platform::accessibility;
namespace imk = platform::imk;
using nlohmann::json;
using platform::graphics::Point;
using platform::graphics::Rect;
using platform::graphics::Size;

namespace {

// Control, Option, Command, Help and Function; with Shift.
constexpr std::uint64_t kForeignModifiers = 0xdc0000;
constexpr std::uint64_t kAnyModifier = 0xde0000;
// Tab, Escape, Home, Page Up, End, Page Down and the arrows.
bool navigationKey(std::uint16_t code) {
  return code == 48 || code == 53 || code == 115 || code == 116 || code == 119 || code == 121 ||
         (code >= 123 && code <= 126);
}

constexpr double kFieldCheckDeadline = 0.15;
constexpr double kAccessibilityTimeout = 0.025;
// The desktop application's numbers are doubles: a larger context could not be told from its
// neighbour there.
constexpr std::uint64_t kMaxContext = 9007199254740991;  // 2^53 - 1
constexpr std::int64_t kMaxCoordinate = 200000;

std::optional<pid_t> frontmostPID() {
  const auto front = platform::workspace::frontmostApplication();
  if (!front) return std::nullopt;
  return front->processIdentifier();
}

// The focused element of the application is an ordinary editable text field. Runs on a worker
// thread; every message gives up after the short timeout.
bool focusedFieldIsOrdinary(pid_t pid) {
  if (!ax::isProcessTrusted()) return false;
  const auto application = ax::createApplication(pid);
  if (!application || ax::setMessagingTimeout(application, kAccessibilityTimeout) != ax::error::success) return false;
  ax::Value focused;
  if (ax::copyAttributeValue(application, ax::kFocusedUIElementAttribute, focused) != ax::error::success) return false;
  const auto* element = std::get_if<ax::ElementRef>(&focused);
  if (!element || !*element || ax::processIdentifier(*element) != pid) return false;
  if (ax::setMessagingTimeout(*element, kAccessibilityTimeout) != ax::error::success) return false;
  std::vector<ax::Value> values;
  if (ax::copyMultipleAttributeValues(*element, {"AXRole", "AXSubrole", ax::kContainsProtectedContentAttribute}, false,
                                      values) != ax::error::success ||
      values.size() != 3)
    return false;
  const auto* role = std::get_if<std::string>(&values[0]);
  if (!role) return false;
  std::optional<ax::Value> subroleValue;
  if (!QKKeyBubbleReadOptionalAXAttribute(&values[1], subroleValue)) return false;
  std::optional<std::string> subrole;
  if (subroleValue && !std::holds_alternative<std::monostate>(*subroleValue)) {
    const auto* text = std::get_if<std::string>(&*subroleValue);
    if (!text) return false;
    subrole = *text;
  }
  std::optional<ax::Value> protectedValue;
  if (!QKKeyBubbleReadOptionalAXAttribute(&values[2], protectedValue)) return false;
  if (protectedValue && !std::holds_alternative<std::monostate>(*protectedValue)) {
    const auto* number = std::get_if<double>(&*protectedValue);
    if (!number || *number != 0) return false;
  }
  if (!QKKeyBubbleOrdinaryRole(*role, subrole)) return false;
  bool settable = false;
  return ax::isAttributeSettable(*element, "AXValue", settable) == ax::error::success && settable;
}

// The label a key shows, or nothing.
std::optional<std::string> labelFor(const imk::KeyEvent& event) {
  switch (event.keyCode) {
    case 36:
    case 76: return "Enter";
    case 49: return "Space";
    case 51: return "Backspace";
    default: break;
  }
  if (event.characters.size() != 1) return std::nullopt;
  char16_t c = event.characters[0];
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z')) return std::string(1, static_cast<char>(c));
  return std::nullopt;
}

// The artwork's words for the named keys.
std::string nubiLabel(const std::string& label) {
  if (label == "Space") return "空格";
  if (label == "Enter") return "回车";
  if (label == "Backspace") return "退格";
  return label;
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

bool QKKeyBubbleNumber(const json& value) { return value.is_number(); }

bool QKKeyBubbleReadOptionalAXAttribute(const ax::Value* value, std::optional<ax::Value>& out) {
  out.reset();
  if (!value) return false;
  if (const auto* failure = std::get_if<ax::ErrorValue>(value)) {
    return failure->code == ax::error::attributeUnsupported || failure->code == ax::error::noValue;
  }
  if (!std::holds_alternative<std::monostate>(*value)) out = *value;
  return true;
}

bool QKKeyBubbleOrdinaryRole(std::string_view role, const std::optional<std::string>& subrole) {
  if (role != "AXTextField" && role != "AXTextArea") return false;
  return !subrole || *subrole == "AXUnknown" || *subrole == "AXSearchField";
}

std::optional<QKKeyBubbleAnchor> QKKeyBubbleLeaseAnchor(const json& keyBubble) {
  if (!keyBubble.is_object()) return std::nullopt;
  for (const char* key : {"version", "context", "x", "y", "scale"}) {
    const auto it = keyBubble.find(key);
    if (it == keyBubble.end() || !QKKeyBubbleNumber(*it)) return std::nullopt;
  }
  QKKeyBubbleAnchor anchor;
  // Read as every record reads the context it names, so it compares with the scene's exactly.
  const auto context = scene::namedContext(keyBubble);
  if (!context || *context > kMaxContext) return std::nullopt;
  anchor.context = *context;
  const auto x = nivola::json::integerValue(keyBubble["x"]);
  const auto y = nivola::json::integerValue(keyBubble["y"]);
  const auto within = [](std::int64_t v) { return v >= -kMaxCoordinate && v <= kMaxCoordinate; };
  if (!x || !y || !within(*x) || !within(*y)) return std::nullopt;
  anchor.point = {static_cast<double>(*x), static_cast<double>(*y)};
  const double scale = keyBubble["scale"].get<double>();
  if (!(scale >= 0.25 && scale <= 1.5)) return std::nullopt;
  anchor.scale = scale;
  const auto style = keyBubble.find("style");
  if (style == keyBubble.end() || !style->is_string()) return std::nullopt;
  const auto& styleName = style->get_ref<const std::string&>();
  if (styleName != "standard" && styleName != "nubi") return std::nullopt;
  anchor.nubi = styleName == "nubi";
  const double version = keyBubble["version"].get<double>();
  if (version == 1) {
    if (keyBubble.size() != 6 || keyBubble.contains("width")) return std::nullopt;
    anchor.width = anchor.nubi ? 55.9 * scale : 0;
  } else if (version == 2) {
    if (keyBubble.size() != 7 || !anchor.nubi) return std::nullopt;
    const auto width = keyBubble.find("width");
    if (width == keyBubble.end()) return std::nullopt;
    const auto value = nivola::json::numberValue(*width);
    if (!value || !(*value >= 39 * scale && *value <= 58 * scale)) return std::nullopt;
    anchor.width = *value;
  } else {
    return std::nullopt;
  }
  return anchor;
}

// ---- the key bubble -------------------------------------------------------------------------

QKNativeKeyBubble::QKNativeKeyBubble(std::string sharedDirectory)
    : artworkDirectory_(sharedDirectory.empty() ? std::string()
                                                : sharedDirectory + "/" + std::string(kKeyBubbleArtworkFolder)) {}

QKNativeKeyBubble::~QKNativeKeyBubble() {
  if (expiry_) platform::runloop::RunLoop::main().cancelTimer(expiry_);
  if (panel_) panel_->orderOut();
}

bool QKNativeKeyBubble::hasAnchor() const { return anchor_ && (!anchor_->nubi || nubiArtwork_); }

bool QKNativeKeyBubble::matchesContext(std::uint64_t context) const {
  if (!hasAnchor() || anchor_->context != context) return false;
  const double age = platform::clock::wallClockMillisPrecise() - leaseTime_;
  return age >= -250 && age < 1000 && !platform::events::isSecureEventInputEnabled();
}

void QKNativeKeyBubble::clear() {
  ++generation_;
  pendingFieldCheck_ = nullptr;
  hideBubble();
}

void QKNativeKeyBubble::hideBubble() {
  if (expiry_) {
    platform::runloop::RunLoop::main().cancelTimer(expiry_);
    expiry_ = 0;
  }
  if (panel_) panel_->orderOut();
  if (view_) {
    view_->label.clear();
    view_->setNeedsDisplay(true);
  }
  shownPID_ = 0;
  shownActivity_.reset();
}

void QKNativeKeyBubble::clearIfShowing() {
  if ((panel_ && panel_->isVisible()) || checkingField_) clear();
}

void QKNativeKeyBubble::showEvent(const imk::KeyEvent& event, const Client& client, std::uint64_t context,
                                  const std::optional<json>& activity, std::function<bool()> stillCurrent) {
  if (!matchesContext(context)) return clearIfShowing();
  const bool keyDown = event.type == imk::event_type::keyDown;
  if (keyDown && (event.modifierFlags & kForeignModifiers)) return clearIfShowing();
  if (keyDown && navigationKey(event.keyCode)) return clearIfShowing();
  if (!keyDown || event.isRepeat) return;
  if (event.modifierFlags & kAnyModifier) return clearIfShowing();

  const auto front = platform::workspace::frontmostApplication();
  if (!client || !front || !front->bundleIdentifier() || front->isTerminated()) return clearIfShowing();
  if (platform::events::isSecureEventInputEnabled()) return clearIfShowing();
  // One question at a time: a client of another application is asked nothing more.
  std::optional<std::string> clientBundle;
  std::optional<bool> unicode;
  try {
    if (client->respondsTo(imk::Ability::bundleIdentifier)) clientBundle = client->bundleIdentifier();
    if (!clientBundle || *clientBundle != *front->bundleIdentifier()) return clearIfShowing();
    if (client->respondsTo(imk::Ability::supportsUnicode)) unicode = client->supportsUnicode();
  } catch (const imk::ClientError&) {
    return clearIfShowing();
  }
  if (!unicode || !*unicode) return clearIfShowing();
  if (platform::events::isSecureEventInputEnabled()) return clearIfShowing();
  const pid_t frontPID = front->processIdentifier();
  if (frontmostPID() != frontPID) return clearIfShowing();

  // The text editor answers its selection itself: no Accessibility round trip.
  if (*front->bundleIdentifier() == "com.apple.TextEdit" &&
      front->bundlePath() == platform::files::fixedSystemPath("/System/Applications/TextEdit.app")) {
    std::optional<imk::Range> selection;
    try {
      if (client->respondsTo(imk::Ability::selectedRange)) selection = client->selectedRange();
    } catch (const imk::ClientError&) {
      selection.reset();
    }
    if (selection && selection->location != imk::kNotFound) {
      ++generation_;
      pendingFieldCheck_ = nullptr;
      if (matchesContext(context) && stillCurrent && stillCurrent()) drawEvent(event, frontPID, activity);
      return;
    }
  }
  queueFieldCheck(event, context, frontPID, activity, std::move(stillCurrent));
}

void QKNativeKeyBubble::queueFieldCheck(const imk::KeyEvent& event, std::uint64_t context, pid_t frontPID,
                                        const std::optional<json>& activity, std::function<bool()> stillCurrent) {
  const std::uint64_t generation = ++generation_;
  const double keyTime = platform::clock::uptimeSeconds();
  std::weak_ptr<QKNativeKeyBubble> weak = weak_from_this();
  pendingFieldCheck_ = [weak, generation, keyTime, context, frontPID, event, activity,
                        stillCurrent = std::move(stillCurrent)] {
    auto self = weak.lock();
    if (!self) return;
    if (platform::clock::uptimeSeconds() - keyTime >= kFieldCheckDeadline || !self->matchesContext(context)) return;
    self->checkingField_ = true;
    // The answer's handling (with the caller's still-current check) is made here and only passed
    // through the worker, which keeps no copy: it is run and released on the main thread.
    auto answer = std::make_shared<std::function<void(bool)>>(
        [weak, generation, keyTime, context, frontPID, event, activity, stillCurrent](bool ordinary) {
          auto self = weak.lock();
          if (!self) return;
          self->checkingField_ = false;
          if (generation == self->generation_ && platform::clock::uptimeSeconds() - keyTime < kFieldCheckDeadline &&
              frontmostPID() == frontPID && self->matchesContext(context) && stillCurrent && stillCurrent()) {
            if (ordinary)
              self->drawEvent(event, frontPID, activity);
            else
              self->clear();
          }
          self->drainFieldChecks();
        });
    platform::runloop::dispatchToGlobalQueue([frontPID, answer = std::move(answer)]() mutable {
      const bool ordinary = focusedFieldIsOrdinary(frontPID);
      platform::runloop::RunLoop::main().post([answer = std::move(answer), ordinary] { (*answer)(ordinary); });
    });
  };
  drainFieldChecks();
}

void QKNativeKeyBubble::drainFieldChecks() {
  if (checkingField_ || !pendingFieldCheck_) return;
  auto check = std::move(pendingFieldCheck_);
  pendingFieldCheck_ = nullptr;
  check();
}

void QKNativeKeyBubble::createPanel() {
  if (panel_) return;
  namespace appkit = platform::appkit;
  panel_ = QKMakeStatusPanel({}, appkit::style::nonactivatingPanel);
  panel_->setLevel(4);
  panel_->setCollectionBehavior(appkit::collection::canJoinAllSpaces | appkit::collection::ignoresCycle |
                                appkit::collection::fullScreenAuxiliary);
  panel_->setHidesOnDeactivate(false);
  panel_->setIgnoresMouseEvents(true);
  panel_->setOpaque(false);
  panel_->setBackgroundColor(platform::graphics::Color::clear());
  panel_->setSharingType(appkit::Window::SharingType::none);
  view_ = QKKeyBubbleView::create();
  panel_->setContentView(view_);
}

void QKNativeKeyBubble::drawEvent(const imk::KeyEvent& event, pid_t frontPID, const std::optional<json>& activity) {
  const auto clearIfVisible = [this] {
    if (panel_ && panel_->isVisible()) clear();
  };
  if (event.type != imk::event_type::keyDown || event.isRepeat || (event.modifierFlags & kAnyModifier))
    return clearIfVisible();
  auto label = labelFor(event);
  if (!label) return clearIfVisible();
  if (!anchor_) return;
  const QKKeyBubbleAnchor anchor = *anchor_;

  const auto screens = platform::appkit::screenList();
  if (!screens || screens->empty()) return;
  const Rect primary = screens->front().frame;
  const Point point{anchor.point.x, primary.y + primary.height - anchor.point.y};
  // A screen holds its left and bottom edges, not its right and top ones: an anchor at y = 0 (the
  // primary screen's top edge) is on no screen unless another one starts there, and shows nothing.
  const platform::appkit::Screen* target = nullptr;
  for (const auto& screen : *screens) {
    if (screen.frame.contains(point)) {
      target = &screen;
      break;
    }
  }
  if (!target) return;

  Size size;
  if (anchor.nubi) {
    if (!nubiArtwork_) return hideBubble();
    label = nubiLabel(*label);
    size = {anchor.width, anchor.width * kKeyBubbleBackgroundHeight / kKeyBubbleBackgroundWidth};
  } else {
    size = {(label->size() == 1 ? 27 : 70) * anchor.scale, 26 * anchor.scale};
  }

  createPanel();
  view_->label = *label;
  view_->nubiArtwork = anchor.nubi ? nubiArtwork_ : nullptr;
  view_->scale = anchor.scale;
  view_->setNeedsDisplay(true);
  panel_->setHasShadow(!anchor.nubi);

  const Rect visible = target->visibleFrame;
  const double width = std::min(size.width, visible.width);
  const double height = std::min(size.height, visible.height);
  // The left and bottom bounds win over the right and top ones.
  double x = point.x - (anchor.nubi ? 0.84 : 0.5) * width;
  x = std::max(visible.x, std::min(x, visible.maxX() - width));
  const double y = std::max(visible.y, std::min(point.y, visible.maxY() - height));
  Rect frame{x, y, width, height};
  if (anchor.nubi) frame = frame.insetBy(-5 * anchor.scale, -5 * anchor.scale);
  view_->setFrame({0, 0, frame.width, frame.height});
  panel_->setFrame(frame, true);
  panel_->orderFront();
  shownPID_ = frontPID;
  shownActivity_ = activity;

  auto& loop = platform::runloop::RunLoop::main();
  if (expiry_) loop.cancelTimer(expiry_);
  std::weak_ptr<QKNativeKeyBubble> weak = weak_from_this();
  expiry_ = loop.addTimer(anchor.nubi ? 0.72 : 0.52, false, [weak] {
    if (auto self = weak.lock()) {
      self->expiry_ = 0;
      self->hideBubble();
    }
  });
}

void QKNativeKeyBubble::addPresentationToMetadata(json& metadata) const {
  if (!panel_ || !panel_->isVisible() || !metadata.is_object()) return;
  const scene::SceneMetadata scene = scene::readSceneMetadata(metadata);
  if (!scene.visible || !scene.context || !matchesContext(*scene.context)) return;
  if (frontmostPID() != std::optional<pid_t>(shownPID_)) return;
  scene::setKeyBubblePresentation(metadata, shownActivity_);
}

}  // namespace orvane
