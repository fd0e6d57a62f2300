#pragma once
// Notification centres. The local one works inside the process; the distributed one carries
// notifications between the processes of the same user through Unix datagram sockets in the
// platform state folder. The receiver checks the sender's user id (SCM_CREDENTIALS) and drops
// every message from another user.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/code_signing.h"

namespace platform::notifications {

struct Notification {
  std::string name;
  nivola::json::Value object;    // distributed: a string or null
  nivola::json::Value userInfo;  // an object or null
  const void* sender = nullptr;  // local centre only: the posting object's identity
  pid_t senderPid = 0;           // distributed centre only
  // Distributed centre only: the sender's audit token, taken as the message arrived (nothing when
  // the sender had ended by then).
  std::optional<code_signing::AuditToken> senderAuditToken = std::nullopt;
};

using ObserverId = std::uint64_t;
using NotificationHandler = std::function<void(const Notification&)>;

// In-process centre: post() calls the matching observers at once, on the posting thread.
class NotificationCenter {
 public:
  static NotificationCenter& defaultCenter();
  NotificationCenter();
  ~NotificationCenter();
  // An empty name observes every name; a sender observes only that sender's posts.
  ObserverId addObserver(const std::string& name, NotificationHandler handler, const void* sender = nullptr);
  void removeObserver(ObserverId id);
  void post(const Notification& notification);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Between processes of the same user. Observers are called on the main thread while its run
// loop runs (platform/runloop.h), the posting process's own observers included.
class DistributedNotificationCenter {
 public:
  static DistributedNotificationCenter& defaultCenter();
  // At exit: stops the main loop watching this process's socket, closes it and removes it.
  ~DistributedNotificationCenter();
  // An empty name observes every name. The first observer opens this process's socket.
  ObserverId addObserver(const std::string& name, NotificationHandler handler);
  void removeObserver(ObserverId id);
  // Sends to every observing process of the user. Best effort, never blocks: a receiver that
  // is gone or whose queue is full misses the message. object: string or null;
  // userInfo: object or null (std::invalid_argument otherwise).
  void post(const std::string& name, const nivola::json::Value& object = nullptr,
            const nivola::json::Value& userInfo = nullptr);

  struct Impl;

 private:
  DistributedNotificationCenter();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::notifications
