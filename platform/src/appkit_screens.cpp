// Screens and the active displays.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "appkit_detail.h"
#include "platform/appkit.h"

namespace platform::appkit {

std::vector<Screen> screens() { return *screenList(); }

std::shared_ptr<const std::vector<Screen>> screenList() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  return s.screens;
}

std::uint64_t screenListChangeCount() { return detail::appkitState().screenChanges.load(std::memory_order_acquire); }

std::optional<std::uint32_t> activeDisplayCount() {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  if (s.failDisplayCount) return std::nullopt;
  return static_cast<std::uint32_t>(s.screens->size());
}

std::optional<std::vector<Rect>> activeDisplayBounds(std::uint32_t max) {
  auto& s = detail::appkitState();
  std::lock_guard lock(s.mutex);
  if (s.failDisplayList) return std::nullopt;
  std::vector<Rect> bounds;
  if (s.screens->empty()) return bounds;
  const Rect& primary = s.screens->front().frame;
  const double top = primary.y + primary.height;
  for (const auto& screen : *s.screens) {
    if (bounds.size() >= max) break;
    const Rect& f = screen.frame;
    bounds.push_back({f.x, top - f.y - f.height, f.width, f.height});
  }
  return bounds;
}

}  // namespace platform::appkit
