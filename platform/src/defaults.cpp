// User defaults: one property list per bundle identifier under ~/Library/Preferences.
#include "platform/defaults.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "platform/bundle.h"
#include "platform/files.h"

namespace platform::defaults {

namespace {

// Writers of this process take turns; across processes the last whole file wins, as with the
// system's own defaults written by two processes.
std::mutex& writeMutex() {
  static std::mutex mutex;
  return mutex;
}

bool acceptableIdentifier(const std::string& identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." && identifier.find('/') == std::string::npos &&
         identifier.find('\0') == std::string::npos;
}

std::string programName() {
  std::string name = "unknown";
  std::ifstream comm("/proc/self/comm");
  std::getline(comm, name);
  return name;
}

}  // namespace

UserDefaults UserDefaults::standard() {
  const auto main = bundle::Bundle::main();
  if (main && main->identifier() && acceptableIdentifier(*main->identifier())) return UserDefaults(*main->identifier());
  return UserDefaults(programName());
}

UserDefaults::UserDefaults(std::string identifier) : identifier_(std::move(identifier)) {}

std::string UserDefaults::path() const {
  return files::joinPath(files::joinPath(files::homeDirectory(), "Library/Preferences"), identifier_ + ".plist");
}

nivola::json::Value UserDefaults::dictionary() const {
  if (!acceptableIdentifier(identifier_)) return nivola::json::Value::object();
  files::BoundedReadOptions options;
  options.cap = kMaxDefaultsBytes;
  options.noFollow = true;
  options.owner = files::OwnerCheck::effectiveUser;
  options.privateOnly = false;
  const files::BoundedRead read = files::readBounded(path(), options);
  if (!read) return nivola::json::Value::object();
  auto value = bundle::parsePropertyList(read.data);
  if (!value || !value->is_object()) return nivola::json::Value::object();
  return std::move(*value);
}

std::optional<nivola::json::Value> UserDefaults::object(const std::string& key) const {
  nivola::json::Value all = dictionary();
  const auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return std::move(*it);
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  const auto value = object(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool UserDefaults::set(const std::string& key, const nivola::json::Value& value) const {
  if (!acceptableIdentifier(identifier_)) return false;
  std::lock_guard lock(writeMutex());
  try {
    nivola::json::Value all = dictionary();
    all[key] = value;
    const std::string file = path();
    files::createDirectories(files::parentPath(file), 0700);
    bundle::writePropertyList(file, all, bundle::PlistFormat::binary, files::WriteOptions{.mode = 0600});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool UserDefaults::remove(const std::string& key) const {
  if (!acceptableIdentifier(identifier_)) return false;
  std::lock_guard lock(writeMutex());
  try {
    nivola::json::Value all = dictionary();
    if (all.erase(key) == 0) return true;
    bundle::writePropertyList(path(), all, bundle::PlistFormat::binary, files::WriteOptions{.mode = 0600});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace platform::defaults
