#pragma once
// The input tools: a small floating panel with an on-screen keyboard that types into the current
// text field through the input session, and a clipboard history that pastes a captured text
// there. The tools serve one activation context at a time and check it through their handler
// before every action, so a panel left over from an earlier activation never types into a new
// client. The panel never becomes the key window. Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/appkit.h"
#include "platform/imk.h"

namespace orvane {

// The texts captured by hand from the pasteboard, newest first, shared by every session of the
// process and kept in memory only.
class QKManualClipboardHistory {
 public:
  static constexpr std::size_t kCapacity = 8;
  static QKManualClipboardHistory& shared();

  const std::vector<std::u16string>& entries() const { return entries_; }
  // Moves the text to the front (dropping any equal entry) and keeps the newest kCapacity.
  void add(const std::u16string& text);
  void clear() { entries_.clear(); }

 private:
  std::vector<std::u16string> entries_;
};

// On-screen key identifier to the ANSI virtual key code it stands for.
const std::map<std::string, std::uint16_t, std::less<>>& QKInputToolCodes();

// The characters an on-screen key types under Shift and Caps Lock; nothing for a key that types
// none (Shift on a character without a shifted form, an unknown identifier).
std::optional<std::u16string> QKInputToolCharacters(std::string_view identifier, bool shift, bool caps);

// The text shortened to about `limit` UTF-16 units without splitting a composed character.
std::u16string QKInputToolCaption(std::u16string_view text, unsigned limit);

// The panel's background and the clipboard history's document: a white rounded card.
class QKInputToolSurface : public platform::appkit::View {
 public:
  static std::shared_ptr<QKInputToolSurface> create(double width, double height);
  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() const override { return false; }
  void draw(platform::graphics::Canvas& canvas) override;

 protected:
  QKInputToolSurface() = default;
  friend class platform::appkit::View;
};

// A tool button: never takes the focus from the text field, reacts to the first click, and
// carries "<context>:<command>" as its identifier.
class QKInputToolButton : public platform::appkit::Button {
 public:
  static std::shared_ptr<QKInputToolButton> create(std::string title);
  bool acceptsFirstResponder() const override { return false; }
  bool acceptsFirstMouse() const override { return true; }

  platform::graphics::TextAlignment alignment() const { return alignment_; }
  void setAlignment(platform::graphics::TextAlignment alignment) { alignment_ = alignment; }
  // True: one line, "…" at the tail; false: clipped.
  bool truncatesTail() const { return truncatesTail_; }
  void setTruncatesTail(bool truncates) { truncatesTail_ = truncates; }
  std::optional<platform::graphics::Color> layerBackgroundColor() const { return layerBackground_; }
  void setLayerBackgroundColor(std::optional<platform::graphics::Color> colour) { layerBackground_ = colour; }
  double layerCornerRadius() const { return layerCornerRadius_; }
  void setLayerCornerRadius(double radius) { layerCornerRadius_ = radius; }
  void draw(platform::graphics::Canvas& canvas) override;

 protected:
  explicit QKInputToolButton(std::string title) : Button(std::move(title)) {}
  friend class platform::appkit::View;

 private:
  platform::graphics::TextAlignment alignment_ = platform::graphics::TextAlignment::center;
  bool truncatesTail_ = false;
  std::optional<platform::graphics::Color> layerBackground_;
  double layerCornerRadius_ = 0;
};

class QKInputTools {
 public:
  // The session's tool-action entry: action, value (nothing when not a string), key code,
  // modifier flags, context.
  using Handler = std::function<bool(const std::string&, const std::optional<std::u16string>&, std::uint16_t,
                                     std::uint64_t, std::uint64_t)>;
  using ClipboardProvider = std::function<std::optional<std::u16string>()>;

  // Message texts.
  static constexpr std::string_view kNoClipboardText = "当前剪贴板没有可用的文字，请先复制文字后点击手动获取。";
  static constexpr std::string_view kKeyRefused = "当前输入位置不支持这个操作，请重新点击输入框后再试。";

  // Closed, with an empty message.
  QKInputTools(bool panelsEnabled, ClipboardProvider clipboardProvider, Handler handler);
  ~QKInputTools();
  QKInputTools(const QKInputTools&) = delete;
  QKInputTools& operator=(const QKInputTools&) = delete;

  // Opens a tool for the activation near the anchor; closes again when the context fails.
  void showKeyboardForContext(std::uint64_t context, platform::imk::Rect anchor);
  // The same for the clipboard history, which reads the pasteboard once.
  void showClipboardForContext(std::uint64_t context, platform::imk::Rect anchor);
  // Forgets the activation, the placement, Shift, Caps, the selection and the message; orders the
  // panel out (the panel object stays).
  void close();
  // The context is set and the handler still accepts it.
  bool validateContext() const;

  // Reads the pasteboard into the history and selects it.
  void captureClipboard();
  void selectHistoryAtIndex(std::size_t index);
  bool pasteSelectedClipboard();
  bool pressKeyIdentifier(const std::string& identifier);
  // A tool button's action.
  void pressed(const std::shared_ptr<platform::appkit::View>& sender);
  void render();

  // "open", "mode", "context", "historyCount", "hasPreview", "shift", "caps".
  nlohmann::json diagnostics() const;

  // "", "keyboard" or "clipboard".
  const std::string& mode() const { return mode_; }
  std::uint64_t context() const { return context_; }
  bool panelsEnabled() const { return panelsEnabled_; }
  bool shiftEnabled() const { return shiftEnabled_; }
  bool capsEnabled() const { return capsEnabled_; }
  bool hasPlacement() const { return hasPlacement_; }
  const std::optional<std::u16string>& selectedClipboardText() const { return selectedClipboardText_; }
  const std::string& message() const { return message_; }
  platform::imk::Rect anchor() const { return anchor_; }
  // The panel, once rendered.
  const std::shared_ptr<platform::appkit::Window>& panel() const { return panel_; }

  // The session's view of the tools: whether that tool is open for that activation, opening one
  // ("keyboard" or "clipboard"), the text the clipboard offers now, and an action carrying the
  // tools' context.
  bool showing(const std::string& mode, std::uint64_t context) const;
  void show(const std::string& mode, std::uint64_t context, platform::imk::Rect anchor);
  std::optional<std::u16string> clipboardText() const;
  bool perform(const std::string& action, const std::optional<std::u16string>& value, std::uint16_t keyCode,
               std::uint64_t modifiers) const;

 private:
  bool open(const std::string& mode, std::uint64_t context, platform::imk::Rect anchor);
  void buildKeyboard(platform::appkit::View& surface, double width);
  void buildClipboard(platform::appkit::View& surface);
  std::shared_ptr<QKInputToolButton> makeButton(const std::string& title, const std::string& command);
  void place(platform::graphics::Size size);

  bool panelsEnabled_;
  bool shiftEnabled_ = false;
  bool capsEnabled_ = false;
  bool hasPlacement_ = false;
  std::uint64_t context_ = 0;
  std::string mode_;
  std::optional<std::u16string> selectedClipboardText_;
  std::string message_;
  platform::imk::Rect anchor_;
  platform::graphics::Rect lastVisibleFrame_;
  Handler handler_;
  std::shared_ptr<platform::appkit::Window> panel_;
  ClipboardProvider clipboardProvider_;
  // Buttons reach the tools through this, so a button outliving them does nothing.
  std::shared_ptr<QKInputTools*> self_;
};

}  // namespace orvane
