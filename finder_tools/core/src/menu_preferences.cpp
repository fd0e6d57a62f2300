#include "finder_tools/menu_preferences.h"

#include <algorithm>
#include <set>

#include "finder_tools/actions.h"
#include "finder_tools/errors.h"
#include "json_fields.h"

namespace finder_tools {

using nlohmann::json;
using namespace detail;

FinderMenuPreferences FinderMenuPreferences::validated() const {
  const ToolFailure invalid("右键菜单配置无效");
  if (std::find(std::begin(menuLayouts), std::end(menuLayouts), layout) == std::end(menuLayouts)) {
    throw invalid;
  }
  if (hiddenActions.size() > toolActions().size()) throw invalid;
  std::set<std::string_view> seen;
  for (const std::string& action : hiddenActions) {
    if (!seen.insert(action).second) throw invalid;
  }
  for (const std::string& action : hiddenActions) {
    if (!isToolAction(action)) throw invalid;
  }
  return *this;
}

FinderMenuPreferences FinderMenuPreferences::fromJSON(const json& value) {
  const json& object = detail::object(value, "menu preferences");
  return {required(object, "layout", string), required(object, "showIcons", boolean),
          required(object, "compact", boolean), required(object, "hiddenActions", strings)};
}

FinderMenuPreferences FinderMenuPreferences::decode(std::string_view text) { return fromJSON(parseJSON(text)); }

json FinderMenuPreferences::toJSON() const {
  return json{{"layout", layout}, {"showIcons", showIcons}, {"compact", compact}, {"hiddenActions", hiddenActions}};
}

std::string FinderMenuPreferences::encode() const { return compactJSON(toJSON()); }

}  // namespace finder_tools
