#pragma once
// A synchronous call into a module reads the system as of its start: while a SystemReadScope is
// open on a thread, the machine's state is looked at for news once, at the first read, and later
// reads of the call are answered from what that look found. What this process changes itself is
// seen at once; what others change after the first read may be seen only after the scope closes.
// So a scope is opened on the stack around reads that belong together and closed before anything
// that waits for others to act: a wait, a run-loop turn, a selection that is read back. Nested
// scopes join the outermost one.
#include <cstdint>
#include <optional>

namespace platform {

class SystemReadScope {
 public:
  SystemReadScope();
  ~SystemReadScope();
  SystemReadScope(const SystemReadScope&) = delete;
  SystemReadScope& operator=(const SystemReadScope&) = delete;

  // Looks at the machine's state for news, as a scope's first read does, and returns a count
  // that moves on with every change to it: while the count stays the same, a read of the state
  // answers as it did before (reads that depend on the time, such as the time since the last
  // input, and a process's end are not counted). Nothing where changes cannot be told, and reads
  // look at the machine every time. Called first in a scope, it counts what the scope's reads see.
  static std::optional<std::uint64_t> changeCount();
  // The same in a callback of the main run loop, on the main thread: as of the loop's last wait,
  // whose news the loop took in, with no look of its own where it can. The scope's later reads
  // answer as of that wait too; a change made since is counted in the loop's next turn.
  static std::optional<std::uint64_t> changeCountAsOfWait();
};

}  // namespace platform
