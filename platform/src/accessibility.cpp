#include "platform/accessibility.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/testing.h"

namespace platform::accessibility {

// One element of a simulated application: its attributes, fixed once the tree is set.
struct Node {
  std::map<std::string, Value, std::less<>> attributes;
  std::set<std::string, std::less<>> settable;
};

namespace {

std::atomic<bool> gTrusted{false};

struct Trees {
  std::mutex mutex;
  std::map<pid_t, std::shared_ptr<const Node>> applications;
  double delay = 0;
  std::uint64_t messages = 0;
};

Trees& trees() {
  static Trees* t = new Trees;
  return *t;
}

constexpr double kDefaultTimeout = 6.0;

// Sends one message to the element's application: waits the delay within the timeout. The node
// that answers, or an error.
int message(const ElementRef& element, std::shared_ptr<const Node>& node) {
  if (!element) return error::illegalArgument;
  double delay = 0;
  double timeout = kDefaultTimeout;
  {
    auto& t = trees();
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

bool isProcessTrusted() { return gTrusted.load(); }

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

namespace platform::testing {

namespace {

using namespace platform::accessibility;

std::shared_ptr<const Node> nodeFrom(pid_t pid, const json::Value& object);

Value valueFrom(pid_t pid, const std::string& name, const json::Value& item) {
  if (item.is_object() && item.contains("error")) return ErrorValue{item["error"].get<int>()};
  if (item.is_object()) {
    const pid_t owner = item.contains("_pid") ? item["_pid"].get<pid_t>() : pid;
    return std::make_shared<const Element>(owner, nodeFrom(owner, item));
  }
  if (item.is_boolean()) return item.get<bool>() ? 1.0 : 0.0;
  if (item.is_string()) return item.get<std::string>();
  if (item.is_number()) return item.get<double>();
  if (item.is_array() && item.size() == 2 && item[0].is_number() && item[1].is_number()) {
    if (name == "AXPosition") return PointValue{item[0].get<double>(), item[1].get<double>()};
    if (name == "AXSize") return SizeValue{item[0].get<double>(), item[1].get<double>()};
  }
  if (item.is_array()) {
    ElementList list;
    for (const auto& entry : item)
      list.push_back(entry.is_object() ? std::make_shared<const Element>(pid, nodeFrom(pid, entry)) : nullptr);
    return list;
  }
  return std::monostate{};
}

std::shared_ptr<const Node> nodeFrom(pid_t pid, const json::Value& object) {
  auto node = std::make_shared<Node>();
  for (const auto& [name, item] : object.items()) {
    if (name == "_pid") continue;
    if (name == "_settable") {
      for (const auto& entry : item)
        if (entry.is_string()) node->settable.insert(entry.get<std::string>());
      continue;
    }
    node->attributes[name] = valueFrom(pid, name, item);
  }
  return node;
}

}  // namespace

void setProcessTrusted(bool trusted) { accessibility::gTrusted = trusted; }

void setAccessibilityTree(pid_t pid, const json::Value& application) {
  std::shared_ptr<const Node> root = application.is_object() ? nodeFrom(pid, application) : nullptr;
  auto& t = accessibility::trees();
  std::lock_guard lock(t.mutex);
  if (root)
    t.applications[pid] = std::move(root);
  else
    t.applications.erase(pid);
}

void setAccessibilityMessageDelay(double seconds) {
  auto& t = accessibility::trees();
  std::lock_guard lock(t.mutex);
  t.delay = seconds;
}

std::uint64_t accessibilityMessages() {
  auto& t = accessibility::trees();
  std::lock_guard lock(t.mutex);
  return t.messages;
}

}  // namespace platform::testing
