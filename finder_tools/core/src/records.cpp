#include "finder_core/records.h"

#include <platform/json.h>

#include "json_fields.h"

namespace finder_tools {

using nlohmann::json;
using namespace detail;

std::string compactJSON(const json& value) {
  try {
    return platform::json::dumpCompact(value);
  } catch (const std::exception& error) {
    throw EncodingError(error.what());
  }
}

json parseJSON(std::string_view text) {
  std::optional<json> value = platform::json::parse(text);
  if (!value) throw DecodingError("not one valid JSON text");
  return std::move(*value);
}

// Tool request.

FinderRequest FinderRequest::fromJSON(const json& value) {
  const json& object = detail::object(value, "request");
  FinderRequest request{string(required(object, "action"), "action"),
                        strings(required(object, "paths"), "paths")};
  if (const json* target = present(object, "target")) request.target = string(*target, "target");
  if (const json* option = present(object, "value")) request.value = string(*option, "value");
  if (const json* external = present(object, "external")) {
    request.external = boolean(*external, "external");
  }
  return request;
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
  return {string(required(object, "name"), "name"), string(required(object, "path"), "path")};
}

json SavedTemplate::toJSON() const { return json{{"name", name}, {"path", path}}; }

CutItem CutItem::fromJSON(const json& value) {
  const json& object = detail::object(value, "cut item");
  return {string(required(object, "path"), "path"), unsignedInteger(required(object, "size"), "size"),
          number(required(object, "modified"), "modified")};
}

json CutItem::toJSON() const { return json{{"path", path}, {"size", size}, {"modified", modified}}; }

// Tools preferences: every key optional, but whatever is present must be whole.

ToolPreferences ToolPreferences::fromJSON(const json& value) {
  const json& object = detail::object(value, "preferences");
  ToolPreferences preferences;
  if (const json* favorites = present(object, "favorites")) {
    preferences.favorites = strings(*favorites, "favorites");
  }
  if (const json* templates = present(object, "templates")) {
    if (!templates->is_array()) throw DecodingError("\"templates\" is not an array");
    for (const json& item : *templates) preferences.templates.push_back(SavedTemplate::fromJSON(item));
  }
  if (const json* cut = present(object, "cut")) {
    if (!cut->is_array()) throw DecodingError("\"cut\" is not an array");
    for (const json& item : *cut) preferences.cut.push_back(CutItem::fromJSON(item));
  }
  if (const json* menu = present(object, "menu")) {
    preferences.menu = FinderMenuPreferences::fromJSON(*menu);
  }
  return preferences;
}

ToolPreferences ToolPreferences::decode(std::string_view text) { return fromJSON(parseJSON(text)); }

json ToolPreferences::toJSON() const {
  json templateList = json::array();
  for (const SavedTemplate& item : templates) templateList.push_back(item.toJSON());
  json cutList = json::array();
  for (const CutItem& item : cut) cutList.push_back(item.toJSON());
  return json{{"favorites", favorites}, {"templates", std::move(templateList)},
              {"cut", std::move(cutList)}, {"menu", menu.toJSON()}};
}

std::string ToolPreferences::encode() const { return compactJSON(toJSON()); }

}  // namespace finder_tools
