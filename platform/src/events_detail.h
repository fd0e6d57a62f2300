#pragma once
// The simulated window server behind events.h: its window list, taps, session and counters, as
// the library answers from them and tests set them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "platform/events.h"

namespace platform::events {

struct EventTap::State {
  std::uint64_t mask = 0;
  TapCallback callback;
  bool enabled = false;
  bool valid = true;
  bool source = false;
  bool scheduled = false;
};

}  // namespace platform::events

namespace platform::detail {

extern std::atomic<bool> gListenAccess;

struct EventMachine {
  std::mutex mutex;
  events::WindowList windows = std::make_shared<const std::vector<events::WindowInfo>>();
  // Raised after every change of `windows`, which is read without the lock.
  std::atomic<std::uint64_t> windowListChanges{0};
  std::vector<std::weak_ptr<events::EventTap::State>> taps;
  bool failCreate = false;
  bool failEnable = false;
  std::optional<std::optional<nivola::json::Value>> session;  // unset: the default session
  std::uint32_t keyDowns = 0;
  bool requestAnswer = false;
  std::uint64_t requests = 0;
};

EventMachine& eventMachine();

}  // namespace platform::detail
