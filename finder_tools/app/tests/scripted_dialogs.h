#pragma once
// A fixture's dialog answers: a queue of scripted responses, taken in order; a dialog beyond the
// queue is cancelled as the headless responder would. Every request is kept in the transcript.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/ui.h"

namespace nivola_tools::testing {

using platform::ui::DialogRequest;
using platform::ui::DialogResponse;

class ScriptedDialogs {
 public:
  ScriptedDialogs() {
    platform::testing::clearDialogTranscript();
    platform::testing::setDialogResponder([this](const DialogRequest& request) {
      if (answers_.empty()) return DialogResponse{};
      auto answer = std::move(answers_.front());
      answers_.pop_front();
      return answer(request);
    });
  }
  ~ScriptedDialogs() { platform::testing::setDialogResponder(nullptr); }
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

  // Presses button `index` (0: the first added).
  ScriptedDialogs& press(int index, std::vector<std::string> texts = {}) {
    answers_.push_back([index, texts](const DialogRequest&) {
      DialogResponse response;
      response.button = index;
      response.texts = texts;
      return response;
    });
    return *this;
  }
  // Chooses pop-up entry `item` and presses the first button.
  ScriptedDialogs& choose(int item) {
    answers_.push_back([item](const DialogRequest&) {
      DialogResponse response;
      response.button = 0;
      response.selectedItem = item;
      return response;
    });
    return *this;
  }
  // Chooses these paths in an open panel.
  ScriptedDialogs& open(std::vector<std::string> paths) {
    answers_.push_back([paths](const DialogRequest&) {
      DialogResponse response;
      response.button = 0;
      response.urls = paths;
      return response;
    });
    return *this;
  }
  // Cancels the next dialog.
  ScriptedDialogs& cancel() {
    answers_.push_back([](const DialogRequest&) { return DialogResponse{}; });
    return *this;
  }
  ScriptedDialogs& answer(std::function<DialogResponse(const DialogRequest&)> respond) {
    answers_.push_back(std::move(respond));
    return *this;
  }

  std::vector<DialogRequest> shown() const { return platform::testing::dialogTranscript(); }
  // Forgets what was shown and the answers not taken.
  void clear() {
    platform::testing::clearDialogTranscript();
    answers_.clear();
  }
  std::size_t pending() const { return answers_.size(); }

 private:
  std::deque<std::function<DialogResponse(const DialogRequest&)>> answers_;
};

}  // namespace nivola_tools::testing
