#pragma once
// Where the log's messages go: syslog, or kept in memory while a test captures them.
#include <mutex>
#include <vector>

#include "platform/log.h"

namespace platform::detail {

struct LogSink {
  std::mutex mutex;
  bool capturing = false;
  bool opened = false;
  std::vector<log::Record> records;
};

LogSink& logSink();

}  // namespace platform::detail
