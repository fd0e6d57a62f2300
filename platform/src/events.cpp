#include "platform/events.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "events_detail.h"
#include "journal_detail.h"
#include "platform/clock.h"
#include "platform/state.h"
#include "state_detail.h"

namespace platform::detail {

std::atomic<bool> gListenAccess{false};

EventMachine& eventMachine() {
  static EventMachine* m = new EventMachine;
  return *m;
}

}  // namespace platform::detail

namespace platform::events {
namespace {
using detail::gListenAccess;

// The window server's own values: five reserved levels above the base, the desktop 20 above those.
constexpr std::int32_t kBaseLevel = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMinimumLevel = kBaseLevel + 5;
constexpr std::int32_t kDesktopLevel = kMinimumLevel + 20;
}  // namespace

bool preflightListenEventAccess() { return gListenAccess.load(); }

std::int32_t windowLevelForKey(WindowLevelKey key) {
  switch (key) {
    case WindowLevelKey::base: return kBaseLevel;
    case WindowLevelKey::minimum: return kMinimumLevel;
    case WindowLevelKey::desktop: return kDesktopLevel;
    case WindowLevelKey::normal: return 0;
  }
  return 0;
}

// ---- window list, taps, session, counters ----

namespace {

using Machine = detail::EventMachine;

Machine& machine() { return detail::eventMachine(); }

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

WindowList copyOnScreenWindowList() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  return m.windows;
}

std::uint64_t windowListChangeCount() { return machine().windowListChanges.load(std::memory_order_acquire); }

std::shared_ptr<EventTap> EventTap::create(TapLocation, TapPlacement, TapOptions, std::uint64_t mask,
                                           TapCallback callback) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  if (m.failCreate || !callback) {
    m.failCreate = false;
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->mask = mask;
  state->callback = std::move(callback);
  // A new tap starts enabled unless the system refuses it.
  state->enabled = !m.failEnable;
  m.failEnable = false;
  std::erase_if(m.taps, [](const auto& weak) { return weak.expired(); });
  m.taps.push_back(state);
  return std::shared_ptr<EventTap>(new EventTap(std::move(state)));
}

EventTap::~EventTap() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  state_->valid = false;
  state_->scheduled = false;
}

void EventTap::enable(bool on) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  if (state_->valid) state_->enabled = on;
}

bool EventTap::isEnabled() const {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  return state_->valid && state_->enabled;
}

bool EventTap::isValid() const {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  return state_->valid;
}

void EventTap::invalidate() {
  bool was = false;
  {
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    was = state_->valid;
    state_->valid = false;
    state_->enabled = false;
  }
  if (was) detail::journal("tap-invalidated " + hex(state_->mask));
}

bool EventTap::createRunLoopSource() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  if (!state_->valid) return false;
  state_->source = true;
  return true;
}

void EventTap::addSourceToMainRunLoop() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  if (state_->source) state_->scheduled = true;
}

void EventTap::removeSourceFromMainRunLoop() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  state_->scheduled = false;
}

std::optional<nivola::json::Value> copyCurrentSessionDictionary() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  if (m.session) return *m.session;
  return consoleSessionDictionary();
}

std::uint32_t hidKeyDownCounter() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  return m.keyDowns;
}

bool requestListenEventAccess() {
  bool granted = false;
  {
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    ++m.requests;
    granted = m.requestAnswer;
  }
  if (granted) gListenAccess = true;
  return granted;
}

// ---- console session and idle time (shared through the state folder) ----

namespace {
// The process's real user, read once per process, as the session is asked for on every input
// call: only a privileged process can change it, and a forked child (which may drop to another
// user before it asks) reads it again.
uid_t realUser() {
  static std::atomic<std::int64_t> known{-1};
  static std::once_flag forkHandler;
  std::call_once(forkHandler, [] { ::pthread_atfork(nullptr, nullptr, [] { known = -1; }); });
  std::int64_t uid = known.load(std::memory_order_relaxed);
  if (uid < 0) known.store(uid = ::getuid(), std::memory_order_relaxed);
  return static_cast<uid_t>(uid);
}
}  // namespace

std::optional<nivola::json::Value> consoleSessionDictionary() {
  // One read of the area for all five keys; a missing or mistyped value is its default.
  auto shared = detail::readStateArea("session");
  // The dictionary is asked for on every input call: the one built from this very object (an
  // unchanged area reads as the same object) for the same user is handed out again.
  struct Built {
    std::shared_ptr<const nivola::json::Value> from;
    uid_t user = 0;
    std::optional<nivola::json::Value> dictionary;
  };
  thread_local Built built;
  const uid_t user = realUser();
  if (built.from == shared && built.user == user) return built.dictionary;
  const nivola::json::Value& area = *shared;
  auto fact = [&](const char* key) -> const nivola::json::Value& {
    const nivola::json::Value& fallback = state::findKey("session", key)->defaultValue;
    auto it = area.find(key);
    if (it == area.end()) return fallback;
    const bool sameKind = it->is_number() ? fallback.is_number() : it->type() == fallback.type();
    return sameKind ? *it : fallback;
  };
  std::optional<nivola::json::Value> dictionary;
  if (fact("present") == true) {
    const auto uid = nivola::json::integerValue(fact("userID")).value_or(-1);
    dictionary = nivola::json::Value{{"kCGSSessionOnConsoleKey", fact("onConsole") == true},
                                     {"kCGSessionLoginDoneKey", fact("loginDone") == true},
                                     {"kCGSSessionUserIDKey", uid < 0 ? static_cast<std::int64_t>(user) : uid}};
    if (fact("screenLocked") == true) (*dictionary)["CGSSessionScreenIsLocked"] = true;
  }
  built = Built{std::move(shared), user, dictionary};
  return dictionary;
}

double secondsSinceLastEventType(std::uint32_t type) {
  const double now = clock::uptimeSeconds();
  const nivola::json::Value last = state::value("events", "lastInput");
  const auto at = nivola::json::numberValue(last.value(std::to_string(type), nivola::json::Value(nullptr)));
  // No event of the type since start-up: as long as the system has been up.
  if (!at) return now;
  return now > *at ? now - *at : 0;
}

bool isSecureEventInputEnabled() { return state::secureInputEnabled(); }

double secondsSinceLastInput() {
  double idle = std::numeric_limits<double>::infinity();
  // One look at the folder for every type: the same area is read for each.
  const detail::StateReadScope scope;
  for (std::uint32_t type : kUserInputEventTypes) idle = std::min(idle, secondsSinceLastEventType(type));
  return idle;
}

void recordInputEvent(std::uint32_t type, double uptimeSeconds) {
  state::update("events", [&](nivola::json::Value& area) {
    if (!area.contains("lastInput") || !area["lastInput"].is_object())
      area["lastInput"] = nivola::json::Value::object();
    area["lastInput"][std::to_string(type)] = uptimeSeconds;
  });
}

}  // namespace platform::events
