// ToolCore: the four digests of a file in one pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <platform/crypto.h>
#include <platform/files.h>

#include "base/fd.h"
#include "finder_core/tool_core.h"

namespace finder_tools {

namespace {
constexpr std::size_t kBlockBytes = 1 << 20;
}  // namespace

std::string ToolCore::hash(const Path& file) const {
  namespace crypto = platform::crypto;
  namespace files = platform::files;
  // Only a regular file is opened: opening a FIFO would wake its writer, a device could be endless.
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) throw files::FileError(errno, "open", file.string());
  if (!S_ISREG(status.st_mode)) throw files::FileError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, "open", file.string());
  nivola::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw files::FileError(errno, "open", file.string());
  // Swapped for something else between the check and the open: refused all the same.
  if (::fstat(fd.get(), &status) != 0) throw files::FileError(errno, "stat", file.string());
  if (!S_ISREG(status.st_mode)) throw files::FileError(EINVAL, "open", file.string());

  std::array<crypto::Digest, 4> digests = {crypto::Digest(crypto::Algorithm::md5),
                                           crypto::Digest(crypto::Algorithm::sha1),
                                           crypto::Digest(crypto::Algorithm::sha256),
                                           crypto::Digest(crypto::Algorithm::sha512)};
  const std::unique_ptr<char[]> block(new char[kBlockBytes]);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.get(), kBlockBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw files::FileError(errno, "read", file.string());
    if (n == 0) break;
    for (crypto::Digest& digest : digests) digest.update(block.get(), static_cast<std::size_t>(n));
  }
  return "MD5: " + digests[0].finishHex() + "\nSHA1: " + digests[1].finishHex() + "\nSHA256: " +
         digests[2].finishHex() + "\nSHA512: " + digests[3].finishHex();
}

}  // namespace finder_tools
