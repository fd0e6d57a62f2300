#pragma once
// Unix socket addresses, shared by the notification centre and the IMK server.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace platform::detail {

// False when the path does not fit (socket paths are limited to 107 bytes).
inline bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace platform::detail
