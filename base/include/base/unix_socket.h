#pragma once
// Unix socket files at paths of any length.
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "base/fd.h"

namespace nivola {

// The address of the socket file at `path`. A sockaddr_un holds a path of 107 bytes, fewer than a
// long HOME, XDG_STATE_HOME or TMPDIR leaves; so the address names the file through a descriptor
// of its folder ("/proc/self/fd/<n>/<name>"), opened without following a link at its last step.
// It holds that descriptor, and means the file only in this process while it lives.
class SocketAddress {
 public:
  // Nothing, with errno set, when the folder cannot be opened or the file's own name is too long.
  static std::optional<SocketAddress> of(const std::string& path);

  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const noexcept { return size_; }

 private:
  SocketAddress() = default;

  UniqueFd folder_;
  sockaddr_un address_{};
  socklen_t size_ = 0;
};

// bind(2) and connect(2) of the socket `fd` to the socket file at `path`: 0, or -1 with errno set.
int bindSocket(int fd, const std::string& path);
int connectSocket(int fd, const std::string& path);

}  // namespace nivola
