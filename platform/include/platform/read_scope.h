#pragma once
// A synchronous call into a module reads the system as of its start: while a SystemReadScope is
// open on a thread, the machine's state is looked at for news once, at the first read, and later
// reads of the call are answered from what that look found. What this process changes itself is
// seen at once; what others change after the first read may be seen only after the scope closes.
// So a scope is opened on the stack around reads that belong together and closed before anything
// that waits for others to act: a wait, a run-loop turn, a selection that is read back. Nested
// scopes join the outermost one.

namespace platform {

class SystemReadScope {
 public:
  SystemReadScope();
  ~SystemReadScope();
  SystemReadScope(const SystemReadScope&) = delete;
  SystemReadScope& operator=(const SystemReadScope&) = delete;
};

}  // namespace platform
