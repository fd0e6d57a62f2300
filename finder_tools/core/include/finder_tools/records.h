#pragma once
// The plain value records every Finder tools component passes around, and their JSON forms:
// the tool request (written by the extension and the desktop application, read by the tools
// application) and the tools preferences (the content of the tools preferences file).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "finder_tools/menu_preferences.h"

namespace finder_tools {

// The one error of every tool operation; `message` is a finished sentence shown as it is.
class ToolFailure : public std::exception {
 public:
  explicit ToolFailure(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

// Why a system call failed, as the tools say it ("没有权限", "项目不存在", ...).
std::string failureReason(int error);
// A file error's reason with its path; any other error's own text.
std::string failureDetail(const std::exception& error);

// Malformed JSON for one of the records. Decoding fails as a whole, never half-filled.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record holds text that cannot be written as JSON (not valid UTF-8).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FinderRequest {
  std::string action;
  std::vector<std::string> paths{};
  std::optional<std::string> target{};
  std::optional<std::string> value{};
  // Only true asks for the confirmation of requests made outside the tools' own menus.
  std::optional<bool> external{};

  static FinderRequest fromJSON(const nlohmann::json& json);
  static FinderRequest decode(std::string_view text);
  nlohmann::json toJSON() const;
  std::string encode() const;  // compact
};

struct SavedTemplate {
  std::string name;
  std::string path;

  static SavedTemplate fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

// Fingerprint of an item, taken when a cut or a rename plan is made. Only ToolCore's
// fingerprint makes these (besides decoding).
struct CutItem {
  std::string path;
  std::uint64_t size = 0;
  double modified = 0;  // seconds since 1970, fractions kept

  static CutItem fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

struct ToolPreferences {
  std::vector<std::string> favorites{};
  std::vector<SavedTemplate> templates{};
  std::vector<CutItem> cut{};
  FinderMenuPreferences menu{};

  static ToolPreferences fromJSON(const nlohmann::json& json);
  static ToolPreferences decode(std::string_view text);
  nlohmann::json toJSON() const;
  std::string encode() const;  // compact
};

// One planned rename of a batch rename; kept in memory only.
struct RenameStep {
  std::filesystem::path source;
  std::filesystem::path destination;
  CutItem fingerprint;
};

// Compact JSON text of a value; EncodingError when it holds invalid UTF-8.
std::string compactJSON(const nlohmann::json& json);
// Parses one JSON text; DecodingError on any syntax error or invalid UTF-8.
nlohmann::json parseJSON(std::string_view text);

}  // namespace finder_tools
