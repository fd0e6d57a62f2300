// The client end of an input method server's socket.
#include "platform_sim/remote_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "base/unix_socket.h"
#include "base/utf8.h"
#include "platform/clock.h"

namespace platform_sim {

namespace clock = platform::clock;
namespace json = nivola::json;

namespace {

std::string utf8Of(const std::u16string& text) { return nivola::utf8::fromUtf16(text).value_or(""); }

}  // namespace

RemoteClient::RemoteClient(int fd) : fd_(fd) {}
RemoteClient::RemoteClient(RemoteClient&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}
RemoteClient& RemoteClient::operator=(RemoteClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}
RemoteClient::~RemoteClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<RemoteClient> RemoteClient::connect(const std::string& connectionName) {
  return connectToSocket(platform::imk::serverSocketPath(connectionName));
}

std::optional<RemoteClient> RemoteClient::connectToSocket(const std::string& path) {
  nivola::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (nivola::connectSocket(fd.get(), path) != 0) return std::nullopt;
  return RemoteClient(fd.release());
}

std::optional<nlohmann::json> RemoteClient::request(const nlohmann::json& request, double seconds) {
  auto line = json::tryDumpCompact(request);
  if (!line) return std::nullopt;
  return requestLine(*line, seconds);
}

std::optional<nlohmann::json> RemoteClient::requestLine(std::string_view line, double seconds) {
  const std::optional<std::string> reply = exchangeLine(line, seconds);
  if (!reply) return std::nullopt;
  return json::parseObject(*reply);
}

std::optional<std::string> RemoteClient::exchangeLine(std::string_view line, double seconds, double pollSeconds) {
  if (fd_ < 0) return std::nullopt;
  std::string out(line);
  out += '\n';
  if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return std::nullopt;
  const double start = clock::uptimeSeconds();
  const double deadline = start + seconds;
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string reply = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return reply;
    }
    const double now = clock::uptimeSeconds();
    const double left = deadline - now;
    if (left <= 0) return std::nullopt;
    if (nivola::io::waitReadable(fd_, left, start + pollSeconds - now) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = nivola::io::readSome(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json RemoteClient::keyRequest(const platform::imk::KeyEvent& event) {
  return {{"op", "key"},
          {"type", event.type},
          {"keyCode", event.keyCode},
          {"modifierFlags", event.modifierFlags},
          {"characters", utf8Of(event.characters)},
          {"charactersIgnoringModifiers", utf8Of(event.charactersIgnoringModifiers)},
          {"isRepeat", event.isRepeat}};
}

}  // namespace platform_sim
