#pragma once
// The remote end of an input method server's socket, as platform-sim, the tests and the
// benchmarks talk to it: one connection, blocking requests, one JSON line each way.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/imk.h"

namespace platform_sim {

class RemoteClient {
 public:
  // Nothing when no server of that name answers.
  static std::optional<RemoteClient> connect(const std::string& connectionName);
  static std::optional<RemoteClient> connectToSocket(const std::string& path);
  RemoteClient(RemoteClient&&) noexcept;
  RemoteClient& operator=(RemoteClient&&) noexcept;
  ~RemoteClient();

  // Sends one request and waits at most `seconds` for its reply; nothing when the connection
  // ended, timed out or the reply is not a JSON object.
  std::optional<nlohmann::json> request(const nlohmann::json& request, double seconds = 10);
  // The same, with the request text already written as one compact JSON line.
  std::optional<nlohmann::json> requestLine(std::string_view line, double seconds = 10);
  // The same, answering the reply line unparsed (nothing when the connection ended or timed
  // out). For the first `pollSeconds` it polls for the reply instead of sleeping on it, so a
  // caller timing round trips does not time its own wake-up.
  std::optional<std::string> exchangeLine(std::string_view line, double seconds = 10, double pollSeconds = 0);

  // A "key" request for an event.
  static nlohmann::json keyRequest(const platform::imk::KeyEvent& event);

 private:
  explicit RemoteClient(int fd);
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace platform_sim
