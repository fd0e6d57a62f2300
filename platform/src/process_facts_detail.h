#pragma once
// What /proc says about a running process, for the audit tokens and the guests of code signing.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform::detail {

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
std::optional<std::uint64_t> processStartTime(pid_t pid);
std::optional<uid_t> processEffectiveUser(pid_t pid);

// The program file a process runs now (its executable's device and inode): an exec changes it,
// while pid and start time stay.
struct ProcessImage {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ProcessImage&) const = default;
};
std::optional<ProcessImage> processImage(pid_t pid);

}  // namespace platform::detail
