// The tools controller: opening and closing for an activation, the actions behind the buttons, and
// the panel built afresh on every render.
#include "input_tools/input_tools.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/utf8.h"

namespace orvane {

namespace appkit = platform::appkit;
namespace graphics = platform::graphics;
using nlohmann::json;

namespace {

// Longest text the tools paste, in UTF-16 units.
constexpr std::size_t kPasteCap = 100000;
// NSEventModifierFlags the on-screen Shift and Caps Lock stand for.
constexpr std::uint64_t kCapsLockFlag = 0x10000;
constexpr std::uint64_t kShiftFlag = 0x20000;

constexpr graphics::Size kKeyboardSize{640, 278};
constexpr graphics::Size kClipboardSize{520, 382};

const graphics::Color kText = graphics::Color::rgb255(36, 38, 43);
const graphics::Color kSecondaryText = graphics::Color::rgb255(115, 123, 139);
const graphics::Color kActiveKey{0.85, 0.97, 1.0, 1};
const graphics::Color kPreviewBackground{0.97, 0.98, 0.99, 1};

const std::vector<std::vector<std::string>>& keyboardRows() {
  static const std::vector<std::vector<std::string>> rows = {
      {"`", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "=", "backspace"},
      {"q", "w", "e", "r", "t", "y", "u", "i", "o", "p", "[", "]", "\\"},
      {"caps", "a", "s", "d", "f", "g", "h", "j", "k", "l", ";", "'", "return"},
      {"shift", "z", "x", "c", "v", "b", "n", "m", ",", ".", "/", "shift"},
      {"escape", "space"}};
  return rows;
}

std::string utf8(const std::u16string& text) { return nivola::utf8::fromUtf16(text).value_or(std::string()); }

bool pastable(const std::optional<std::u16string>& text) { return text && !text->empty() && text->size() <= kPasteCap; }

std::shared_ptr<appkit::Label> makeLabel(const std::string& text, const graphics::Rect& frame, double size,
                                         const graphics::Color& colour) {
  auto label = appkit::Label::create(text);
  label->setFrame(frame);
  label->setFont(graphics::Font::system(size));
  label->setTextColor(colour);
  label->setSelectable(false);
  label->setWraps(true);
  return label;
}

// "history-" then the row's number: digits only, nothing else.
std::optional<std::size_t> historyIndex(std::string_view command) {
  constexpr std::string_view prefix = "history-";
  if (command.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = command.substr(prefix.size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

}  // namespace

// ---- views ----

std::shared_ptr<QKInputToolSurface> QKInputToolSurface::create(double width, double height) {
  auto surface = appkit::View::make<QKInputToolSurface>();
  surface->setFrame(graphics::Rect{0, 0, width, height});
  return surface;
}

void QKInputToolSurface::draw(graphics::Canvas& canvas) {
  const graphics::Path card = graphics::Path::roundedRect(bounds().insetBy(0.5, 0.5), 12, 12);
  canvas.fill(card, graphics::Color::white(1));
  canvas.stroke(card, graphics::Color::rgb255(230, 233, 239), 1);
}

std::shared_ptr<QKInputToolButton> QKInputToolButton::create(std::string title) {
  return appkit::View::make<QKInputToolButton>(std::move(title));
}

void QKInputToolButton::draw(graphics::Canvas& canvas) {
  const graphics::Rect all = bounds();
  if (layerBackground_) {
    canvas.fill(graphics::Path::roundedRect(all, layerCornerRadius_, layerCornerRadius_), *layerBackground_);
  }
  if (isBordered()) {
    // The rounded bezel: a translucent face, so a layer background shows through it.
    const graphics::Path bezel = graphics::Path::roundedRect(all.insetBy(1.5, 1.5), 5, 5);
    canvas.fill(bezel, graphics::Color::white(1, layerBackground_ ? 0.25 : 0.9));
    canvas.stroke(bezel, graphics::Color::rgb255(205, 209, 217), 1);
  }
  const std::string text = title();
  if (text.empty()) return;
  graphics::TextStyle style;
  style.font = font();
  style.colour = contentTintColor().value_or(kText);
  if (!isEnabled()) style.colour.alpha *= 0.35;
  style.alignment = alignment_;
  style.verticalAlignment = graphics::VerticalAlignment::center;
  style.lineBreak = truncatesTail_ ? graphics::LineBreak::truncateTail : graphics::LineBreak::clip;
  canvas.drawText(text, all.insetBy(alignment_ == graphics::TextAlignment::left ? 10 : 2, 0), style);
}

// ---- the controller ----

QKInputTools::QKInputTools(bool panelsEnabled, ClipboardProvider clipboardProvider, Handler handler)
    : panelsEnabled_(panelsEnabled),
      handler_(std::move(handler)),
      clipboardProvider_(std::move(clipboardProvider)),
      self_(std::make_shared<QKInputTools*>(this)) {}

QKInputTools::~QKInputTools() {
  if (panel_) {
    panel_->orderOut();
    panel_->setContentView(nullptr);
  }
}

bool QKInputTools::open(const std::string& mode, std::uint64_t context, platform::imk::Rect anchor) {
  close();
  context_ = context;
  anchor_ = anchor;
  mode_ = mode;
  if (validateContext()) return true;
  close();
  return false;
}

void QKInputTools::showKeyboardForContext(std::uint64_t context, platform::imk::Rect anchor) {
  if (open("keyboard", context, anchor)) render();
}

void QKInputTools::showClipboardForContext(std::uint64_t context, platform::imk::Rect anchor) {
  if (open("clipboard", context, anchor)) captureClipboard();
}

void QKInputTools::close() {
  context_ = 0;
  mode_.clear();
  hasPlacement_ = false;
  lastVisibleFrame_ = {};
  shiftEnabled_ = false;
  capsEnabled_ = false;
  selectedClipboardText_.reset();
  message_.clear();
  if (panel_) {
    panel_->orderOut();
    panel_->setContentView(nullptr);
  }
}

bool QKInputTools::validateContext() const {
  return context_ != 0 && handler_ && handler_("validate", std::u16string(), 0, 0, context_);
}

void QKInputTools::captureClipboard() {
  if (mode_ != "clipboard" || !validateContext()) return close();
  const std::optional<std::u16string> text = clipboardProvider_ ? clipboardProvider_() : std::nullopt;
  // Reading the pasteboard may take long enough for the activation to change.
  if (!validateContext()) return close();
  selectedClipboardText_.reset();
  if (pastable(text)) {
    selectedClipboardText_ = text;
    QKManualClipboardHistory::shared().add(*text);
    message_.clear();
  } else {
    message_ = kNoClipboardText;
  }
  render();
}

void QKInputTools::selectHistoryAtIndex(std::size_t index) {
  if (mode_ != "clipboard" || !validateContext()) return close();
  const auto& entries = QKManualClipboardHistory::shared().entries();
  if (index >= entries.size()) return;
  selectedClipboardText_ = entries[index];
  message_.clear();
  render();
}

bool QKInputTools::pasteSelectedClipboard() {
  if (mode_ != "clipboard" || !validateContext()) {
    close();
    return false;
  }
  if (!pastable(selectedClipboardText_)) return false;
  const std::u16string text = *selectedClipboardText_;
  const bool pasted = handler_("paste", text, 0, 0, context_);
  if (!pasted) close();
  return pasted;
}

bool QKInputTools::pressKeyIdentifier(const std::string& identifier) {
  if (mode_ != "keyboard" || !validateContext()) {
    close();
    return false;
  }
  if (identifier == "shift" || identifier == "caps") {
    bool& flag = identifier == "shift" ? shiftEnabled_ : capsEnabled_;
    flag = !flag;
    render();
    return true;
  }
  const auto& codes = QKInputToolCodes();
  const auto code = codes.find(identifier);
  const std::optional<std::u16string> characters = QKInputToolCharacters(identifier, shiftEnabled_, capsEnabled_);
  if (code == codes.end() || !characters) return false;
  const std::uint64_t flags = (capsEnabled_ ? kCapsLockFlag : 0) | (shiftEnabled_ ? kShiftFlag : 0);
  const bool handled = handler_("key", characters, code->second, flags, context_);
  // Shift applies to one key.
  shiftEnabled_ = false;
  if (!validateContext()) {
    close();
    return handled;
  }
  message_ = handled ? std::string() : std::string(kKeyRefused);
  render();
  return handled;
}

void QKInputTools::pressed(const std::shared_ptr<appkit::View>& sender) {
  if (!sender || !panel_ || context_ == 0 || sender->window() != panel_) return;
  const std::string identifier = sender->identifier();
  const std::string prefix = std::to_string(context_) + ":";
  // A button of an earlier activation does nothing.
  if (identifier.compare(0, prefix.size(), prefix) != 0) return;
  if (!validateContext()) return close();
  const std::string command = identifier.substr(identifier.find(':') + 1);
  if (command == "close") {
    close();
  } else if (command == "paste") {
    pasteSelectedClipboard();
  } else if (command == "capture") {
    captureClipboard();
  } else if (command.starts_with("history-")) {
    if (const auto index = historyIndex(command)) selectHistoryAtIndex(*index);
  } else {
    pressKeyIdentifier(command);
  }
}

std::shared_ptr<QKInputToolButton> QKInputTools::makeButton(const std::string& title, const std::string& command) {
  auto button = QKInputToolButton::create(title);
  button->setFont(graphics::Font::system(14));
  button->setBordered(true);
  button->setContentTintColor(kText);
  button->setAccessibilityLabel(title);
  button->setIdentifier(std::to_string(context_) + ":" + command);
  std::weak_ptr<QKInputTools*> tools = self_;
  button->setAction([tools](const std::shared_ptr<appkit::View>& sender) {
    if (const auto self = tools.lock()) (*self)->pressed(sender);
  });
  return button;
}

void QKInputTools::buildKeyboard(appkit::View& surface, double width) {
  const auto& rows = keyboardRows();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    const double y = 47 + 38 * static_cast<double>(r);
    double x = r == 1 ? 34 : 14;
    const double keys = static_cast<double>(row.size());
    const double shared = (width - x - 14 - 4 * (keys - 1)) / keys;
    for (const std::string& identifier : row) {
      double keyWidth = shared;
      if (r == 4) keyWidth = identifier == "escape" ? 70 : 534;
      std::string title;
      if (identifier == "backspace") {
        title = "⌫";
      } else if (identifier == "return") {
        title = "回车";
      } else if (identifier == "space") {
        title = "空格";
      } else if (identifier == "escape") {
        title = "Esc";
      } else if (identifier == "shift") {
        title = "⇧";
      } else if (identifier == "caps") {
        title = capsEnabled_ ? "⇪ ●" : "⇪";
      } else {
        title = utf8(QKInputToolCharacters(identifier, shiftEnabled_, capsEnabled_).value_or(u""));
      }
      auto key = makeButton(title, identifier);
      key->setFrame(graphics::Rect{x, y, keyWidth, 32});
      if ((identifier == "shift" && shiftEnabled_) || (identifier == "caps" && capsEnabled_)) {
        key->setWantsLayer(true);
        key->setLayerBackgroundColor(kActiveKey);
        key->setLayerCornerRadius(5);
      }
      surface.addSubview(key);
      x += keyWidth + 4;
    }
  }
  surface.addSubview(makeLabel(message_.empty() ? "仅输入到当前文本框，不改变系统 Shift/Caps 状态。" : message_,
                               graphics::Rect{18, 241, width - 36, 26}, 11, kSecondaryText));
}

void QKInputTools::buildClipboard(appkit::View& surface) {
  surface.addSubview(makeLabel("仅在打开或手动获取时读取。历史仅保留在本次进程内。", graphics::Rect{18, 43, 484, 24},
                               11, kSecondaryText));
  const bool selected = selectedClipboardText_ && !selectedClipboardText_->empty();
  auto preview = makeLabel(selected ? utf8(QKInputToolCaption(*selectedClipboardText_, 700)) : message_,
                           graphics::Rect{18, 74, 484, 76}, 14, kText);
  preview->setWantsLayer(true);
  preview->setLayerBackgroundColor(kPreviewBackground);
  preview->setLayerCornerRadius(7);
  surface.addSubview(preview);

  auto capture = makeButton("手动获取", "capture");
  capture->setFrame(graphics::Rect{18, 158, 100, 30});
  surface.addSubview(capture);
  auto paste = makeButton("粘贴到当前输入框", "paste");
  paste->setFrame(graphics::Rect{330, 158, 172, 30});
  paste->setEnabled(selected);
  surface.addSubview(paste);
  surface.addSubview(makeLabel("手动获取的记录", graphics::Rect{18, 200, 484, 20}, 12, kSecondaryText));

  const auto& entries = QKManualClipboardHistory::shared().entries();
  auto scroll = appkit::ScrollView::create();
  scroll->setFrame(graphics::Rect{14, 225, 492, 140});
  scroll->setHasVerticalScroller(true);
  scroll->setDrawsBackground(false);
  const double rows = static_cast<double>(entries.size());
  auto document = QKInputToolSurface::create(472, std::max(140.0, 34 * rows));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::u16string line = entries[i];
    std::replace(line.begin(), line.end(), u'\n', u' ');
    auto row = makeButton(utf8(QKInputToolCaption(line, 70)), "history-" + std::to_string(i));
    row->setFrame(graphics::Rect{3, 34 * static_cast<double>(i), 462, 30});
    row->setAlignment(graphics::TextAlignment::left);
    row->setTruncatesTail(true);
    document->addSubview(row);
  }
  scroll->setDocumentView(document);
  surface.addSubview(scroll);
}

void QKInputTools::render() {
  if (!panelsEnabled_ || context_ == 0 || mode_.empty()) return;
  const bool keyboard = mode_ == "keyboard";
  const graphics::Size size = keyboard ? kKeyboardSize : kClipboardSize;
  if (!panel_) {
    // Floating, on every space and beside full-screen apps, never key or main.
    appkit::Window::Options options;
    options.frame = graphics::Rect{0, 0, size.width, size.height};
    options.styleMask = appkit::style::nonactivatingPanel;
    options.level = 3;
    options.collectionBehavior = appkit::collection::canJoinAllSpaces | appkit::collection::fullScreenAuxiliary;
    options.visible = false;
    options.canBecomeKey = false;
    options.canBecomeMain = false;
    panel_ = appkit::Window::create(options);
    panel_->setHidesOnDeactivate(false);
    panel_->setHasShadow(true);
    panel_->setOpaque(false);
    panel_->setBackgroundColor(graphics::Color::clear());
    panel_->setAppearance(appkit::Appearance::aqua);
    panel_->setMovableByWindowBackground(true);
  }

  auto surface = QKInputToolSurface::create(size.width, size.height);
  auto title = makeLabel(keyboard ? "Orvane输入 · 屏幕键盘" : "Orvane输入 · 剪贴板",
                         graphics::Rect{18, 12, size.width - 70, 24}, 16, kText);
  surface->addSubview(title);
  auto close = makeButton("×", "close");
  close->setFrame(graphics::Rect{size.width - 42, 8, 30, 28});
  surface->addSubview(close);
  if (keyboard) {
    buildKeyboard(*surface, size.width);
  } else {
    buildClipboard(*surface);
  }
  panel_->setContentView(surface);
  panel_->setAccessibilityLabel(keyboard ? "Orvane输入屏幕键盘" : "Orvane输入剪贴板");
  place(size);
}

void QKInputTools::place(graphics::Size size) {
  const auto screens = appkit::screenList();
  if (screens->empty()) return;
  const graphics::Rect current = panel_->frame();
  const graphics::Point reference = hasPlacement_
                                        ? graphics::Point{current.x + current.width / 2, current.y + current.height / 2}
                                        : graphics::Point{anchor_.x, anchor_.y};
  const appkit::Screen* screen = &screens->front();
  for (const auto& s : *screens) {
    const graphics::Rect& f = s.frame;
    if (reference.x >= f.x && reference.x < f.maxX() && reference.y >= f.y && reference.y < f.maxY()) {
      screen = &s;
      break;
    }
  }
  const graphics::Rect visible = screen->visibleFrame;
  graphics::Rect frame{current.x, current.y, size.width, size.height};
  if (!hasPlacement_ || current.width != size.width || current.height != size.height) {
    // Below the caret, or above it when there is no room below.
    frame.x = anchor_.x;
    frame.y = anchor_.y - size.height - 52;
    if (frame.y < visible.y) frame.y = anchor_.y + anchor_.height + 32;
  }
  // Inside the visible frame; the left and bottom edges win on a screen too small.
  frame.x = std::max(visible.x, std::min(frame.x, visible.maxX() - size.width));
  frame.y = std::max(visible.y, std::min(frame.y, visible.maxY() - size.height));
  if (!hasPlacement_ || frame != current || visible != lastVisibleFrame_) panel_->setFrame(frame, true);
  hasPlacement_ = true;
  lastVisibleFrame_ = visible;
  panel_->orderFront();
}

json QKInputTools::diagnostics() const {
  return json{{"open", !mode_.empty()},
              {"mode", mode_},
              {"context", context_},
              {"historyCount", QKManualClipboardHistory::shared().entries().size()},
              {"hasPreview", selectedClipboardText_ && !selectedClipboardText_->empty()},
              {"shift", shiftEnabled_},
              {"caps", capsEnabled_}};
}

// ---- the session's view ----

bool QKInputTools::showing(const std::string& mode, std::uint64_t context) const {
  return !mode_.empty() && mode_ == mode && context_ == context;
}

void QKInputTools::show(const std::string& mode, std::uint64_t context, platform::imk::Rect anchor) {
  if (mode == "keyboard") {
    showKeyboardForContext(context, anchor);
  } else if (mode == "clipboard") {
    showClipboardForContext(context, anchor);
  }
}

std::optional<std::u16string> QKInputTools::clipboardText() const {
  if (!clipboardProvider_) return std::nullopt;
  return clipboardProvider_();
}

bool QKInputTools::perform(const std::string& action, const std::optional<std::u16string>& value, std::uint16_t keyCode,
                           std::uint64_t modifiers) const {
  // Buttons carry the context of the activation they were opened for.
  return handler_ && handler_(action, value, keyCode, modifiers, context_);
}

}  // namespace orvane
