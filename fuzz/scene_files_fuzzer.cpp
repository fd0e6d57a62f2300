// libFuzzer target over the two readers of the scene files: the scene-command reader and the
// preferences reader behind "desktopAllowed". The first byte picks the reader (even: command
// file, odd: preferences); the rest is the file's content, read both from a real file and as
// text. Besides crashes and hangs it checks what the session relies on: a command is performed
// only when every rule holds, at most once per id, and the file and text paths agree.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "scene_files/scene_files.h"

namespace {

namespace scene = orvane::scene;
namespace files = platform::files;
using nivola::json::Value;

constexpr std::int64_t kNow = 1765000000000;

void check(bool ok) {
  if (!ok) std::abort();
}

// What an accepted command must satisfy, checked straight on the parsed text.
void checkAccepted(std::string_view content, const std::string& command) {
  auto object = nivola::json::parseObject(content);
  check(object.has_value());
  const Value& c = *object;
  check(c.contains("version") && c["version"].is_number() && c["version"].get<double>() == 1);
  check(c.contains("id") && c["id"].is_string());
  auto units = nivola::utf8::utf16Length(c["id"].get<std::string>());
  check(units && *units >= 1 && *units <= 128);
  check(c.contains("command") && c["command"].is_string() && c["command"].get<std::string>() == command);
  bool known = false;
  for (auto k : scene::kSceneCommands) known = known || command == k;
  check(known);
  check(c.contains("context") && c["context"].is_number() && c["context"].get<double>() == 42);
  check(c.contains("expires") && c["expires"].is_number());
  double expires = c["expires"].get<double>();
  check(std::isfinite(expires) && expires > kNow && expires <= kNow + 1500);
}

void commandFile(std::string_view content, bool visible) {
  const Value metadata = {{"visible", visible}, {"status", 137}, {"context", 42}};
  int performed = 0;
  std::string last;
  scene::SceneCommandReader fromText("", [&](const std::string& c) {
    ++performed;
    last = c;
  });
  auto result = fromText.consider(content, metadata, kNow);
  check(result.has_value() == (performed == 1) && performed <= 1);
  if (result) {
    check(visible && *result == last);
    checkAccepted(content, *result);
  }
  // The same id again is never performed.
  check(!fromText.consider(content, metadata, kNow));
  check(performed <= 1);

  const std::string path = scene::sceneCommandPath();
  files::writeFileAtomic(path, content);
  scene::SceneCommandReader fromFile(path, nullptr);
  check(fromFile.tick(metadata, kNow) == result);
}

void preferencesFile(std::string_view content) {
  const std::string path = scene::inputPreferencesPath();
  files::writeFileAtomic(path, content);
  bool fromFile = scene::desktopAllowed(true, path);
  if (content.size() > scene::kPreferencesCap) {
    check(!fromFile);
  } else {
    check(fromFile == scene::desktopAllowedByPreferences(content));
  }
  check(!scene::desktopAllowed(false, path));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  files::createDirectories(scene::sharedDirectory());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    commandFile(content, data[0] % 4 == 0);
  } else {
    preferencesFile(content);
  }
  return 0;
}
