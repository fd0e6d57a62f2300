#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "input_sources_detail.h"
#include "platform/input_sources.h"
#include "platform/notifications.h"
#include "platform/state.h"
#include "platform/testing.h"

namespace platform::testing {

void seedInputSources(const nivola::json::Value& sources, const std::optional<std::string>& current) {
  state::update("input-sources", [&](nivola::json::Value& registry) {
    registry["sources"] = sources;
    registry.erase("selectCalls");
    if (current)
      registry["current"] = *current;
    else
      registry.erase("current");
  });
}

void failNextInputSourceCall(const std::string& operation, const std::optional<std::string>& id, int status) {
  state::update("input-sources", [&](nivola::json::Value& registry) {
    if (!registry["faults"].is_object()) registry["faults"] = nivola::json::Value::object();
    registry["faults"][id ? operation + ":" + *id : operation] = status;
  });
}

nivola::json::Value inputSourceRegistry() { return state::read("input-sources"); }

void setCurrentInputSource(const std::string& id) {
  bool changed = false;
  state::update("input-sources", [&](nivola::json::Value& registry) {
    changed = registry.value("current", nivola::json::Value(input_sources::kABCLayoutID)) != id;
    registry["current"] = id;
  });
  if (changed) detail::postInputSourceNotification(input_sources::kTISNotifySelectedKeyboardInputSourceChanged);
}

std::vector<std::string> inputSourceSelectCalls() {
  std::vector<std::string> calls;
  const nivola::json::Value registry = state::read("input-sources");
  auto it = registry.is_object() ? registry.find("selectCalls") : registry.end();
  if (it != registry.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string()) calls.push_back(id.get<std::string>());
  return calls;
}

}  // namespace platform::testing
