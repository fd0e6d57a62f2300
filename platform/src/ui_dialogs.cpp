// Dialogs: the transcript and the responder (ui.h, dialogs part).
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/notifications.h"
#include "platform/state.h"
#include "platform/ui.h"
#include "platform/workspace.h"
#include "ui_detail.h"

namespace platform::detail {

DialogState& dialogState() {
  static DialogState state;
  return state;
}

namespace {

constexpr std::size_t kShownCap = 50;

// Without a responder of the process, the first answer scripted in the state folder (by
// `platform-sim dialogs answer`) that is for any dialog, or names this one by its title,
// answers; none: the dialog is cancelled, as nobody is there to answer it. An answer meant for
// one dialog is never taken by another, so one left over from a request that failed early
// cannot confirm an unrelated later dialog. The dialog is noted there too, numbered, with the
// showing process and the answer it got, so another process can see what was shown and how it
// was answered.
ui::DialogResponse sharedAnswer(const ui::DialogRequest& request) {
  ui::DialogResponse response;
  try {
    state::update("dialogs", [&](nivola::json::Value& v) {
      const std::int64_t number = nivola::json::integerValue(v.value("count", nivola::json::Value(0))).value_or(0) + 1;
      v["count"] = number;
      nivola::json::Value taken;
      auto answers = v.find("answers");
      if (answers != v.end() && answers->is_array()) {
        for (auto it = answers->begin(); it != answers->end(); ++it) {
          const auto title = it->is_object() ? it->find("title") : it->end();
          if (it->is_object() && title != it->end() && *title != request.messageText) continue;
          taken = *it;
          answers->erase(it);
          break;
        }
      }
      nivola::json::Value& shown = v["shown"];
      if (!shown.is_array()) shown = nivola::json::Value::array();
      shown.push_back({{"number", number},
                       {"pid", static_cast<std::int64_t>(::getpid())},
                       {"messageText", request.messageText},
                       {"informativeText", request.informativeText},
                       {"buttons", request.buttons},
                       {"answer", taken}});
      while (shown.size() > kShownCap) shown.erase(shown.begin());
      if (!taken.is_object()) return;
      const nivola::json::Value& answer = taken;
      response.button =
          static_cast<int>(nivola::json::integerValue(answer.value("button", nivola::json::Value(-1))).value_or(-1));
      response.selectedItem = static_cast<int>(
          nivola::json::integerValue(answer.value("selectedItem", nivola::json::Value(0))).value_or(0));
      for (const auto& text : answer.value("texts", nivola::json::Value::array()))
        if (text.is_string()) response.texts.push_back(text.get<std::string>());
      for (const auto& url : answer.value("urls", nivola::json::Value::array()))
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
  {
    std::lock_guard lock(state.mutex);
    ++state.hides;
  }
  // As the system tells the workspace's observers, so another process (platform-sim finder
  // choose --wait) knows this one is done with what it was showing.
  try {
    notifications::DistributedNotificationCenter::defaultCenter().post(
        workspace::NSWorkspaceDidHideApplicationNotification, nullptr,
        nivola::json::Value{{"pid", static_cast<std::int64_t>(::getpid())}});
  } catch (const std::exception&) {
    // Nobody can be told; hiding itself does not fail.
  }
}

}  // namespace platform::ui
