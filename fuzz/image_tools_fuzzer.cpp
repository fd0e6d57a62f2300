// libFuzzer target over the Finder tools' picture path: hostile bytes as an image file through
// ToolCore::image (the header checked against the limits before decoding), then square() at a
// side taken from the input and opaque(); and the same bytes read as an icns icon file. Besides
// crashes, hangs and memory blow-ups it checks what callers rely on: a decoded picture lies within
// the limits, a square has its side and premultiplied pixels, an opaque picture has no
// transparency, and an icns file that reads back is written again byte for byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "finder_tools/icon_file.h"
#include "finder_tools/tool_core.h"

namespace {

void checkPremultiplied(const platform::images::Bitmap& bitmap) {
  if (bitmap.pixels.size() != bitmap.rowBytes() * bitmap.height) std::abort();
  for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) {
    const std::uint8_t alpha = bitmap.pixels[i + 3];
    if (bitmap.pixels[i] > alpha || bitmap.pixels[i + 1] > alpha || bitmap.pixels[i + 2] > alpha) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto chunks = finder_tools::icnsChunks(bytes)) {
    if (finder_tools::icnsFile(*chunks) != bytes) std::abort();
  }

  static const finder_tools::ToolCore core("/nonexistent/preferences.json");
  const int fd = ::memfd_create("picture", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  platform::images::Bitmap picture;
  bool decoded = false;
  try {
    picture = core.image("/proc/self/fd/" + std::to_string(fd));
    decoded = true;
  } catch (const finder_tools::ToolFailure&) {
  }
  ::close(fd);
  if (!decoded) return 0;
  if (picture.width < 1 || picture.height < 1 || picture.width > 20000 || picture.height > 20000 ||
      std::uint64_t{picture.width} * picture.height > 100'000'000) {
    std::abort();
  }
  checkPremultiplied(picture);
  const std::uint32_t side = 1 + (size ? data[size - 1] % 64 : 0);
  const platform::images::Bitmap square = core.square(picture, side);
  if (square.width != side || square.height != side) std::abort();
  checkPremultiplied(square);
  const platform::images::Bitmap opaque = core.opaque(square);
  for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) {
    if (opaque.pixels[i] != 255) std::abort();
  }
  return 0;
}
