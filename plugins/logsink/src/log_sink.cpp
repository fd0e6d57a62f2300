#include "log_sink.h"

#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <glog/logging.h>

namespace rime {

namespace {

// glog's own offset is the standard one plus a whole hour in summer time: wrong where summer time
// moves the clock by half an hour. The C library knows the zone's real offset.
long UtcOffset(const google::LogMessageTime& time) {
  std::tm local{};
  return localtime_r(&time.timestamp(), &local) ? local.tm_gmtoff : time.gmtoff();
}

}  // namespace

class LogSink::Impl : public google::LogSink {
 public:
  Impl() { google::AddLogSink(this); }
  ~Impl() override { google::RemoveLogSink(this); }

  // glog's calendar-time overload stays as glog has it.
  using google::LogSink::send;

  // May run on any thread at once; nothing here may log (glog holds its sink lock).
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override {
    const std::int64_t micros = static_cast<std::int64_t>(time.timestamp()) * 1000000 + time.usec();
    const rime_logsink_record record{
        static_cast<int32_t>(severity),
        message,
        static_cast<uint64_t>(message_len),
        base_filename,
        full_filename,
        static_cast<int32_t>(line),
        micros / 1000,
        static_cast<int32_t>(UtcOffset(time)),
    };
    std::shared_lock lock(mutex_);
    for (const auto& [userData, callback] : callbacks_) callback(userData, &record);
  }

  bool Add(void* user_data, rime_logsink_callback callback) {
    if (!callback) return false;
    std::unique_lock lock(mutex_);
    return callbacks_.emplace(user_data, callback).second;
  }

  bool Remove(void* user_data) {
    std::unique_lock lock(mutex_);
    return callbacks_.erase(user_data) > 0;
  }

 private:
  std::shared_mutex mutex_;
  // Ordered by pointer value: deliveries go in ascending user data order.
  std::map<void*, rime_logsink_callback, std::less<void*>> callbacks_;
};

LogSink& LogSink::Instance() {
  // Never destroyed: glog may still deliver from other threads while the process exits.
  static LogSink* const instance = new LogSink;
  return *instance;
}

LogSink::LogSink() : impl_(std::make_unique<Impl>()) {}
LogSink::~LogSink() = default;

bool LogSink::Add(void* user_data, rime_logsink_callback callback) { return impl_->Add(user_data, callback); }
bool LogSink::Remove(void* user_data) { return impl_->Remove(user_data); }

}  // namespace rime
