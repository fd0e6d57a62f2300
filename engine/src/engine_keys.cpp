// One key press of pinyin or English typing: whether the engine gets it, what the system
// commits itself and whether the key counts as handled.

#include <algorithm>
#include <stdexcept>
#include <string>

#include <rime_api.h>

#include "engine/engine.h"
#include "engine_internal.h"
#include "rime_session_ops.h"

namespace orvane::detail {

using nlohmann::json;

namespace {

bool isLetter(std::int32_t key) { return (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z'); }
bool isDigit(std::int32_t key) { return key >= '0' && key <= '9'; }
bool isPrintable(std::int32_t key) { return key >= 0x20 && key <= 0x7e; }
bool isPunctuation(std::int32_t key) { return key >= 0x21 && key <= 0x7e && !isLetter(key) && !isDigit(key); }
bool isNavigation(std::int32_t key) { return key >= kNavigationFirst && key <= kNavigationLast; }
bool isPageKey(std::int32_t key) { return key == '-' || key == '='; }

bool sendKey(const Call& call, std::int32_t key) { return call.api->process_key(call.session, key, 0) != False; }

// Setting the caret makes librime compose again; set_input already left it at the end, which is
// where typing usually is, so only a caret elsewhere is set.
void moveCaret(const Call& call, std::size_t caret) {
  if (call.caretPosition() != caret) call.api->set_caret_pos(call.session, caret);
}

}  // namespace

bool pinyinKey(const Engine& engine, const Call& call, const json& request, std::string& ownCommit) {
  const std::string input = call.rawInput();
  checkRevision(call, request, false);
  const auto key = integerOf<std::int32_t>(request.at("key"));

  if (key == kReturn) {
    if (input.empty()) return false;
    call.api->clear_composition(call.session);
    ownCommit = input;
    return true;
  }

  // The apostrophe separates syllables and "-"/"=" turn pages while composing; every other
  // punctuation mark ends the composition and is typed on its own.
  const bool enginePunctuation = !input.empty() && (key == '\'' || (isPageKey(key) && engine.pageKeys()));
  if (isPunctuation(key) && !enginePunctuation) {
    if (!input.empty() && !call.api->commit_composition(call.session)) return false;
    if (call.chinesePunctuation && sendKey(call, key)) return true;
    ownCommit = std::string(1, static_cast<char>(key));
    return true;
  }

  if (!input.empty() && engine.pageKeys() && isPageKey(key)) {
    sendKey(call, key == '-' ? kPageUp : kPageDown);
    return true;
  }
  if (!isPrintable(key) && key != kBackSpace && key != kEscape && key != kDelete && !isNavigation(key)) {
    throw std::runtime_error("Invalid key");
  }
  const bool capped = input.size() >= kInputCap && key >= 'a' && key <= 'z';
  if (!capped) {
    if (sendKey(call, key)) return true;
    if (input.empty()) return false;
  }
  return key == kDelete || key == kBackSpace || isNavigation(key);
}

bool englishKey(const Engine& engine, const Call& call, const json& request, std::string& ownCommit) {
  std::string input = call.rawInput();
  const std::size_t caret = std::min(call.caretPosition(), input.size());
  checkRevision(call, request, false);
  const auto key = integerOf<std::int32_t>(request.at("key"));
  const auto clear = [&] { call.api->clear_composition(call.session); };

  if (isLetter(key) || (key == '\'' && !input.empty())) {
    const char ch = static_cast<char>(key);
    if (input.size() >= kInputCap) {
      clear();
      ownCommit = input + ch;
      return true;
    }
    input.insert(caret, 1, ch);
    if (!rimeops::setInput(call.session, input)) throw std::runtime_error("English composition unavailable");
    moveCaret(call, caret + 1);
    return true;
  }
  if (input.empty()) return false;

  if (key >= '1' && key <= '9') {
    if (call.api->select_candidate_on_current_page(call.session, static_cast<std::size_t>(key - '1'))) {
      return true;
    }
    if (key == '1' && !englishLiteralCandidate(call).empty()) {
      clear();
      ownCommit = input;
      return true;
    }
  }
  if (engine.pageKeys() && isPageKey(key) && rimeops::changePage(call.session, key == '-')) return true;
  if (key == kReturn) {
    clear();
    ownCommit = input;
    return true;
  }
  if (isPrintable(key)) {
    clear();
    ownCommit = input + static_cast<char>(key);
    return true;
  }
  if (key == kEscape) {
    clear();
    return true;
  }
  if (key == kBackSpace || key == kDelete) {
    std::size_t newCaret = caret;
    if (key == kBackSpace && caret > 0) {
      input.erase(caret - 1, 1);
      newCaret = caret - 1;
    } else if (key == kDelete && caret < input.size()) {
      input.erase(caret, 1);
    }
    if (input.empty()) {
      clear();
    } else {
      rimeops::setInput(call.session, input);
      moveCaret(call, newCaret);
    }
    return true;
  }
  if (isNavigation(key)) {
    sendKey(call, key);
    return true;
  }
  return false;
}

}  // namespace orvane::detail
