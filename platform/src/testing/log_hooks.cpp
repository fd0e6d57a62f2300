#include <mutex>

#include "log_detail.h"
#include "platform/testing.h"

namespace platform::testing {

void captureLog(bool on) {
  auto& s = detail::logSink();
  std::lock_guard lock(s.mutex);
  s.capturing = on;
  if (on) s.records.clear();
}

std::vector<platform::log::Record> capturedLog() {
  auto& s = detail::logSink();
  std::lock_guard lock(s.mutex);
  return s.records;
}

}  // namespace platform::testing
