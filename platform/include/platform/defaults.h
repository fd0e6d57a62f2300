#pragma once
// NSUserDefaults: the preferences of one bundle identifier, kept as a property list at
// ~/Library/Preferences/<identifier>.plist (binary, 0600, replaced whole). The file is read
// bounded and without following a link; one that is not the user's own regular file, too large
// or not a dictionary counts as empty (and is replaced by the next write).
#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"

namespace platform::defaults {

inline constexpr std::size_t kMaxDefaultsBytes = 4 << 20;

class UserDefaults {
 public:
  // The main bundle's identifier; the program's name when it has none.
  static UserDefaults standard();
  explicit UserDefaults(std::string identifier);

  const std::string& identifier() const { return identifier_; }
  std::string path() const;
  // The whole dictionary as it stands in the file.
  nivola::json::Value dictionary() const;
  std::optional<nivola::json::Value> object(const std::string& key) const;
  // Nothing when absent or not a text.
  std::optional<std::string> string(const std::string& key) const;
  // False when it could not be written (the old file then stays as it was).
  bool set(const std::string& key, const nivola::json::Value& value) const;
  bool remove(const std::string& key) const;

 private:
  std::string identifier_;
};

}  // namespace platform::defaults
