// Dialogs: the transcript and the responder (ui.h, dialogs part).
#include <functional>
#include <mutex>
#include <vector>

#include "platform/state.h"
#include "platform/ui.h"
#include "ui_detail.h"

namespace platform::detail {

DialogState& dialogState() {
  static DialogState state;
  return state;
}

namespace {

constexpr std::size_t kShownCap = 50;

// Without a responder of the process, the next answer scripted in the state folder (by
// `platform-sim dialogs answer`) answers; none scripted: the dialog is cancelled, as nobody is
// there to answer it. The dialog is noted there too, so another process can see it was shown.
ui::DialogResponse sharedAnswer(const ui::DialogRequest& request) {
  ui::DialogResponse response;
  try {
    state::update("dialogs", [&](json::Value& v) {
      json::Value& shown = v["shown"];
      if (!shown.is_array()) shown = json::Value::array();
      shown.push_back({{"messageText", request.messageText},
                       {"informativeText", request.informativeText},
                       {"buttons", request.buttons}});
      while (shown.size() > kShownCap) shown.erase(shown.begin());
      auto answers = v.find("answers");
      if (answers == v.end() || !answers->is_array() || answers->empty()) return;
      const json::Value answer = (*answers)[0];
      answers->erase(answers->begin());
      if (!answer.is_object()) return;
      response.button = static_cast<int>(json::integerValue(answer.value("button", json::Value(-1))).value_or(-1));
      response.selectedItem = static_cast<int>(json::integerValue(answer.value("selectedItem", json::Value(0))).value_or(0));
      for (const auto& text : answer.value("texts", json::Value::array()))
        if (text.is_string()) response.texts.push_back(text.get<std::string>());
      for (const auto& url : answer.value("urls", json::Value::array()))
        if (url.is_string()) response.urls.push_back(url.get<std::string>());
    });
  } catch (const std::exception&) {
    // Text that cannot be kept, or an unusable state file: nobody answers.
    return ui::DialogResponse{};
  }
  return response;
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
  if (!responder) return detail::sharedAnswer(request);
  return responder(request);
}

void hideApplication() {
  auto& state = detail::dialogState();
  std::lock_guard lock(state.mutex);
  ++state.hides;
}

}  // namespace platform::ui
