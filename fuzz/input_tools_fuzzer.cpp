// libFuzzer target over the input tools: captions of hostile UTF-16 (lone surrogates, long runs
// of combining marks), the characters of any key identifier, and any identifier on a tool button.
// Besides crashes it checks what the panel relies on: a caption is the text, the long-text notice,
// or a prefix of the text that reaches the limit and at most 32 units past it, followed by "…";
// a key sent to the session carries one or two units and no modifier but Shift and Caps Lock.
//
// Input: two bytes of limit, one byte of flags, then the text as UTF-16 units; the same bytes,
// read as lines, are the commands put on a button.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input_tools/input_tools.h"
#include "platform/testing.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkCaption(const std::u16string& text, unsigned limit) {
  const std::u16string caption = orvane::QKInputToolCaption(text, limit);
  if (text.size() <= limit) return check(caption == text);
  if (caption == u"（文字较长，点击粘贴完整内容）") return;
  check(!caption.empty() && caption.back() == u'…');
  const std::u16string_view prefix(caption.data(), caption.size() - 1);
  check(prefix.size() >= limit && prefix.size() <= static_cast<std::size_t>(limit) + 32);
  check(std::u16string_view(text).substr(0, prefix.size()) == prefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned limit = (static_cast<unsigned>(data[0]) | static_cast<unsigned>(data[1]) << 8) % 1200;
  const bool shift = data[2] & 1;
  const bool caps = data[2] & 2;
  std::u16string text;
  for (std::size_t i = 3; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  checkCaption(text, limit);
  checkCaption(text, 70);

  const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (const auto characters = orvane::QKInputToolCharacters(bytes, shift, caps)) {
    check(!characters->empty() && characters->size() <= 2);
  }

  // Every line of the input as a button command, on a panel whose handler accepts the context.
  static bool screens = (platform::testing::resetAppKit(), true);
  (void)screens;
  orvane::QKManualClipboardHistory::shared().clear();
  orvane::QKInputTools tools(
      true, [&]() -> std::optional<std::u16string> { return text; },
      [](const std::string& action, const std::optional<std::u16string>& value, std::uint16_t, std::uint64_t flags,
         std::uint64_t context) {
        check(context == 7);
        if (action == "key") {
          check(value && !value->empty() && value->size() <= 2);
          check((flags & ~std::uint64_t{0x30000}) == 0);
        } else if (action == "paste") {
          check(value && !value->empty() && value->size() <= 100000);
        }
        return action != "key" || flags == 0;
      });
  if (data[2] & 4) {
    tools.showKeyboardForContext(7, {100, 600, 1, 20});
  } else {
    tools.showClipboardForContext(7, {100, 600, 1, 20});
  }
  std::size_t start = 0;
  while (start <= bytes.size() && tools.panel() && tools.panel()->contentView()) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    const std::string command(bytes.substr(start, end - start));
    start = end + 1;
    std::shared_ptr<orvane::QKInputToolButton> button;
    for (const auto& view : tools.panel()->contentView()->subviews())
      if ((button = std::dynamic_pointer_cast<orvane::QKInputToolButton>(view))) break;
    if (!button) break;
    button->setIdentifier("7:" + command);
    button->performClick();
    check(tools.mode().empty() || tools.mode() == "keyboard" || tools.mode() == "clipboard");
    check(tools.mode().empty() == (tools.context() == 0));
    check(orvane::QKManualClipboardHistory::shared().entries().size() <= orvane::QKManualClipboardHistory::kCapacity);
  }
  return 0;
}
