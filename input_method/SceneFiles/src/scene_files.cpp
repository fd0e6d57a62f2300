#include "scene_files/scene_files.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "platform/events.h"
#include "platform/files.h"

namespace orvane::scene {

namespace files = platform::files;

namespace {

// A read whose outcome the file's stamp decides: a failed one (out of descriptors, say) or a
// file gone since its stamp was taken is tried again on the next tick.
bool settled(const files::BoundedRead& read) {
  return read.status != files::ReadStatus::failed && read.status != files::ReadStatus::missing;
}

}  // namespace

// ---- scene metadata -----------------------------------------------------------------------

json::Value defaultSceneMetadata(double timeMillis) {
  SceneMetadata scene;
  scene.time = timeMillis;
  return sceneMetadataJson(scene);
}

namespace {

// getpid is a system call, asked ten times a second; a forked child asks again.
std::atomic<pid_t> gOwnPid{0};

std::uint64_t ownProcessIdentifier() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { gOwnPid = 0; }); });
  pid_t pid = gOwnPid.load(std::memory_order_relaxed);
  if (pid == 0) gOwnPid.store(pid = ::getpid(), std::memory_order_relaxed);
  return static_cast<std::uint64_t>(pid);
}

}  // namespace

json::Value currentSceneMetadata(bool selected, const json::Value& metadata) {
  return currentSceneMetadata(selected, json::Value(metadata));
}

namespace {

// The preferences path for the home as it is now, kept while HOME stays the same: the tick asks
// ten times a second.
const std::string& currentPreferencesPath() {
  struct Known {
    std::string home, path;
  };
  thread_local std::optional<Known> known;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // From the user database: not kept.
    thread_local std::string path;
    path = inputPreferencesPath();
    return path;
  }
  if (!known || known->home != home) known = Known{home, inputPreferencesPath()};
  return known->path;
}

}  // namespace

json::Value currentSceneMetadata(bool selected, json::Value&& metadata, json::Value* earlier) {
  json::Value scene = metadata.is_object() ? std::move(metadata) : json::Value::object();
  json::Value none;
  completeSceneMetadata(scene, selected, ownProcessIdentifier(), desktopAllowed(selected, currentPreferencesPath()),
                        earlier ? *earlier : none);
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
  // The scene tick asks ten times a second; the file changes when the user changes a setting.
  // While the folder's watch has seen nothing happen to it since the last look, the answer of
  // that look stands; otherwise the file is read again only when its stamp moved.
  struct Known {
    std::string path;
    QKFileStamp stamp;
    bool allowed = false;
  };
  thread_local std::optional<Known> known;
  thread_local QKFileWatch watch;
  thread_local std::optional<bool> watched;  // the answer of the last look, while the watch holds
  if (watched && watch.unchanged(preferencesPath)) return *watched;
  watched.reset();
  watch.lookingAt(preferencesPath);
  const std::int64_t readAt = QKStampClock();
  const std::optional<QKFileStamp> stamp = QKStampOf(preferencesPath);
  // Nothing there to read (links are followed, as below).
  if (!stamp) {
    watched = true;
    return true;
  }
  if (known && known->path == preferencesPath && known->stamp == *stamp) {
    watched = known->allowed;
    return known->allowed;
  }
  known.reset();
  // Links are followed (the desktop application may keep its settings elsewhere); only a
  // regular file is read, and never more than one byte past the cap.
  auto read = files::readBounded(preferencesPath, {.cap = kPreferencesCap});
  bool allowed = true;
  if (read.status == files::ReadStatus::tooLarge)
    allowed = false;
  else if (read)
    allowed = desktopAllowedByPreferences(read.data);
  // A read that did not settle is made again on the next tick.
  if (settled(read)) watched = allowed;
  if (settled(read) && QKStampTrusted(*stamp, readAt)) known = Known{preferencesPath, *stamp, allowed};
  return allowed;
}

// ---- scene state file ---------------------------------------------------------------------

SceneStateWriter::SceneStateWriter(std::string path) : path_(std::move(path)), file_(path_, 0600) {}

namespace {

// Whether the metadata, its "time" left out, equals `withoutTime`; compared in place, as most
// ticks find nothing changed.
bool sameApartFromTime(const json::Value& metadata, const json::Value& withoutTime) {
  if (!metadata.is_object() || !withoutTime.is_object()) return metadata == withoutTime;
  std::size_t compared = 0;
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    if (it.key() == key::time) continue;
    auto other = withoutTime.find(it.key());
    if (other == withoutTime.end() || *other != it.value()) return false;
    ++compared;
  }
  return compared == withoutTime.size();
}

}  // namespace

