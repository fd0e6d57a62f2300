// libFuzzer target over the IMK server's request lines, as a connected client would send them,
// into a controller that marks, inserts and replaces text at ranges taken from the events (so
// the text client sees hostile ranges too). Each input is a sequence of lines on one connection.
// Besides crashes and hangs it checks what a client relies on: every reply is one JSON object
// with "ok", and the client's selection and marked range always lie inside its text.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/imk.h"

namespace {

namespace imk = platform::imk;

void check(bool ok) {
  if (!ok) std::abort();
}

// Composes like an input method would, with ranges straight from the event's fields.
class HostileController : public imk::InputController {
 public:
  std::uint64_t recognizedEvents() override {
    return imk::eventMask(imk::event_type::keyDown) | imk::eventMask(imk::event_type::flagsChanged);
  }
  bool handleEvent(const imk::KeyEvent& event, const std::shared_ptr<imk::TextClient>& client) override {
    const auto a = static_cast<std::int64_t>(event.keyCode) - 8;
    const auto b = static_cast<std::int64_t>(event.modifierFlags & 0xFF) - 8;
    switch (event.keyCode % 4) {
      case 0: client->setMarkedText(event.characters, {a, b}, imk::kNoRange); return true;
      case 1: client->insertText(event.characters, {a, b}); return true;
      case 2: client->setMarkedText(event.characters, {0, 0}, {a, b}); return true;
      default: return false;
    }
  }
  void commitComposition(const std::shared_ptr<imk::TextClient>& sender) override {
    sender->insertText(sender->markedText(), imk::kNoRange);
  }
};

void checkClient(const imk::TextClient& client) {
  const auto size = static_cast<std::int64_t>(client.text().size());
  const auto selection = client.selection();
  check(selection.location >= 0 && selection.length >= 0 && selection.location + selection.length <= size);
  const auto marked = client.markedRange();
  if (marked.location != imk::kNotFound)
    check(marked.location >= 0 && marked.length >= 0 && marked.location + marked.length <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  HostileController controller;
  auto client = std::make_shared<imk::TextClient>();
  controller.setClient(client);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    // Pictures of windows are written to files: not this target's business.
    if (line.find("windows") != std::string_view::npos) continue;
    const std::string reply = imk::serveRequest(controller, client, line);
    const auto object = nivola::json::parseObject(reply);
    check(object.has_value() && object->contains("ok") && (*object)["ok"].is_boolean());
    checkClient(*client);
  }
  return 0;
}
