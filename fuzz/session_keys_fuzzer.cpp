// libFuzzer target over the input session's key path on the real engine: each input decodes
// into a sequence of key events (random key codes, characters, modifier flags, timestamps and
// repeats, modifier changes), mixed with what else reaches a session from outside (scene
// commands, tool actions, the grid and paging, a second client, a second session, secure input)
// and with rewrites of the preferences file, which every key re-reads. Besides crashes it checks what
// the rest of the input method relies on: no exception escapes, the engine's own session and
// revision are untouched, and the client's marked text is the composition's preedit.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz_engine.h"
#include "input_session/input_session.h"
#include "platform/imk.h"
#include "platform/state.h"

namespace {

using nlohmann::json;
using orvane::QKInputSession;
using platform::imk::KeyEvent;
using platform::imk::TextClient;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
  // The next n bytes (fewer at the end).
  std::string take(std::size_t n) {
    std::string s;
    while (n-- > 0 && pos_ < size_) s.push_back(static_cast<char>(data_[pos_++]));
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Key codes with a meaning on the key path, and some without.
const std::uint16_t kKeyCodes[] = {0, 1, 11, 36, 48, 49, 51, 53, 56, 76, 115, 116, 117, 119, 121, 123, 124, 125, 126};
const char16_t kCharacters[] = {
    u'a', u'n', u'i', u'h', u'o',  u's',  u'z',    u'A',    u'Q',    u'e',   u'j',  u'g',   u'u',   u'b',   u'c',
    u'w', u'1', u'2', u'9', u'0',  u' ',  u'.',    u',',    u':',    u';',   u'\'', u'"',   u'\\',  u'(',   u'[',
    u'<', u'#', u'-', u'=', u'\r', u'\t', u'\x7f', u'\x1b', u'\x03', 0xF702, 0xE9,  0x4E2D, 0xD83D, 0xDE00, 0};
const std::uint64_t kFlags[] = {0, 0x10000, 0x20000, 0x40000, 0x80000, 0x100000, 0x30000, 0x60000};
const char* const kCommands[] = {"mode", "width", "punctuation", "keyboard", "clipboard", "symbols", "menu", "x"};
const char* const kPreferences[] = {
    "{}",
    R"({"englishCandidates":true})",
    R"({"englishCandidates":"yes"})",
    R"({"shiftSwitch":false,"candidateCount":9})",
    R"({"systemLearning":true,"punctuation":"english"})",
    R"({"candidateCount":7,"pageKeys":false,"defaultMode":"english"})",
    R"({"theme":1,"fontSize":"x","orientation":[]})",
    R"({"candidateCount":6})",
    "[]",
    "{",
};

struct World {
  std::shared_ptr<orvane::Engine> engine;
  std::string preferencesPath;
  std::shared_ptr<QKInputSession> sessions[2];
  std::shared_ptr<TextClient> clients[2];
};

World* world = nullptr;
bool secure = false;

void finishWorld() {
  // Sessions go before the engine.
  delete world;
  world = nullptr;
}

void writePreferences(const std::string& text) { std::ofstream(world->preferencesPath, std::ios::trunc) << text; }

std::u16string characters(Bytes& in) {
  std::u16string s;
  const std::uint8_t count = in.byte() % 4;  // 0, 1, 2 or (rarely useful) 3 units
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint8_t b = in.byte();
    s.push_back(b < 224 ? kCharacters[b % std::size(kCharacters)] : static_cast<char16_t>(in.u16()));
  }
  return s;
}

KeyEvent event(Bytes& in, double& clock) {
  KeyEvent e;
  const std::uint8_t kind = in.byte();
  e.type = kind < 200 ? 10 : kind < 240 ? 12 : 11;
  const std::uint8_t code = in.byte();
  e.keyCode = code < 240 ? kKeyCodes[code % std::size(kKeyCodes)] : in.u16();
  e.modifierFlags = kFlags[in.byte() % std::size(kFlags)];
  e.characters = characters(in);
  e.charactersIgnoringModifiers = e.characters;
  const std::uint8_t step = in.byte();
  clock += step < 128 ? step / 200.0 : step < 250 ? step / 20.0 : -1.0;  // time may even go back
  e.timestamp = clock;
  e.isRepeat = in.byte() % 8 == 0;
  return e;
}

// The client's marked text is the view's preedit while the session composes for it.
void checkMarkedText(const QKInputSession& session, const TextClient& client) {
  if (session.client().get() != &client) return;
  const json& view = session.view();
  const auto input = view.find("input");
  if (input == view.end() || !input->is_string() || input->get_ref<const std::string&>().empty()) return;
  const auto preedit = nivola::utf8::toUtf16(view.value("preedit", std::string())).value_or(std::u16string());
  if (client.markedText() != preedit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::startEngine();
  world = new World();
  // The engine stays fuzzing's; the sessions only hold it weakly.
  world->engine = std::shared_ptr<orvane::Engine>(fuzzing::engine, [](orvane::Engine*) {});
  world->preferencesPath = (fuzzing::userDataRoot / "preferences.json").string();
  std::atexit(finishWorld);  // runs before the engine is finished
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every input starts from fresh sessions and default preferences.
  writePreferences("{}");
  for (int i = 0; i < 2; ++i) {
    world->sessions[i].reset();
    world->sessions[i] = QKInputSession::create(world->engine, world->preferencesPath, i == 0);
    world->clients[i] = std::make_shared<TextClient>();
  }
  world->clients[1]->declare(platform::imk::Ability::selectedRange);
  world->clients[1]->declare(platform::imk::Ability::substring);
  world->clients[1]->declare(platform::imk::Ability::caretRect, platform::imk::Answer::fails);

  if (secure) {
    secure = false;
    platform::state::setValue("system", "secureInput", false);
  }
  Bytes in(data, size);
  double clock = 1000;
  const std::uint64_t engineSession = fuzzing::engine->session().id();
  const std::uint64_t engineRevision = fuzzing::engine->revision();
  for (int count = 0; count < 64 && in.more(); ++count) {
    const std::uint8_t op = in.byte();
    QKInputSession& session = *world->sessions[op & 1 ? 1 : 0];
    const auto& client = world->clients[(op >> 1) & 1];
    const std::uint8_t what = op >> 2;
    if (what < 48) {
      session.handleEvent(event(in, clock), client);
    } else if (what < 52) {
      orvane::QKSceneCommand(kCommands[in.byte() % std::size(kCommands)]);
    } else if (what < 54) {
      session.expand();
    } else if (what < 56) {
      session.page(in.byte() % 2 == 0);
    } else if (what < 58) {
      session.choose(static_cast<std::int8_t>(in.byte()) % 20, session.revision());
    } else if (what < 60) {
      const std::u16string value = characters(in);
      const char* action = in.byte() % 2 ? "key" : "paste";
      session.applyToolAction(action, value, kKeyCodes[in.byte() % std::size(kKeyCodes)],
                              kFlags[in.byte() % std::size(kFlags)], session.context());
    } else if (what < 62) {
      writePreferences(kPreferences[in.byte() % std::size(kPreferences)]);
    } else if (what < 63) {
      // Raw bytes as the preferences file: the reader takes whatever the desktop application wrote.
      writePreferences(in.take(in.byte()));
    } else {
      // A password field takes or gives up focus.
      secure = !secure;
      platform::state::setValue("system", "secureInput", secure);
    }
    if (fuzzing::engine->session().id() != engineSession || fuzzing::engine->revision() != engineRevision) std::abort();
    checkMarkedText(session, *client);
  }
  // The controller's deactivation passes engine failures on to its caller, which catches them.
  for (int i = 0; i < 2; ++i) {
    try {
      world->sessions[i]->deactivate(world->clients[i]);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
