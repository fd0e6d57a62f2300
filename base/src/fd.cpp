#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nivola {

void UniqueFd::reset(int fd) noexcept {
  // close(2) releases the number even when interrupted, so it is never retried.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool reserveStandardDescriptors() noexcept {
  for (int target = 0; target <= 2; ++target) {
    if (::fcntl(target, F_GETFD) != -1 || errno != EBADF) continue;
    // open(2) takes the lowest free number, which is this one while the lower ones are open.
    int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) return false;
    if (fd != target) {
      ::close(fd);
      return false;
    }
  }
  return true;
}

}  // namespace nivola
