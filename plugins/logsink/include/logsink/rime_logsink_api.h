#pragma once
// The "logsink" librime module's interface, reached through librime's module lookup:
//   RimeModule* module = rime_get_api()->find_module("logsink");
//   auto* api = reinterpret_cast<rime_logsink_api*>(module->get_api());
// Every message glog lets through (librime's minimum level) goes to each registered callback.

#include <stdint.h>

#include <rime_api.h>

#ifdef __cplusplus
extern "C" {
#endif

// One message, valid only during the callback; its pointers belong to glog.
typedef struct rime_logsink_record_t {
  int32_t severity;     // 0 info, 1 warning, 2 error, 3 fatal
  const char* message;  // not terminated: read message_len bytes
  uint64_t message_len;
  const char* base_filename;
  const char* full_filename;
  int32_t line;
  int64_t time_ms;     // milliseconds since 1970
  int32_t gmt_offset;  // local time's offset from UTC in seconds
} rime_logsink_record;

typedef void (*rime_logsink_callback)(void* user_data, const rime_logsink_record* record);

// Which severities glog also copies to standard error.
typedef enum rime_logsink_threshold_t {
  RIME_LOGSINK_STDERR_NONE = 0,
  RIME_LOGSINK_STDERR_INFO = 1,
  RIME_LOGSINK_STDERR_WARNING = 2,
  RIME_LOGSINK_STDERR_ERROR = 3,
  RIME_LOGSINK_STDERR_FATAL = 4,
} rime_logsink_threshold;

typedef struct rime_logsink_api_t {
  int data_size;
  // False for a null callback or a user data pointer already registered (the first one stays).
  Bool (*add_sink)(void* user_data, rime_logsink_callback callback);
  // False when nothing was registered under user_data.
  Bool (*remove_sink)(void* user_data);
  // False, changing nothing, for a value outside the enumeration.
  Bool (*set_stderr_threshold)(rime_logsink_threshold threshold);
} rime_logsink_api;

#ifdef __cplusplus
}
#endif
