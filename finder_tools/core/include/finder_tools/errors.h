#pragma once
// The errors every Finder tools component raises, and JSON text read and written with them.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace finder_tools {

// The one error of every tool operation; `message` is a finished sentence shown as it is.
class ToolFailure : public std::exception {
 public:
  explicit ToolFailure(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

// A quit ended a wait of the operation (a system tool it ran was ended): the request ends as
// cancelled.
class ToolCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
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

// Compact JSON text of a value; EncodingError when it holds invalid UTF-8.
std::string compactJSON(const nlohmann::json& json);
// Parses one JSON text; DecodingError on any syntax error or invalid UTF-8.
nlohmann::json parseJSON(std::string_view text);

}  // namespace finder_tools
