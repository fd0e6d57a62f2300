#include <mutex>

#include "platform/testing.h"
#include "ui_detail.h"

namespace platform::testing {

void setDialogResponder(std::function<ui::DialogResponse(const ui::DialogRequest&)> responder) {
  auto& state = detail::dialogState();
  std::lock_guard lock(state.mutex);
  state.responder = std::move(responder);
}

std::vector<ui::DialogRequest> dialogTranscript() {
  auto& state = detail::dialogState();
  std::lock_guard lock(state.mutex);
  return state.transcript;
}

void clearDialogTranscript() {
  auto& state = detail::dialogState();
  std::lock_guard lock(state.mutex);
  state.transcript.clear();
  state.activations = 0;
  state.hides = 0;
}

int applicationActivations() {
  auto& state = detail::dialogState();
  std::lock_guard lock(state.mutex);
  return state.activations;
}

int applicationHides() {
  auto& state = detail::dialogState();
  std::lock_guard lock(state.mutex);
  return state.hides;
}

}  // namespace platform::testing
