#include <memory>
#include <mutex>
#include <string>

#include "accessibility_detail.h"
#include "platform/testing.h"

namespace platform::testing {

namespace {

using namespace platform::accessibility;

std::shared_ptr<const Node> nodeFrom(pid_t pid, const nivola::json::Value& object);

Value valueFrom(pid_t pid, const std::string& name, const nivola::json::Value& item) {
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

std::shared_ptr<const Node> nodeFrom(pid_t pid, const nivola::json::Value& object) {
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

void setProcessTrusted(bool trusted) { detail::gProcessTrusted = trusted; }

void setAccessibilityTree(pid_t pid, const nivola::json::Value& application) {
  std::shared_ptr<const Node> root = application.is_object() ? nodeFrom(pid, application) : nullptr;
  auto& t = detail::accessibilityTrees();
  std::lock_guard lock(t.mutex);
  if (root)
    t.applications[pid] = std::move(root);
  else
    t.applications.erase(pid);
}

void setAccessibilityMessageDelay(double seconds) {
  auto& t = detail::accessibilityTrees();
  std::lock_guard lock(t.mutex);
  t.delay = seconds;
}

std::uint64_t accessibilityMessages() {
  auto& t = detail::accessibilityTrees();
  std::lock_guard lock(t.mutex);
  return t.messages;
}

}  // namespace platform::testing
