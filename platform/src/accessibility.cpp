#include "platform/accessibility.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "accessibility_detail.h"

namespace platform::detail {

std::atomic<bool> gProcessTrusted{false};

AccessibilityTrees& accessibilityTrees() {
  static AccessibilityTrees* t = new AccessibilityTrees;
  return *t;
}

}  // namespace platform::detail

namespace platform::accessibility {

namespace {

constexpr double kDefaultTimeout = 6.0;

// Sends one message to the element's application: waits the delay within the timeout. The node
// that answers, or an error.
int message(const ElementRef& element, std::shared_ptr<const Node>& node) {
  if (!element) return error::illegalArgument;
  double delay = 0;
  double timeout = kDefaultTimeout;
  {
    auto& t = detail::accessibilityTrees();
    std::lock_guard lock(t.mutex);
    ++t.messages;
    delay = t.delay;
    if (const double own = element->timeout.load(); own > 0) timeout = own;
    auto app = t.applications.find(element->pid);
    if (app == t.applications.end()) {
      node = nullptr;
    } else {
      node = element->node ? element->node : app->second;
    }
  }
  if (delay > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(delay, timeout)));
    if (delay > timeout) return error::cannotComplete;
  }
  // An application that is not running (or not known) does not answer.
  if (!node) return error::cannotComplete;
  return error::success;
}

int attributeOf(const Node& node, const std::string& attribute, Value& value) {
  auto it = node.attributes.find(attribute);
  if (it == node.attributes.end()) return error::noValue;
  if (const auto* failure = std::get_if<ErrorValue>(&it->second)) return failure->code;
  value = it->second;
  return error::success;
}

}  // namespace

bool isProcessTrusted() { return detail::gProcessTrusted.load(); }

ElementRef createApplication(pid_t pid) { return std::make_shared<const Element>(pid, nullptr); }

int setMessagingTimeout(const ElementRef& element, double seconds) {
  if (!element || !std::isfinite(seconds) || seconds < 0) return error::illegalArgument;
  element->timeout = seconds;
  return error::success;
}

int copyAttributeValue(const ElementRef& element, const std::string& attribute, Value& value) {
  std::shared_ptr<const Node> node;
  if (int status = message(element, node); status != error::success) return status;
  return attributeOf(*node, attribute, value);
}

int copyMultipleAttributeValues(const ElementRef& element, const std::vector<std::string>& attributes, bool stopOnError,
                                std::vector<Value>& values) {
  std::shared_ptr<const Node> node;
  if (int status = message(element, node); status != error::success) return status;
  values.clear();
  for (const auto& attribute : attributes) {
    Value value;
    if (int status = attributeOf(*node, attribute, value); status != error::success) {
      if (stopOnError) return status;
      value = ErrorValue{status};
    }
    values.push_back(std::move(value));
  }
  return error::success;
}

int isAttributeSettable(const ElementRef& element, const std::string& attribute, bool& settable) {
  std::shared_ptr<const Node> node;
  if (int status = message(element, node); status != error::success) return status;
  settable = node->settable.count(attribute) > 0;
  if (!settable && !node->attributes.count(attribute)) return error::attributeUnsupported;
  return error::success;
}

}  // namespace platform::accessibility
