// NSApplication's modal window loop.
#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "appkit_detail.h"
#include "platform/appkit.h"
#include "platform/runloop.h"

namespace platform::detail {

ModalState& modalState() {
  static ModalState* state = new ModalState;
  return *state;
}

}  // namespace platform::detail

namespace platform::appkit {

void runModalForWindow(const std::shared_ptr<Window>& window) {
  auto& m = detail::modalState();
  std::function<void(const std::shared_ptr<Window>&)> responder;
  std::size_t depth = 0;
  {
    std::lock_guard lock(m.mutex);
    m.stops.push_back(false);
    depth = m.stops.size();
    responder = m.responder;
  }
  window->makeKeyAndOrderFront();
  // Headless: nobody can look at the window, so it is closed as soon as it shows.
  if (responder) {
    responder(window);
  } else {
    window->close();
  }
  const auto stopped = [&] {
    std::lock_guard lock(m.mutex);
    return m.stops.size() < depth || m.stops[depth - 1];
  };
  // A quit ends it too, and goes on to the loops it runs in.
  runloop::RunLoop::main().wait(stopped, std::numeric_limits<double>::infinity());
  std::lock_guard lock(m.mutex);
  if (m.stops.size() >= depth) m.stops.resize(depth - 1);
}

void stopModal() {
  auto& m = detail::modalState();
  std::lock_guard lock(m.mutex);
  if (!m.stops.empty()) m.stops.back() = true;
}

}  // namespace platform::appkit
