// The session's key path: the Shift switch, command chords, the direct route, keysyms, the
// expanded grid keys, English candidates and the Chinese digit and punctuation rules.
#include <algorithm>
#include <string_view>

#include "base/keysyms.h"
#include "file_stamp/file_watch.h"
#include "input_session/input_session.h"
#include "session_internal.h"

namespace orvane {

using nlohmann::json;
using platform::imk::KeyEvent;
using platform::imk::kNoRange;
namespace event_type = platform::imk::event_type;
namespace modifier = platform::imk::modifier;
using namespace nivola::keysym;

namespace {

// A lone Shift shorter than this switches the mode.
constexpr double kShiftSwitchSeconds = 0.7;

// macOS virtual key codes with the keysym the engine gets for them.
int keysymFor(std::uint16_t keyCode) {
  switch (keyCode) {
    case 36:
    case 76: return kReturn;
    case 51: return kBackSpace;
    case 117: return kDelete;
    case 53: return kEscape;
    case 115: return kHome;
    case 123: return kLeft;
    case 126: return kUp;
    case 124: return kRight;
    case 125: return kDown;
    case 116: return kPageUp;
    case 121: return kPageDown;
    case 119: return kEnd;
    default: return 0;
  }
}

bool printable(int c) { return c >= 0x20 && c <= 0x7E; }
bool lowerLetter(int c) { return c >= 'a' && c <= 'z'; }
bool upperLetter(int c) { return c >= 'A' && c <= 'Z'; }
bool digit(int c) { return c >= '0' && c <= '9'; }

// The punctuation the engine turns into Chinese marks.
bool enginePunctuation(int c) {
  constexpr std::string_view kMarks = ".,?!:;\"'()[]<>\\";
  return c >= 1 && c <= 127 && kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

std::uint32_t zoneOf(int key) {
  if (key == kBackSpace || key == kDelete) return 4;
  if (key <= 0 || key > 127) return 0;
  char c = static_cast<char>(key);
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::string_view("qwertyuiop[]").find(c) != std::string_view::npos) return 1;
  if (std::string_view("asdfghjkl;'").find(c) != std::string_view::npos) return 2;
  if (std::string_view("zxcvbnm,./").find(c) != std::string_view::npos) return 3;
  if (std::string_view("1234567890-=`").find(c) != std::string_view::npos) return 4;
  return 0;
}

bool boolPreference(const json& preferences, const char* key, bool fallback) {
  const auto it = preferences.find(key);
  // A value of another type fails the key (the key path recovers).
  return it == preferences.end() ? fallback : it->get<bool>();
}

}  // namespace

void QKRecordKeyActivity(int key, bool isRepeat, std::uint64_t& pulse, std::uint64_t& group, std::uint32_t& zone) {
  if (key == kSpace || key == kReturn) {
    if (!isRepeat) ++group;
    return;
  }
  ++pulse;
  zone = zoneOf(key);
}

bool QKInputSession::handleEvent(const KeyEvent& event, const Client& client) {
  // Nothing can be typed without a client to type into.
  if (!client) return false;
  // Secure input is read once per key: every step of one key sees the same answer, and the
  // flag is not fetched again for each of them.
  struct SecureForThisKey {
    std::optional<bool>& slot;
    explicit SecureForThisKey(std::optional<bool>& s) : slot(s) { slot = detail::secureInput(); }
    ~SecureForThisKey() { slot.reset(); }
  } secureForThisKey(secureDuringEvent_);
  // The settings and the skin are looked at as of one read of the watch queue per key.
  const QKFileWatch::Batch looks;
  try {
    return routeKey(event, client);
  } catch (...) {
    recover(client);
    return false;
  }
}

bool QKInputSession::sendKey(const char* method, int key, bool isRepeat, const Client& client) {
  // The same three members every key: their values are replaced in place.
  if (!keyRequest_.is_object()) {
    keyRequest_ = json::object();
    keyRequest_["method"] = std::string();
  }
  keyRequest_["method"].get_ref<std::string&>() = method;
  keyRequest_["key"] = static_cast<std::int32_t>(key);
  keyRequest_["revision"] = revision();
  const bool wasComposing = engineView_.composing();
  setView(request(keyRequest_));
  deliver(client);
  const bool handled = engineView_.handled;
  if (handled) QKRecordKeyActivity(key, isRepeat, pulse_, group_, zone_);
  // A letter the engine left out of a composition that stays (the pinyin is full) is dropped:
  // the application would type it over the marked text.
  return handled || (wasComposing && (lowerLetter(key) || upperLetter(key)) && engineView_.composing());
}

bool QKInputSession::routeKey(const KeyEvent& event, const Client& client) {
  if (secureInput()) return dropSecureKey();
  followClient(client);
  if (event.type == event_type::flagsChanged) return routeModifierChange(event, client);
  if (event.type != event_type::keyDown) return false;

  // A key typed while Shift is held never switches the mode.
  shiftPending_ = false;
  if (event.modifierFlags & modifier::commandGroup) {
    commit(client);
    lastDigit_ = false;
    return false;
  }

  const bool capsLock = event.modifierFlags & modifier::capsLock;
  const bool engineRoute = (chinese_ && !capsLock) || (!chinese_ && !capsLock && !fullWidth_ &&
                                                       boolPreference(preferences_, "englishCandidates", false));
  if (!engineRoute) return routeDirectKey(event, client, capsLock);

  if (event.characters.empty()) return false;
  int key = event.characters[0];
  if (const int sym = keysymFor(event.keyCode)) key = sym;
  bool gridKeys = expanded_;
  if (event.keyCode == 53) {
    if (expanded_) {
      expanded_ = false;
      showPanel(client);
      return true;
    }
    key = kEscape;
    gridKeys = false;
  }
  if (gridKeys) {
    if (routeGridKey(key, client)) return true;
    // The grid closes at the next window update.
    expanded_ = false;
  }
  return chinese_ ? routeChineseKey(key, event, client) : routeEnglishKey(key, event, client);
}

bool QKInputSession::dropSecureKey() {
  // Nothing is typed or counted while a password field has focus.
  shiftPending_ = false;
  // The composition goes from the client it shows in, this session's own: the event's client
  // may hold another session's marked text.
  const Client shown = client_.lock();
  guarded(shown, [&] { clear(shown); });
  return false;
}

void QKInputSession::followClient(const Client& client) {
  if (const Client current = client_.lock(); current && current != client) {
    commit(current);
    activate(client);
  }
  client_ = client;
  if (detail::activeSlot().lock().get() != this) activate(client);
  settings();
}

bool QKInputSession::routeModifierChange(const KeyEvent& event, const Client& client) {
  const std::uint64_t flags = event.modifierFlags;
  if (!boolPreference(preferences_, "shiftSwitch", true) || (flags & modifier::commandGroup)) {
    shiftPending_ = false;
    return false;
  }
  if (flags & modifier::shift) {
    shiftPending_ = true;
    shiftAt_ = event.timestamp;
    return false;
  }
  if (!shiftPending_) return false;
  shiftPending_ = false;
  if (event.timestamp - shiftAt_ < kShiftSwitchSeconds) {
    commit(client);
    chinese_ = !chinese_;
    lastDigit_ = false;
  }
  return false;
}

bool QKInputSession::routeDirectKey(const KeyEvent& event, const Client& client, bool capsLock) {
  commit(client);
  lastDigit_ = false;
  const int c = event.characters.size() == 1 ? event.characters[0] : 0;
  int key = keysymFor(event.keyCode);
  if (key != kReturn && key != kBackSpace && key != kDelete) {
    key = c;
    if (!printable(c)) return false;
  }
  QKRecordKeyActivity(key, event.isRepeat, pulse_, group_, zone_);
  if (!capsLock && fullWidth_ && printable(c)) {
    client->insertText(fullWidth(event.characters), kNoRange);
    return true;
  }
  return false;
}

bool QKInputSession::routeGridKey(int key, const Client& client) {
  std::int64_t step = 0;
  switch (key) {
    case kLeft: step = -1; break;
    case kRight: step = 1; break;
    case kUp: step = -5; break;
    case kDown: step = 5; break;
    default: break;
  }
  if (step != 0) {
    const std::int64_t last = std::max<std::int64_t>(expandedCount_ - 1, 0);
    expandedHighlight_ = std::clamp<std::int64_t>(expandedHighlight_ + step, 0, last);
    showPanel(client);
    return true;
  }
  if (key == kReturn || key == kSpace) {
    choose(expandedHighlight_, revision());
    return true;
  }
  if (key >= '1' && key <= '9') {
    choose(key - '1', revision());
    return true;
  }
  if (key == kPageUp || key == kPageDown) {
    page(key == kPageUp);
    return true;
  }
  return false;
}

bool QKInputSession::routeEnglishKey(int key, const KeyEvent& event, const Client& client) {
  if (!engineView_.composing() && !lowerLetter(key) && !upperLetter(key)) {
    if (printable(key) || key == kBackSpace || key == kDelete || key == kReturn) {
      QKRecordKeyActivity(key, event.isRepeat, pulse_, group_, zone_);
    }
    return false;
  }
  return sendKey("english-key", key, event.isRepeat, client);
}

bool QKInputSession::routeChineseKey(int key, const KeyEvent& event, const Client& client) {
  if (engineView_.composing()) return sendKey("key", key, event.isRepeat, client);
  // Digits, and a decimal point, thousands comma or time colon after them, reach the
  // application as typed (or full width).
  if (digit(key) || (lastDigit_ && (key == ',' || key == '.' || key == ':'))) {
    if (digit(key)) lastDigit_ = true;
    if (!fullWidth_) return false;
    client->insertText(fullWidth(event.characters), kNoRange);
    QKRecordKeyActivity(key, event.isRepeat, pulse_, group_, zone_);
    return true;
  }
  lastDigit_ = false;
  if (upperLetter(key)) return false;
  if (lowerLetter(key) || enginePunctuation(key)) return sendKey("key", key, event.isRepeat, client);
  return false;
}

}  // namespace orvane
