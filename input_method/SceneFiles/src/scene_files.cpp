#include "scene_files/scene_files.h"

#include <unistd.h>

#include <cmath>
#include <exception>
#include <utility>

#include "base/utf8.h"
#include "platform/events.h"
#include "platform/files.h"

namespace orvane::scene {

namespace files = platform::files;

// ---- scene metadata -----------------------------------------------------------------------

json::Value defaultSceneMetadata(double timeMillis) {
  return {{key::visible, false}, {key::status, 0}, {key::time, timeMillis}};
}

json::Value currentSceneMetadata(bool selected, const json::Value& metadata) {
  json::Value scene = metadata.is_object() ? metadata : json::Value::object();
  if (!selected) {
    scene[key::visible] = false;
    auto it = scene.find(key::status);
    if (it != scene.end()) {
      if (auto status = json::integerValue(*it)) *it = *status & ~kStatusVisible;
    }
  }
  scene[key::processIdentifier] = static_cast<std::int64_t>(::getpid());
  scene[key::desktopAllowed] = desktopAllowed(selected, inputPreferencesPath());
  scene[key::statusOwnerProtocol] = kStatusOwnerProtocol;
  scene[key::keyBubbleProtocol] = kKeyBubbleProtocol;
  return scene;
}

// ---- desktopAllowed -----------------------------------------------------------------------

bool desktopAllowedByPreferences(std::string_view content) {
  auto preferences = json::parseObject(content);
  if (!preferences) return false;
  auto it = preferences->find("statusBar");
  if (it == preferences->end()) return true;
  if (auto number = json::numberValue(*it, /*allowBool=*/true)) return *number != 0;
  return false;
}

bool desktopAllowed(bool selected, const std::string& preferencesPath) {
  if (!selected || platform::events::isSecureEventInputEnabled()) return false;
  // Links are followed (the desktop application may keep its settings elsewhere); only a
  // regular file is read, and never more than one byte past the cap.
  auto read = files::readBounded(preferencesPath, {.cap = kPreferencesCap});
  if (read.status == files::ReadStatus::tooLarge) return false;
  if (!read) return true;
  return desktopAllowedByPreferences(read.data);
}

// ---- scene state file ---------------------------------------------------------------------

SceneStateWriter::SceneStateWriter(std::string path) : path_(std::move(path)) {}

bool SceneStateWriter::tick(const json::Value& metadata, double uptimeSeconds) {
  json::Value withoutTime = metadata;
  if (withoutTime.is_object()) withoutTime.erase(key::time);
  // Five 0.1 s ticks make the refresh period even when the uptimes do not add up exactly.
  constexpr double kSlack = 1e-6;
  bool due =
      !lastWritten_ || *lastWritten_ != withoutTime || uptimeSeconds - lastWriteUptime_ >= kRefreshSeconds - kSlack;
  if (!due) return false;
  auto text = json::tryDumpCompact(metadata);
  if (!text) return false;
  try {
    // 0600 from the first byte: the file carries the context that authorises scene commands.
    files::writeFileAtomic(path_, *text, {.mode = 0600});
  } catch (const std::exception&) {
    return false;
  }
  lastWritten_ = std::move(withoutTime);
  lastWriteUptime_ = uptimeSeconds;
  return true;
}

// ---- scene command file -------------------------------------------------------------------

namespace {

bool isSceneCommand(const std::string& command) {
  for (auto known : kSceneCommands)
    if (command == known) return true;
  return false;
}

// A JSON number (never a boolean) that is finite.
std::optional<double> finiteNumber(const json::Value& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  auto number = json::numberValue(*it);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

}  // namespace

SceneCommandReader::SceneCommandReader(std::string path, Perform perform)
    : path_(std::move(path)), perform_(std::move(perform)) {}

std::optional<std::string> SceneCommandReader::tick(const json::Value& metadata, std::int64_t nowMillis) {
  // Links followed; a FIFO or device is refused after a non-blocking open.
  auto read = files::readBounded(path_, {.cap = kCommandFileCap});
  if (!read) return std::nullopt;
  return consider(read.data, metadata, nowMillis);
}

std::optional<std::string> SceneCommandReader::consider(std::string_view content, const json::Value& metadata,
                                                        std::int64_t nowMillis) {
  if (content.empty() || content.size() > kCommandFileCap) return std::nullopt;
  auto command = json::parseObject(content);
  if (!command) return std::nullopt;

  auto idIt = command->find("id");
  auto id = idIt != command->end() ? json::stringValue(*idIt) : std::nullopt;
  if (!id || id == lastId_) return std::nullopt;
  // Remembered before any other check: a refused command is not looked at again, even once
  // its other fields are put right under the same id.
  lastId_ = *id;

  const double now = static_cast<double>(nowMillis);

  auto visibleIt = metadata.is_object() ? metadata.find(key::visible) : metadata.end();
  if (!metadata.is_object() || visibleIt == metadata.end() || json::boolValue(*visibleIt) != true) return std::nullopt;

  auto version = finiteNumber(*command, "version");
  if (!version || *version != 1) return std::nullopt;

  auto idLength = nivola::utf8::utf16Length(*id);
  if (!idLength || *idLength < 1 || *idLength > kCommandIdMaxLength) return std::nullopt;

  auto nameIt = command->find("command");
  auto name = nameIt != command->end() ? json::stringValue(*nameIt) : std::nullopt;
  if (!name || !isSceneCommand(*name)) return std::nullopt;

  auto context = finiteNumber(*command, "context");
  auto expires = finiteNumber(*command, "expires");
  if (!context || !expires) return std::nullopt;
  if (*context <= 0 || std::trunc(*context) != *context) return std::nullopt;
  auto liveContext = finiteNumber(metadata, key::context);
  if (!liveContext || *liveContext != *context) return std::nullopt;
  if (!(*expires > now) || *expires > now + static_cast<double>(kCommandWindowMillis)) return std::nullopt;

  if (perform_) perform_(*name);
  return name;
}

// ---- paths --------------------------------------------------------------------------------

std::string sharedDirectory() {
  return files::joinPath(files::userFolder(files::UserFolder::applicationSupport), "OrvaneInput");
}
std::string sceneStatePath() { return files::joinPath(sharedDirectory(), "scene-state.json"); }
std::string sceneCommandPath() { return files::joinPath(sharedDirectory(), "scene-command.json"); }
std::string inputPreferencesPath() { return files::joinPath(sharedDirectory(), "preferences.json"); }

}  // namespace orvane::scene
