// Audit tokens: who a process is (user, pid, start time) and which program it runs, read from
// /proc when a message from it arrives.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/code_signing.h"
#include "platform/files.h"
#include "process_facts_detail.h"

namespace platform::detail {

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  auto r = files::readBounded("/proc/" + std::to_string(pid) + "/stat", {4096, false, files::OwnerCheck::any});
  if (!r) return std::nullopt;
  auto close = r.data.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < r.data.size() && r.data[pos] == ' ') ++pos;
    std::size_t end = r.data.find(' ', pos);
    if (end == std::string::npos) end = r.data.size();
    if (field == 22) {
      try {
        return std::stoull(r.data.substr(pos, end - pos));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<uid_t> processEffectiveUser(pid_t pid) {
  auto r = files::readBounded("/proc/" + std::to_string(pid) + "/status", {65536, false, files::OwnerCheck::any});
  if (!r) return std::nullopt;
  auto at = r.data.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long real = 0, effective = 0;
  if (std::sscanf(r.data.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
  return static_cast<uid_t>(effective);
}

std::optional<ProcessImage> processImage(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
  return ProcessImage{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace platform::detail

namespace platform::code_signing {

std::optional<AuditToken> auditTokenForProcess(pid_t pid) {
  using namespace platform::detail;
  if (pid <= 0) return std::nullopt;
  auto start = processStartTime(pid);
  auto euid = processEffectiveUser(pid);
  auto image = processImage(pid);
  if (!start || !euid || !image) return std::nullopt;
  // The start time read again: the pid still names the process looked at.
  auto again = processStartTime(pid);
  if (!again || *again != *start) return std::nullopt;
  std::uint32_t words[8] = {};
  words[1] = static_cast<std::uint32_t>(*euid);
  words[2] = static_cast<std::uint32_t>(image->inode & 0xffffffffu);
  words[3] = static_cast<std::uint32_t>(image->inode >> 32);
  words[4] = static_cast<std::uint32_t>(image->device & 0xffffffffu);
  words[5] = static_cast<std::uint32_t>(pid);
  words[6] = static_cast<std::uint32_t>(image->device >> 32);
  words[7] = static_cast<std::uint32_t>(*start & 0xffffffffu);
  AuditToken token{};
  std::memcpy(token.data(), words, sizeof words);
  return token;
}

}  // namespace platform::code_signing
