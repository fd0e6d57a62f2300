#include "base/io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace nivola::io {

ssize_t readSome(int fd, void* buffer, std::size_t size) noexcept {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int waitReadable(int fd, double seconds, double spinSeconds) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    const double passed = std::chrono::duration<double>(Clock::now() - start).count();
    const bool spinning = passed < spinSeconds;
    const double left = seconds - passed;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, spinning ? 0 : static_cast<int>(std::ceil(std::max(0.0, left) * 1000.0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && spinning && left > 0) continue;
    return ready < 0 ? -1 : ready > 0 ? 1 : 0;
  }
}

ReadAllResult readAll(int fd, std::size_t cap, std::size_t sizeHint) {
  ReadAllResult result;
  const std::size_t limit = cap + 1;
  std::size_t have = 0;
  std::string& data = result.data;
  while (have < limit) {
    if (have == data.size()) {
      // Grow by the hint (a file's size) or by what we have, so large inputs take few reads.
      std::size_t grow = std::max({sizeHint + 1, have, std::size_t{4096}});
      data.resize(have + std::min(grow, limit - have));
    }
    ssize_t n = readSome(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  result.tooLarge = have > cap;
  return result;
}

}  // namespace nivola::io
