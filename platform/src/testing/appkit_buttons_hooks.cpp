// Pressing buttons by identifier: apart from the other AppKit hooks, as it needs Button's type,
// which lives with the drawing code (platform_graphics).
#include <memory>
#include <string>

#include "appkit_detail.h"
#include "platform/appkit.h"
#include "platform/testing.h"

namespace platform::testing {
namespace {

std::shared_ptr<appkit::Button> findButton(const std::shared_ptr<appkit::View>& view, const std::string& identifier) {
  if (!view || view->isHidden()) return nullptr;
  if (auto button = std::dynamic_pointer_cast<appkit::Button>(view))
    if (button->identifier() == identifier && button->isEnabled()) return button;
  for (const auto& subview : view->subviews())
    if (auto found = findButton(subview, identifier)) return found;
  return nullptr;
}

}  // namespace

bool pressButton(const std::string& identifier) {
  for (const auto number : windowOrder()) {
    const auto window = platform::detail::windowWithNumber(number);
    if (!window) continue;
    if (auto button = findButton(window->contentView(), identifier)) {
      button->performClick();
      return true;
    }
  }
  return false;
}

}  // namespace platform::testing
