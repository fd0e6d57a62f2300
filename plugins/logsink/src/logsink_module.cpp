// The "logsink" librime module: hosts that look it up receive the engine's log messages as
// records through callbacks and choose what glog also copies to standard error. Nothing happens
// until a host calls the interface; the module's initialize and finalize do nothing.
#include <glog/logging.h>
#include <rime_api.h>

#include "engine/rime_module.h"
#include "log_sink.h"
#include "logsink/rime_logsink_api.h"

extern "C" {

Bool rime_logsink_add_sink(void* user_data, rime_logsink_callback callback) {
  return rime::LogSink::Instance().Add(user_data, callback) ? True : False;
}

Bool rime_logsink_remove_sink(void* user_data) { return rime::LogSink::Instance().Remove(user_data) ? True : False; }

Bool rime_logsink_set_stderr_threshold(rime_logsink_threshold threshold) {
  // none -> above fatal, info -> 0, warning -> 1, error -> 2, fatal -> 3.
  const int value = static_cast<int>(threshold);
  if (value < RIME_LOGSINK_STDERR_NONE || value > RIME_LOGSINK_STDERR_FATAL) return False;
  FLAGS_stderrthreshold = value == RIME_LOGSINK_STDERR_NONE ? google::NUM_SEVERITIES : value - 1;
  return True;
}

void rime_logsink_initialize() {}
void rime_logsink_finalize() {}

RimeCustomApi* rime_logsink_get_api() {
  // A function-local static: filled once, safe against concurrent first calls.
  static rime_logsink_api api = [] {
    rime_logsink_api filled{};
    RIME_STRUCT_INIT(rime_logsink_api, filled);
    filled.add_sink = rime_logsink_add_sink;
    filled.remove_sink = rime_logsink_remove_sink;
    filled.set_stderr_threshold = rime_logsink_set_stderr_threshold;
    return filled;
  }();
  return reinterpret_cast<RimeCustomApi*>(&api);
}

}  // extern "C"

ORVANE_RIME_MODULE(logsink, rime_logsink_initialize, rime_logsink_finalize, rime_logsink_get_api)
