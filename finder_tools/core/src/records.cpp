#include "finder_tools/records.h"

#include "json_fields.h"

namespace finder_tools {

using nlohmann::json;
using namespace detail;

// Tool request.

FinderRequest FinderRequest::fromJSON(const json& value) {
  const json& object = detail::object(value, "request");
  return {required(object, "action", string), required(object, "paths", strings), optional(object, "target", string),
          optional(object, "value", string), optional(object, "external", boolean)};
}

FinderRequest FinderRequest::decode(std::string_view text) { return fromJSON(parseJSON(text)); }

json FinderRequest::toJSON() const {
  json object = json::object();
  object["action"] = action;
  object["paths"] = paths;
  if (target) object["target"] = *target;
  if (value) object["value"] = *value;
  if (external) object["external"] = *external;
  return object;
}

std::string FinderRequest::encode() const { return compactJSON(toJSON()); }

// Saved template and cut item.

SavedTemplate SavedTemplate::fromJSON(const json& value) {
  const json& object = detail::object(value, "template");
  return {required(object, "name", string), required(object, "path", string)};
}

json SavedTemplate::toJSON() const { return json{{"name", name}, {"path", path}}; }

CutItem CutItem::fromJSON(const json& value) {
  const json& object = detail::object(value, "cut item");
  return {required(object, "path", string), required(object, "size", unsignedInteger),
          required(object, "modified", number)};
}

json CutItem::toJSON() const { return json{{"path", path}, {"size", size}, {"modified", modified}}; }

// Tools preferences: every key optional, but whatever is present must be whole.

ToolPreferences ToolPreferences::fromJSON(const json& value) {
  const json& object = detail::object(value, "preferences");
  ToolPreferences defaults;
  return {optional(object, "favorites", strings, std::move(defaults.favorites)),
          optional(object, "templates", records<SavedTemplate>, std::move(defaults.templates)),
          optional(object, "cut", records<CutItem>, std::move(defaults.cut)),
          optional(object, "menu", record<FinderMenuPreferences>, std::move(defaults.menu))};
}

ToolPreferences ToolPreferences::decode(std::string_view text) { return fromJSON(parseJSON(text)); }

json ToolPreferences::toJSON() const {
  return json{{"favorites", favorites},
              {"templates", recordsJSON(templates)},
              {"cut", recordsJSON(cut)},
              {"menu", menu.toJSON()}};
}

std::string ToolPreferences::encode() const { return compactJSON(toJSON()); }

}  // namespace finder_tools
