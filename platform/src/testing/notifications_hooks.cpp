#include "notifications_detail.h"
#include "platform/testing.h"

namespace platform::testing {

std::vector<std::string> notificationSocketPaths() { return detail::socketPaths(); }

bool sendNotificationOn(int connectedFd, const std::string& name, const nivola::json::Value& object) {
  return detail::sendMessage(connectedFd, nullptr, detail::encode(name, object, nullptr).value());
}

}  // namespace platform::testing
