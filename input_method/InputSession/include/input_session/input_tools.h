#pragma once
// The input tools controller as the session owns it: which tool is open (the on-screen keyboard
// or the clipboard history), for which activation and where, the clipboard it offers and the
// handler through which its buttons act on the session. The panel drawn around it lives with the
// tools panel.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/imk.h"

namespace orvane {

class QKInputTools {
 public:
  // The session's tool-action entry: action, value (nothing when not a string), key code,
  // modifier flags, context.
  using Handler = std::function<bool(const std::string&, const std::optional<std::u16string>&, std::uint16_t,
                                     std::uint64_t, std::uint64_t)>;
  using ClipboardProvider = std::function<std::optional<std::u16string>()>;

  QKInputTools(bool panelsEnabled, ClipboardProvider clipboardProvider, Handler handler);

  // "", "keyboard" or "clipboard".
  const std::string& mode() const { return mode_; }
  std::uint64_t context() const { return context_; }
  platform::imk::Rect anchor() const { return anchor_; }
  bool panelsEnabled() const { return panelsEnabled_; }
  // Whether the tool is open for that activation.
  bool showing(const std::string& mode, std::uint64_t context) const;
  // Opens a tool for an activation near the anchor (a tool replaces the other).
  void show(const std::string& mode, std::uint64_t context, platform::imk::Rect anchor);
  void close();
  // The text the clipboard tool offers now.
  std::optional<std::u16string> clipboardText() const;
  // What a tool button does: hands the action to the session.
  bool perform(const std::string& action, const std::optional<std::u16string>& value, std::uint16_t keyCode,
               std::uint64_t modifiers) const;

 private:
  bool panelsEnabled_;
  ClipboardProvider clipboardProvider_;
  Handler handler_;
  std::string mode_;
  std::uint64_t context_ = 0;
  platform::imk::Rect anchor_;
};

}  // namespace orvane
