#pragma once
// Bundles (NSBundle / CFBundle): the bundle at a path, the main bundle, Info.plist values and
// the standard folders of a bundle. Property lists are read and written with libplist (XML
// and binary).
//
// Property-list values appear as JSON: dict -> object, array -> array, string, boolean,
// integer, real -> number, date -> number of seconds since 1970, data -> base64 text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/files.h"

namespace platform::bundle {

// Nothing for any defect, also for a hostile list: one whose shared references would expand
// beyond bounds, that nests too deeply, or whose strings or keys hold U+0000 or are not UTF-8.
std::optional<nivola::json::Value> parsePropertyList(std::string_view data);
// Reads at most `cap` bytes (regular files only); nothing on any defect.
std::optional<nivola::json::Value> readPropertyList(const std::string& path, std::size_t cap = 16 * 1024 * 1024);

enum class PlistFormat { xml, binary };
// Throws std::invalid_argument for JSON that has no property-list form (null, a string or key
// holding U+0000 or bad UTF-8).
std::string serializePropertyList(const nivola::json::Value& value, PlistFormat format);
// Atomic write (files.h); throws files::FileError or std::invalid_argument.
void writePropertyList(const std::string& path, const nivola::json::Value& value, PlistFormat format,
                       const files::WriteOptions& options = {});

class Bundle {
 public:
  // Nothing when the path is not a folder. The path is standardized (links are kept).
  static std::optional<Bundle> atPath(const std::string& path);
  // The same with an Info.plist read before (one checked through its descriptor, say), which
  // is not read again; anything but a dictionary counts as empty.
  static std::optional<Bundle> withInfo(const std::string& path, nivola::json::Value info);
  // The bundle of the running program: the folder above Contents/MacOS/<exe> when the program
  // lies in one, else the program's own folder.
  static std::optional<Bundle> main();

  const std::string& path() const { return path_; }
  // <path>/Contents when that folder exists (applications, extensions), else <path>.
  std::string contentsPath() const;
  std::string infoPlistPath() const;
  // The Info.plist as read when the bundle was made; {} when missing or unreadable.
  const nivola::json::Value& info() const { return info_; }
  std::optional<std::string> string(const std::string& key) const;
  std::optional<std::string> identifier() const { return string("CFBundleIdentifier"); }
  // <contents>/MacOS/<CFBundleExecutable>; for a main bundle without an Info.plist entry,
  // the running program itself. Nothing when the entry is not a plain file name (empty, ".",
  // "..", or holding "/").
  std::optional<std::string> executablePath() const;
  std::string resourcesPath() const;
  std::string sharedSupportPath() const;
  std::string builtInPlugInsPath() const;

 private:
  std::string path_;
  nivola::json::Value info_ = nivola::json::Value::object();
  std::optional<std::string> mainExecutable_;
};

// The bundle folder of an executable laid out as <bundle>/Contents/MacOS/<exe>.
std::optional<std::string> bundlePathForExecutable(const std::string& executable);

}  // namespace platform::bundle
