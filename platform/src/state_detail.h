#pragma once
// What the state area shares with its test hooks and with the platform's other areas.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"

namespace platform::detail {
// Opens of area, lock and new files: an unchanged area is answered without one.
extern std::atomic<std::uint64_t> gStateFileOpens;
// Polls of the folder's change watch.
extern std::atomic<std::uint64_t> gStateWatchPolls;

// The area's object as state::read sees it, shared with the cache instead of copied. Never
// changed by anyone: a change replaces what the cache holds. Throws std::invalid_argument for a
// bad area name.
std::shared_ptr<const nivola::json::Value> readStateArea(const std::string& area);

// Reads of the state folder made on this thread while a scope is open poll the folder's change
// watch once, at the first read; later reads of the scope answer unchanged areas from memory
// without a system call. For an area call that reads several areas (or one area several times),
// or a tick of a loop that does: open it on the stack around that work. Nested scopes join the
// outermost one. The folder (from HOME and XDG_STATE_HOME) is the one the scope's first read found.
//   - Changes this process makes through platform::state (any thread) are seen at once, inside
//     a scope or not.
//   - A change by anyone else (another process, or a file written by hand) made while the scope
//     is open may be seen only after it closes; one made before it opened is always seen. So a
//     scope never spans a wait, a run-loop turn or anything else that expects others to act:
//     close it before, open a new one after.
class StateReadScope {
 public:
  StateReadScope();
  ~StateReadScope();
  StateReadScope(const StateReadScope&) = delete;
  StateReadScope& operator=(const StateReadScope&) = delete;
};
}  // namespace platform::detail
