#include "base/unix_socket.h"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace nivola {

std::optional<SocketAddress> SocketAddress::of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name.find('\0') != std::string::npos || folder.find('\0') != std::string::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  SocketAddress address;
  address.folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!address.folder_) return std::nullopt;
  address.address_.sun_family = AF_UNIX;
  const int length = std::snprintf(address.address_.sun_path, sizeof address.address_.sun_path, "/proc/self/fd/%d/%s",
                                   address.folder_.get(), name.c_str());
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof address.address_.sun_path) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  address.size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(length) + 1);
  return address;
}

int bindSocket(int fd, const std::string& path) {
  const auto address = SocketAddress::of(path);
  return address ? ::bind(fd, address->get(), address->size()) : -1;
}

int connectSocket(int fd, const std::string& path) {
  const auto address = SocketAddress::of(path);
  return address ? ::connect(fd, address->get(), address->size()) : -1;
}

}  // namespace nivola
