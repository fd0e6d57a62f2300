#pragma once
// The process-wide registry of log callbacks behind the "logsink" module.

#include <memory>

#include "logsink/rime_logsink_api.h"

namespace rime {

class LogSink {
 public:
  // Created on first use, registered with glog, never destroyed.
  static LogSink& Instance();

  LogSink();
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  bool Add(void* user_data, rime_logsink_callback callback);
  bool Remove(void* user_data);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rime
