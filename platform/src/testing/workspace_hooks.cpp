#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/state.h"
#include "platform/testing.h"

namespace platform::testing {

void setFrontmostApplication(std::optional<pid_t> pid) {
  if (pid)
    state::setValue("workspace", "frontmost", static_cast<int>(*pid));
  else
    state::unsetValue("workspace", "frontmost");
}

void scriptWorkspaceOpens(const std::vector<nivola::json::Value>& answers) {
  state::update("workspace", [&](nivola::json::Value& v) { v["openAnswers"] = answers; });
}

void failNextURLOpens(int count) { state::setValue("workspace", "urlFailures", count); }

nivola::json::Value workspaceOpenRecords() {
  nivola::json::Value list = state::value("workspace", "opened");
  return list.is_array() ? list : nivola::json::Value::array();
}

}  // namespace platform::testing

namespace platform::testing {

void failNextSetIcons(int count) { state::setValue("workspace", "iconFailures", count); }

std::optional<std::string> customIconFile(const std::string& path) {
  const nivola::json::Value icons = state::value("workspace", "icons");
  if (!icons.is_object()) return std::nullopt;
  const auto it = icons.find(files::absolutePath(path));
  if (it == icons.end()) return std::nullopt;
  return nivola::json::stringValue(*it);
}

}  // namespace platform::testing
