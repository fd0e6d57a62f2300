#include "digests_and_pictures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <platform/crypto.h>
#include <platform/files.h>

#include "base/fd.h"

namespace nivola_tools::detail {

namespace {
namespace crypto = platform::crypto;
namespace files = platform::files;
namespace images = platform::images;
using finder_tools::ToolFailure;

constexpr std::size_t kBlockBytes = 1 << 20;
// An image file is read whole to be decoded; one longer than this cannot be a picture within
// the limits in any format the tools read.
constexpr std::size_t kMaxImageFileBytes = 512u << 20;
}  // namespace

std::string hash(const finder_tools::ToolCore&, const std::filesystem::path& url) {
  nivola::UniqueFd fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw files::FileError(errno, "open", url.string());
  crypto::Digest md5(crypto::Algorithm::md5), sha1(crypto::Algorithm::sha1), sha256(crypto::Algorithm::sha256),
      sha512(crypto::Algorithm::sha512);
  std::vector<char> block(kBlockBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw files::FileError(errno, "read", url.string());
    if (n == 0) break;
    for (crypto::Digest* digest : {&md5, &sha1, &sha256, &sha512})
      digest->update(block.data(), static_cast<std::size_t>(n));
  }
  return "MD5: " + md5.finishHex() + "\nSHA1: " + sha1.finishHex() + "\nSHA256: " + sha256.finishHex() +
         "\nSHA512: " + sha512.finishHex();
}

images::Bitmap image(const finder_tools::ToolCore&, const std::filesystem::path& url) {
  files::BoundedReadOptions options;
  options.cap = kMaxImageFileBytes;
  const files::BoundedRead read = files::readBounded(url.string(), options);
  if (!read) throw ToolFailure("无法读取图片");
  const std::optional<images::ImageInfo> info = images::probe(read.data);
  if (!info) throw ToolFailure("无法读取图片");
  if (!images::withinLimits(info->width, info->height, images::Limits{})) throw ToolFailure("图片尺寸过大或无效");
  try {
    return images::decode(read.data);
  } catch (const images::ImageError& error) {
    if (error.kind() == images::ImageError::Kind::badSize) throw ToolFailure("图片尺寸过大或无效");
    throw ToolFailure("无法解码图片");
  }
}

}  // namespace nivola_tools::detail
