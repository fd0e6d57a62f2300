// NSApplication's modal window loop.
#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/appkit.h"
#include "platform/runloop.h"
#include "platform/testing.h"

namespace platform::appkit {
namespace {

struct ModalState {
  std::mutex mutex;
  // One entry per running modal loop, innermost last: whether it was asked to stop.
  std::vector<bool> stops;
  std::function<void(const std::shared_ptr<Window>&)> responder;
};

ModalState& modal() {
  static ModalState* state = new ModalState;
  return *state;
}

}  // namespace

void runModalForWindow(const std::shared_ptr<Window>& window) {
  auto& m = modal();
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
  while (!stopped()) runloop::RunLoop::main().runFor(0.05);
  std::lock_guard lock(m.mutex);
  if (m.stops.size() >= depth) m.stops.resize(depth - 1);
}

void stopModal() {
  auto& m = modal();
  std::lock_guard lock(m.mutex);
  if (!m.stops.empty()) m.stops.back() = true;
}

}  // namespace platform::appkit

namespace platform::testing {

void setModalWindowResponder(std::function<void(const std::shared_ptr<appkit::Window>&)> responder) {
  auto& m = appkit::modal();
  std::lock_guard lock(m.mutex);
  m.responder = std::move(responder);
}

}  // namespace platform::testing