// The compact text of the metadata, cut where the value of "time" goes: a refresh of unchanged
// metadata puts the new time between the two parts without serialising the rest again. Members
// come in the order dumpCompact writes them (the keys' order), so the text is the same.
std::optional<SceneStateWriter::Text> SceneStateWriter::textOf(const json::Value& metadata) {
  Text text;
  if (!metadata.is_object() || !metadata.contains(key::time)) {
    auto whole = json::tryDumpCompact(metadata);
    if (!whole) return std::nullopt;
    text.head = std::move(*whole);
    return text;
  }
  text.timed = true;
  text.head = "{";
  bool first = true;
  std::string* out = &text.head;
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    if (!first) *out += ',';
    first = false;
    if (it.key() == key::time) {
      *out += "\"time\":";
      out = &text.tail;
      continue;
    }
    auto name = json::tryDumpCompact(json::Value(it.key()));
    auto value = json::tryDumpCompact(it.value());
    if (!name || !value) return std::nullopt;
    *out += *name;
    *out += ':';
    *out += *value;
  }
  text.tail += '}';
  return text;
}

namespace {
// Five 0.1 s ticks make the refresh period even when the uptimes do not add up exactly.
constexpr double kRefreshSlack = 1e-6;
}  // namespace

bool SceneStateWriter::write(const Text& parts, const json::Value* time) {
  buffer_.assign(parts.head);
  if (parts.timed) {
    auto text = time ? json::tryDumpCompact(*time) : std::nullopt;
    if (!text) return false;
    buffer_ += *text;
    buffer_ += parts.tail;
  }
  try {
    // 0600 from the first byte: the file carries the context that authorises scene commands.
    file_.write(buffer_);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool SceneStateWriter::tick(const json::Value& metadata, double uptimeSeconds) {
  const bool same = lastWritten_ && sameApartFromTime(metadata, *lastWritten_);
  if (same && uptimeSeconds - lastWriteUptime_ < kRefreshSeconds - kRefreshSlack) {
    behind_ = false;
    return false;
  }

  std::optional<Text> fresh;
  if (!same || written_.timed != (metadata.is_object() && metadata.contains(key::time))) {
    fresh = textOf(metadata);
    if (!fresh) {
      behind_ = true;
      return false;
    }
  }
  const auto time = metadata.is_object() ? metadata.find(key::time) : metadata.end();
  if (!write(fresh ? *fresh : written_, time != metadata.end() ? &*time : nullptr)) {
    behind_ = true;
    return false;
  }
  if (fresh) {
    json::Value withoutTime = metadata;
    if (withoutTime.is_object()) withoutTime.erase(key::time);
    lastWritten_ = std::move(withoutTime);
    written_ = std::move(*fresh);
  }
  behind_ = false;
  lastWriteUptime_ = uptimeSeconds;
  return true;
}

bool SceneStateWriter::refresh(double time, double uptimeSeconds) {
  if (!current() || uptimeSeconds - lastWriteUptime_ < kRefreshSeconds - kRefreshSlack) return false;
  // A failed write is tried again by the next refresh: the period stays up.
  const json::Value value(time);
  if (!write(written_, &value)) return false;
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

}  // namespace

SceneCommandReader::SceneCommandReader(std::string path, Perform perform)
    : path_(std::move(path)), perform_(std::move(perform)) {}

std::optional<std::string> SceneCommandReader::tick(const json::Value& metadata, std::int64_t nowMillis) {
  // The same content again would be refused, or carry the id just remembered.
  if (!watch_.mayHaveChanged(path_)) return std::nullopt;
  const std::int64_t readAt = QKStampClock();
  const std::optional<QKFileStamp> stamp = QKStampOf(path_);
  if (!stamp) return std::nullopt;
  if (stamp == lastStamp_) return std::nullopt;
  lastStamp_.reset();
  // Links followed; a FIFO or device is refused after a non-blocking open.
  auto read = files::readBounded(path_, {.cap = kCommandFileCap});
  if (!settled(read)) watch_.forget();
  if (settled(read) && QKStampTrusted(*stamp, readAt)) lastStamp_ = stamp;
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

  const SceneMetadata scene = readSceneMetadata(metadata);
  if (!scene.visible) return std::nullopt;

  auto version = json::numberMember(*command, "version");
  if (!version || *version != 1) return std::nullopt;

  auto idLength = nivola::utf8::utf16Length(*id);
  if (!idLength || *idLength < 1 || *idLength > kCommandIdMaxLength) return std::nullopt;

  auto nameIt = command->find("command");
  auto name = nameIt != command->end() ? json::stringValue(*nameIt) : std::nullopt;
  if (!name || !isSceneCommand(*name)) return std::nullopt;

  const auto context = namedContext(*command);
  if (!context || context != scene.context) return std::nullopt;
  // A time that is not finite fails one of the two bounds.
  const auto expires = json::numberMember(*command, "expires");
  if (!expires || !(*expires > now) || *expires > now + static_cast<double>(kCommandWindowMillis)) return std::nullopt;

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
