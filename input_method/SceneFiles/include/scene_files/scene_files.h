#pragma once
// The two files the input method shares with the desktop application, in the shared folder
// (home + "Library/Application Support/OrvaneInput"):
//   "scene-state.json"    kept up to date from the scene tick: what the active session shows, its key
//                         counters, whether the desktop application may draw, who owns drawing;
//                         the control tool also reads it as the heartbeat of a ready engine.
//   "scene-command.json"  written by the desktop application: one command for the active
//                         session, valid for at most 1.5 s; only ever read here.
//
// How the process shell drives them, once per 0.1 s scene tick, after the status bar and key
// bubble have had their turn:
//
//   // Built once, kept for the whole run (a restart forgets what they remember).
//   orvane::scene::SceneStateWriter writer(orvane::scene::sceneStatePath());
//   orvane::scene::SceneCommandReader reader(orvane::scene::sceneCommandPath(),
//                                            [](const std::string& c) { QKSceneCommand(c); });
//   // Each tick:
//   json::Value metadata = orvane::scene::currentSceneMetadata(selected, QKSceneMetadata());
//   ... status bar, key bubble, "statusOwner" ...
//   writer.tick(metadata, platform::clock::uptimeSeconds());
//   reader.tick(metadata, platform::clock::wallClockMillis());
//
// Nothing here throws or blocks on what another process left at these paths: every defect of a
// file read is ignored, a failed write is tried again on the next tick. The shared folder is
// not created here: the engine's start-up makes it (its user data folder "rime" lies inside).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "file_stamp/file_stamp.h"
#include "file_stamp/file_watch.h"
#include "platform/files.h"
#include "scene_files/scene_metadata.h"

namespace orvane::scene {

namespace json = nivola::json;

// ---- scene metadata -----------------------------------------------------------------------

// The metadata when no session is active: {"visible": false, "status": 0, "time": timeMillis}.
json::Value defaultSceneMetadata(double timeMillis);

// A copy of the metadata completed for the desktop application: when not selected, "visible"
// false and the visible bit cleared; then "processIdentifier", "desktopAllowed",
// "statusOwnerProtocol" and "keyBubbleProtocol". `selected`: the own input mode counts as
// selected. Reads the secure input flag and the input preferences file.
json::Value currentSceneMetadata(bool selected, const json::Value& metadata);
// The same completing the metadata given, without a copy. Members it adds are moved over from
// `earlier` (a scene made before, which it leaves without them) where it has them.
json::Value currentSceneMetadata(bool selected, json::Value&& metadata, json::Value* earlier = nullptr);

// ---- desktopAllowed -----------------------------------------------------------------------

// Longest input preferences file read for "desktopAllowed", in bytes.
inline constexpr std::size_t kPreferencesCap = 65536;

// Whether the desktop application may draw: false unless selected and secure input is off;
// then the preferences file decides: one that cannot be read (missing, not a regular file)
// gives true, one over the cap or not a JSON object false; in an object, "statusBar" missing
// gives true, a number or boolean its truth value, anything else false. The file is opened
// without blocking and read bounded, so a FIFO or a device there cannot stall the tick. The
// file's answer is kept with its stamp: an unchanged file costs one stat per tick.
bool desktopAllowed(bool selected, const std::string& preferencesPath);
// The preferences content's answer (a file that was read, at most the cap long).
bool desktopAllowedByPreferences(std::string_view content);

// ---- scene state file ---------------------------------------------------------------------

// Rewrites the state file when the metadata changed (ignoring "time") or when 0.5 s of uptime
// have passed since the last write; the first tick always writes. The file is 0600 from the
// start: a private file in the same folder, swapped in at the path (a link or a file left there
// is replaced, never written through; the file it replaces takes a later write when nobody has
// it open). The folder is not created. A refresh of unchanged metadata reuses the text last
// written around the new "time".
class SceneStateWriter {
 public:
  // Unchanged metadata is written again after this long.
  static constexpr double kRefreshSeconds = 0.5;

  explicit SceneStateWriter(std::string path);

  // One scene tick with the completed metadata and the system uptime. True when it wrote;
  // a failed write remembers nothing, so the next tick tries again.
  bool tick(const json::Value& metadata, double uptimeSeconds);
  // A tick whose metadata is the last one's with only "time" new: written when the refresh period
  // is up. Only while current().
  bool refresh(double time, double uptimeSeconds);
  // The last tick's metadata is what the file holds (apart from "time"): no write failed since.
  bool current() const { return lastWritten_.has_value() && !behind_; }

  const std::string& path() const { return path_; }

 private:
  // Compact JSON text: head + the value of "time" + tail, or head alone when there is no "time".
  struct Text {
    std::string head, tail;
    bool timed = false;
  };
  static std::optional<Text> textOf(const json::Value& metadata);

  std::string path_;
  platform::files::TransientFile file_;
  std::optional<json::Value> lastWritten_;  // without "time"
  Text written_;                            // the text of the last write
  double lastWriteUptime_ = 0;
  bool behind_ = false;  // the last tick's write failed
  std::string buffer_;
  bool write(const Text& parts, const json::Value* time);
};

// ---- scene command file -------------------------------------------------------------------

// The seven commands, in the order they are checked.
inline constexpr std::string_view kSceneCommands[] = {"mode",     "width",   "punctuation", "menu",
                                                      "keyboard", "symbols", "clipboard"};
// Longest command file read, in bytes.
inline constexpr std::size_t kCommandFileCap = 4095;
// How far in the future "expires" may lie, in ms.
inline constexpr std::int64_t kCommandWindowMillis = 1500;
// Longest "id", in UTF-16 units.
inline constexpr std::size_t kCommandIdMaxLength = 128;

class SceneCommandReader {
 public:
  using Perform = std::function<void(const std::string& command)>;

  // `perform` receives each accepted command (the shell passes it on to the active session).
  SceneCommandReader(std::string path, Perform perform);

  // One scene tick after the state file was written: reads the command file (links followed,
  // without blocking, at most kCommandFileCap bytes) and acts on it. A file whose stamp has not
  // moved since it was last read is not read again: it would be refused or carry the same id. `metadata` is the tick's
  // completed metadata, `nowMillis` the wall clock. Returns the command performed, if any.
  std::optional<std::string> tick(const json::Value& metadata, std::int64_t nowMillis);

  // The same on content already read (empty: nothing to do).
  std::optional<std::string> consider(std::string_view content, const json::Value& metadata, std::int64_t nowMillis);

  // The id of the last command looked at; a command with this id is not looked at again.
  const std::optional<std::string>& lastId() const { return lastId_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Perform perform_;
  std::optional<std::string> lastId_;
  std::optional<QKFileStamp> lastStamp_;  // of the last file read, when its stamp can be trusted
  QKFileWatch watch_;                     // nothing seen since the last look: the file holds what was read then
};

// ---- paths --------------------------------------------------------------------------------

// home + "Library/Application Support/OrvaneInput".
std::string sharedDirectory();
std::string sceneStatePath();        // "scene-state.json" in it
std::string sceneCommandPath();      // "scene-command.json" in it
std::string inputPreferencesPath();  // "preferences.json" in it

}  // namespace orvane::scene
