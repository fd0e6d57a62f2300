#pragma once
// The process's dialogs: what was shown and who answers (ui.h, dialogs part).
#include <functional>
#include <mutex>
#include <vector>

#include "platform/ui.h"

namespace platform::detail {

struct DialogState {
  std::mutex mutex;
  std::vector<ui::DialogRequest> transcript;
  std::function<ui::DialogResponse(const ui::DialogRequest&)> responder;
  int activations = 0;
  int hides = 0;
};

DialogState& dialogState();

}  // namespace platform::detail
