// The artwork look's files: read relative to the open artwork folder, pinned by size and digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/fd.h"
#include "base/io.h"
#include "key_bubble/key_bubble.h"
#include "key_bubble_digests.h"
#include "platform/crypto.h"

namespace orvane {

const std::string_view kKeyBubbleBackgroundDigest = artwork_pins::kBackgroundSha256;
const std::string_view kKeyBubbleFontDigest = artwork_pins::kFontSha256;

namespace {

// A private item of the effective user: owned by it, no group or other bits.
bool privateToUs(const struct stat& info) { return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0; }

// The font the artwork is loaded at; other sizes are copies of it.
constexpr double kArtworkFontSize = 24;

}  // namespace

std::optional<std::string> QKReadPinnedKeyBubbleAsset(int folderFd, std::string_view name, std::size_t exactSize,
                                                      std::string_view expectedDigest) {
  if (folderFd < 0 || name.empty()) return std::nullopt;
  const std::string fileName(name);
  nivola::UniqueFd fd(::openat(folderFd, fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !privateToUs(info)) return std::nullopt;
  // The size decides before any byte is read or hashed.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != exactSize) return std::nullopt;
  // One byte more than expected is asked for, so a file that grew since fstat is refused too.
  std::string bytes(exactSize + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = nivola::io::readSome(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != exactSize) return std::nullopt;
  bytes.resize(exactSize);
  if (platform::crypto::digestHex(platform::crypto::Algorithm::sha256, bytes) != expectedDigest) return std::nullopt;
  return bytes;
}

std::shared_ptr<const QKNubiKeyBubbleArtwork> QKNubiKeyBubbleArtwork::initWithDirectory(
    const std::string& path, std::string_view backgroundDigest, std::string_view fontDigest) {
  if (path.empty()) return nullptr;
  std::optional<std::string> background;
  std::optional<std::string> font;
  {
    nivola::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return nullptr;
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) || !privateToUs(info)) return nullptr;
    background =
        QKReadPinnedKeyBubbleAsset(folder.get(), kKeyBubbleBackgroundName, kKeyBubbleBackgroundBytes, backgroundDigest);
    font = QKReadPinnedKeyBubbleAsset(folder.get(), kKeyBubbleFontName, kKeyBubbleFontBytes, fontDigest);
  }
  if (!background || !font) return nullptr;
  platform::images::Bitmap image;
  try {
    image = platform::images::decode(*background);
  } catch (const platform::images::ImageError&) {
    return nullptr;
  }
  if (image.width != kKeyBubbleBackgroundWidth || image.height != kKeyBubbleBackgroundHeight) return nullptr;
  auto made = platform::graphics::Font::fromData(*font, kArtworkFontSize);
  if (!made) return nullptr;
  return std::shared_ptr<const QKNubiKeyBubbleArtwork>(new QKNubiKeyBubbleArtwork(std::move(image), std::move(*made)));
}

std::optional<platform::graphics::Font> QKNubiKeyBubbleArtwork::fontOfSize(double size) const {
  if (!std::isfinite(size) || size <= 0) return std::nullopt;
  return font_.withSize(size);
}

}  // namespace orvane
