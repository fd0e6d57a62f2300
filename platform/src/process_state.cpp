// Whether a process of this account still runs, read from /proc. Apart from the rest of the
// process area: it needs no property lists, and the Finder Sync stand-in asks it too.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/process.h"

namespace platform::process {

ProcessState ownProcessState(pid_t pid) {
  if (pid <= 0) return ProcessState::gone;
  if (pid == ::getpid()) return ProcessState::running;
  const auto r = files::readBounded("/proc/" + std::to_string(pid) + "/status", {65536, false, files::OwnerCheck::any});
  if (!r) return ProcessState::gone;
  const auto state = r.data.find("\nState:");
  const auto uid = r.data.find("\nUid:");
  char code = 0;
  unsigned long real = 0, effective = 0;
  if (state == std::string::npos || uid == std::string::npos ||
      std::sscanf(r.data.c_str() + state + 7, " %c", &code) != 1 ||
      std::sscanf(r.data.c_str() + uid + 5, "%lu %lu", &real, &effective) != 2)
    return ProcessState::gone;
  if (real != ::getuid() || effective != ::geteuid()) return ProcessState::gone;
  switch (code) {
    case 'Z':
    case 'X':
    case 'x': return ProcessState::gone;
    case 'T':
    case 't': return ProcessState::stopped;
    default: return ProcessState::running;
  }
}

}  // namespace platform::process
