#pragma once
// The simulated machine's shared state: one folder per user, one JSON object per area, changed
// under flock with atomic replace, so every process of the user (and platform-sim) agrees.
//
// Folder: $XDG_STATE_HOME/nivola-platform ($XDG_STATE_HOME defaults to $HOME/.local/state),
// mode 0700; files 0600. A test that points HOME at a fresh folder gets a fresh machine.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace platform::state {

std::string directory();
// Creates the folder (0700) when missing and returns it. Throws platform::files::FileError.
std::string ensureDirectory();

// Area names are lowercase letters, digits, "-" and "_" (std::invalid_argument otherwise).
// An area's file counts only as a regular file (not a link) of the effective user with no
// group or other permission bits; anything else at its path is left alone.
// The area's object; {} when it was never written, cannot be read or does not count.
nivola::json::Value read(const std::string& area);
// Reads, changes and writes back the area's object under the area's lock; returns the result.
// Throws platform::files::FileError, changing nothing, when the area's file is there but does not
// count or cannot be read. A file of ours with damaged content reads as {} and is replaced.
nivola::json::Value update(const std::string& area, const std::function<void(nivola::json::Value&)>& change);
// Replaces the area's object (must be an object); refuses as update() does.
void write(const std::string& area, const nivola::json::Value& object);
// Forgets an area. Throws platform::files::FileError, changing nothing, when its file does not count.
void remove(const std::string& area);
// Names of the areas that have a file.
std::vector<std::string> areas();

// ---- keys with defaults -------------------------------------------------------------------
// The facts that several processes read are listed, with their defaults, in one table
// (state_keys.cpp); an area adds its keys there. A stored value of another JSON type than
// the default reads as the default; so does an integer outside the int range where the default
// is an integer.

struct KeyInfo {
  std::string area;
  std::string key;
  nivola::json::Value defaultValue;
  std::string help;
};
const std::vector<KeyInfo>& knownKeys();
const KeyInfo* findKey(std::string_view area, std::string_view key);

nivola::json::Value value(const std::string& area, const std::string& key);
// std::invalid_argument for an unknown key or a value of the wrong type.
void setValue(const std::string& area, const std::string& key, const nivola::json::Value& value);
void unsetValue(const std::string& area, const std::string& key);

// ---- system facts (area "system") ---------------------------------------------------------

int osMajorVersion();
bool secureInputEnabled();
// The folder that stands for "/" in fixed system paths ("/" unless a test moved it).
std::string systemRoot();
// A fixed system path such as "/Library/Input Methods" placed below the system root.
std::string systemPath(std::string_view fixedPath);

}  // namespace platform::state
