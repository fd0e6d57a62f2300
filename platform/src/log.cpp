#include "platform/log.h"

#include <syslog.h>

#include <mutex>

#include "log_detail.h"

namespace platform::detail {

LogSink& logSink() {
  static LogSink s;
  return s;
}

}  // namespace platform::detail

namespace platform::log {
namespace {

int priority(Level level) {
  switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::write(Level level, std::string_view message) const {
  auto& s = detail::logSink();
  std::lock_guard lock(s.mutex);
  if (s.capturing) {
    s.records.push_back({subsystem_, category_, level, std::string(message)});
    return;
  }
  if (!s.opened) {
    // The program name comes from glibc (program_invocation_short_name).
    openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_USER);
    s.opened = true;
  }
  std::string line = "[" + subsystem_ + ":" + category_ + "] " + std::string(message);
  syslog(priority(level), "%s", line.c_str());
}

}  // namespace platform::log
