#pragma once
// Reads and writes on descriptors that survive signals (EINTR) and short transfers, and waiting
// for input.
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace nivola::io {

// One read(2), repeated while it is interrupted. -1 with errno on failure.
ssize_t readSome(int fd, void* buffer, std::size_t size) noexcept;

// Writes all of data, going on after interruptions and short writes. False with errno set on
// failure (EAGAIN included: a non-blocking descriptor that is full fails).
bool writeAll(int fd, std::string_view data) noexcept;

// Waits at most `seconds` until fd is readable (or hung up): 1 when it is, 0 on the timeout, -1
// with errno on failure; a wait of 0 or less looks once. For the first `spinSeconds` it polls
// instead of sleeping, so a caller timing a round trip does not time its own wake-up.
int waitReadable(int fd, double seconds, double spinSeconds = 0) noexcept;

struct ReadAllResult {
  std::string data;
  int error = 0;          // errno of a failed read, 0 when the end of file was reached
  bool tooLarge = false;  // more than cap bytes were there; data holds cap + 1 of them
};

// Reads to the end of file, but never more than cap + 1 bytes, so a caller can tell a
// file of exactly cap bytes from a larger one. sizeHint sizes the first buffer.
ReadAllResult readAll(int fd, std::size_t cap = std::numeric_limits<std::size_t>::max() - 1, std::size_t sizeHint = 0);

}  // namespace nivola::io
