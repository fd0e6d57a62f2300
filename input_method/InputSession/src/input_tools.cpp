#include "input_session/input_tools.h"

#include <utility>

namespace orvane {

QKInputTools::QKInputTools(bool panelsEnabled, ClipboardProvider clipboardProvider, Handler handler)
    : panelsEnabled_(panelsEnabled), clipboardProvider_(std::move(clipboardProvider)), handler_(std::move(handler)) {}

bool QKInputTools::showing(const std::string& mode, std::uint64_t context) const {
  return !mode_.empty() && mode_ == mode && context_ == context;
}

void QKInputTools::show(const std::string& mode, std::uint64_t context, platform::imk::Rect anchor) {
  mode_ = mode;
  context_ = context;
  anchor_ = anchor;
}

void QKInputTools::close() {
  mode_.clear();
  context_ = 0;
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
