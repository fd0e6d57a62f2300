// Dialogs: the transcript and the responder (ui.h, dialogs part).
#include <functional>
#include <mutex>
#include <vector>

#include "platform/testing.h"
#include "platform/ui.h"

namespace platform::detail {
namespace {

struct DialogState {
  std::mutex mutex;
  std::vector<ui::DialogRequest> transcript;
  std::function<ui::DialogResponse(const ui::DialogRequest&)> responder;
  int activations = 0;
  int hides = 0;
};

DialogState& dialogState() {
  static DialogState state;
  return state;
}

}  // namespace
}  // namespace platform::detail

namespace platform::ui {

DialogResponse runModal(const DialogRequest& request) {
  auto& state = detail::dialogState();
  std::function<DialogResponse(const DialogRequest&)> responder;
  {
    std::lock_guard lock(state.mutex);
    ++state.activations;
    state.transcript.push_back(request);
    responder = state.responder;
  }
  // Headless: nobody can answer, so every dialog is cancelled.
  if (!responder) return DialogResponse{};
  return responder(request);
}

void hideApplication() {
  auto& state = detail::dialogState();
  std::lock_guard lock(state.mutex);
  ++state.hides;
}

}  // namespace platform::ui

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
