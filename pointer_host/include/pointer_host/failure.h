#pragma once
// The pointer host's one failure: a finished Chinese message for the user, and the window
// server's status when a cursor call was refused.
#include <optional>
#include <stdexcept>
#include <string>

namespace nivola::pointer_host {

class PointerFailure : public std::runtime_error {
 public:
  explicit PointerFailure(const std::string& message, std::optional<int> cgError = std::nullopt)
      : std::runtime_error(message), cgError_(cgError) {}
  // The refused call's status ("cgError"), when the failure carries one.
  std::optional<int> cgError() const { return cgError_; }

 private:
  std::optional<int> cgError_;
};

[[noreturn]] inline void fail(const std::string& message) { throw PointerFailure(message); }

}  // namespace nivola::pointer_host
