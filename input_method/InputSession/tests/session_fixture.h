#pragma once
// Input sessions on one real Engine per test process (the built data, a user data root in the
// test's HOME), in-process text clients and key events.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <rime_api.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "engine/engine.h"
#include "input_session/input_session.h"
#include "platform/imk.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "test_support.h"

namespace orvane {

// Reaches the session's view, so delivery can be tested on replies the engine never gives.
struct QKInputSessionTestPeer {
  static void setView(QKInputSession& session, const nlohmann::json& view) { session.setView(view); }
};

namespace testing {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::imk::Ability;
using platform::imk::Answer;
using platform::imk::KeyEvent;
using platform::imk::Range;
using platform::imk::TextClient;
namespace event_type = platform::imk::event_type;
namespace modifier = platform::imk::modifier;

class SessionEngine : public ::testing::Environment {
 public:
  static std::shared_ptr<Engine> get() {
    if (!engine_) {
      auto engine = std::make_shared<Engine>();
      engine->initialize(nivola::testing::distDirectory(), nivola::testing::testHome() / "user-data");
      engine_ = engine;
    }
    return engine_;
  }
  void TearDown() override { engine_.reset(); }

 private:
  static inline std::shared_ptr<Engine> engine_;
};

inline ::testing::Environment* const kSessionEngineEnvironment = ::testing::AddGlobalTestEnvironment(new SessionEngine);

inline std::u16string u16(const std::string& text) { return nivola::utf8::toUtf16(text).value(); }
inline std::string u8(const std::u16string& text) { return nivola::utf8::fromUtf16(text).value(); }

// Virtual key codes of the keys the tests press by code.
namespace key_code {
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteKey = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t keypadEnter = 76;
inline constexpr std::uint16_t home = 115;
inline constexpr std::uint16_t pageUp = 116;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t end = 119;
inline constexpr std::uint16_t pageDown = 121;
inline constexpr std::uint16_t left = 123;
inline constexpr std::uint16_t right = 124;
inline constexpr std::uint16_t down = 125;
inline constexpr std::uint16_t up = 126;
}  // namespace key_code

inline KeyEvent keyDown(std::u16string characters, std::uint16_t keyCode = 0, std::uint64_t flags = 0,
                        double timestamp = 100, bool isRepeat = false) {
  KeyEvent e;
  e.type = event_type::keyDown;
  e.keyCode = keyCode;
  e.modifierFlags = flags;
  e.characters = characters;
  e.charactersIgnoringModifiers = characters;
  e.timestamp = timestamp;
  e.isRepeat = isRepeat;
  return e;
}

// A key by its code, with the characters macOS gives it.
inline KeyEvent special(std::uint16_t keyCode, std::uint64_t flags = 0) {
  std::u16string characters;
  switch (keyCode) {
    case key_code::returnKey: characters = u"\r"; break;
    case key_code::keypadEnter: characters = u"\x03"; break;
    case key_code::tab: characters = u"\t"; break;
    case key_code::space: characters = u" "; break;
    case key_code::deleteKey: characters = u"\x7f"; break;
    case key_code::escape: characters = u"\x1b"; break;
    default: characters = std::u16string(1, static_cast<char16_t>(0xF700 + keyCode)); break;  // function keys
  }
  return keyDown(characters, keyCode, flags);
}

inline KeyEvent flagsChanged(std::uint64_t flags, double timestamp) {
  KeyEvent e;
  e.type = event_type::flagsChanged;
  e.keyCode = key_code::shift;
  e.modifierFlags = flags;
  e.timestamp = timestamp;
  return e;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(SessionEngine::get());
    Engine& e = engine();
    e.configure(json::object());
    rime_get_api()->clear_composition(e.session().id());
    e.applyPreferences(false);
    preferencesPath_ = (nivola::testing::testHome() / "shared" / "preferences.json").string();
    fs::create_directories(fs::path(preferencesPath_).parent_path());
    std::error_code ignored;
    fs::remove(preferencesPath_, ignored);
    platform::state::setValue("system", "secureInput", false);
  }

  void TearDown() override {
    sessions_.clear();
    platform::testing::resetClock();
  }

  static Engine& engine() { return *SessionEngine::get(); }

  void writePreferences(const std::string& text) { nivola::testing::writeFile(preferencesPath_, text); }
  void writePreferences(const json& preferences) { writePreferences(preferences.dump()); }

  // The session's request script reads script_, so a test may change the replies mid-test.
  std::shared_ptr<QKInputSession> makeSession(bool panel = true) {
    auto session = QKInputSession::create(
        SessionEngine::get(), preferencesPath_, panel,
        [this](const json& request) -> std::optional<json> { return script_ ? script_(request) : std::nullopt; });
    sessions_.push_back(session);
    return session;
  }

  static std::shared_ptr<TextClient> makeClient() { return std::make_shared<TextClient>(); }

  // Types each character as a key down; returns the answers.
  static std::vector<bool> type(QKInputSession& session, const std::shared_ptr<TextClient>& client,
                                const std::string& keys) {
    std::vector<bool> answers;
    for (char c : keys) {
      const std::uint16_t code = c == ' ' ? key_code::space : 0;
      answers.push_back(session.handleEvent(keyDown(std::u16string(1, static_cast<char16_t>(c)), code), client));
    }
    return answers;
  }

  static std::string input(const QKInputSession& session) { return session.view().value("input", std::string()); }

  static void setSecureInput(bool on) { platform::state::setValue("system", "secureInput", on); }

  std::string preferencesPath_;
  // Scripted engine replies of the sessions made here; empty: the engine answers.
  QKInputSession::RequestScript script_;
  std::vector<std::shared_ptr<QKInputSession>> sessions_;
};

}  // namespace testing
}  // namespace orvane
