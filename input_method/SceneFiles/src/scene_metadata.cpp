#include "scene_files/scene_metadata.h"

namespace orvane::scene {

SceneMetadata readSceneMetadata(const json::Value& metadata) {
  SceneMetadata scene;
  if (!metadata.is_object()) return scene;
  scene.visible = json::isTrue(metadata, key::visible);
  scene.time = json::numberMember(metadata, key::time).value_or(0);
  scene.status = json::unsignedMember(metadata, key::status).value_or(0);
  scene.pulse = json::unsignedMember(metadata, key::pulse);
  scene.group = json::unsignedMember(metadata, key::group);
  scene.zone = json::unsignedMember(metadata, key::zone);
  scene.context = json::unsignedMember(metadata, key::context);
  scene.commitCount = json::unsignedMember(metadata, key::commitCount);
  scene.processIdentifier = json::unsignedMember(metadata, key::processIdentifier);
  scene.desktopAllowed = json::isTrue(metadata, key::desktopAllowed);
  return scene;
}

std::optional<std::uint64_t> namedContext(const json::Value& record) {
  return json::positiveMember(record, key::context);
}

json::Value sceneMetadataJson(const SceneMetadata& scene) {
  json::Value metadata = json::Value::object();
  auto& members = metadata.get_ref<json::Value::object_t&>();
  members.emplace(key::visible, scene.visible);
  members.emplace(key::time, scene.time);
  members.emplace(key::status, scene.status);
  const auto add = [&](const char* name, const std::optional<std::uint64_t>& value) {
    if (value) members.emplace(name, *value);
  };
  add(key::pulse, scene.pulse);
  add(key::group, scene.group);
  add(key::zone, scene.zone);
  add(key::context, scene.context);
  add(key::commitCount, scene.commitCount);
  return metadata;
}

void completeSceneMetadata(json::Value& metadata, bool selected, std::uint64_t processIdentifier, bool desktopAllowed,
                           json::Value& donor) {
  if (!selected) {
    json::setMember(metadata, key::visible, false);
    if (const auto it = metadata.find(key::status); it != metadata.end()) {
      if (const auto status = json::unsignedValue(*it)) *it = *status & ~kStatusVisible;
    }
  }
  json::setMember(metadata, key::processIdentifier, processIdentifier, donor);
  json::setMember(metadata, key::desktopAllowed, desktopAllowed, donor);
  json::setMember(metadata, key::statusOwnerProtocol, kStatusOwnerProtocol, donor);
  json::setMember(metadata, key::keyBubbleProtocol, kKeyBubbleProtocol, donor);
}

void setStatusOwner(json::Value& metadata, const std::string& owner) {
  json::setMember(metadata, key::statusOwner, owner);
}

void setKeyBubblePresentation(json::Value& metadata, const std::optional<json::Value>& shown) {
  json::setMember(metadata, key::keyBubbleVisible, true);
  if (shown) json::setMember(metadata, key::keyBubbleShown, *shown);
}

}  // namespace orvane::scene
