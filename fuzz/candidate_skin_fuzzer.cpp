// libFuzzer target over the candidate window's skin readers: the artwork decoder and the package
// manifest reader. The first byte picks the reader (even: artwork, odd: manifest). For the
// artwork the next four bytes are the slices and the byte's bit 1 the decorated header; the rest
// is the PNG. A manifest that reads is then applied to a fixed valid frame. Besides crashes it
// checks what the window relies on: an accepted frame has the header's size and a dark variant
// scaled to 28 %.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "candidate_window/candidate_skin.h"
#include "platform/images.h"

namespace {

using nlohmann::json;
namespace images = platform::images;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t headerSide(std::string_view png, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
  return v;
}

void checkSkin(const orvane::QKSkin& skin, std::string_view png) {
  check(skin.image.width == headerSide(png, 16) && skin.image.height == headerSide(png, 20));
  check(skin.image.width >= 32 && skin.image.width <= 2048 && skin.image.height >= 32 && skin.image.height <= 2048);
  check(skin.darkImage.pixels.size() == skin.image.pixels.size());
  for (std::size_t i = 0; i < skin.image.pixels.size(); ++i) {
    const int light = skin.image.pixels[i];
    const int dark = skin.darkImage.pixels[i];
    check(i % 4 == 3 ? dark == light : dark == light * 28 / 100);
  }
}

// A valid 64 × 64 frame, made once.
const std::string& fixedFrame() {
  static const std::string png = [] {
    auto bitmap = images::Bitmap::blank(64, 64);
    for (std::size_t i = 0; i < bitmap.pixels.size(); ++i) bitmap.pixels[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4) bitmap.pixels[i] = 255;
    return images::encodePng(bitmap);
  }();
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if ((data[0] & 1) == 0) {
    if (size < 5) return 0;
    const json slices = json::array({data[1], data[2], data[3], data[4]});
    const std::string_view png = input.substr(5);
    if (const auto skin = orvane::QKDecodeCandidateFrame(png, slices, (data[0] & 2) != 0)) checkSkin(*skin, png);
    return 0;
  }
  const auto manifest = orvane::QKReadSkinManifest(input.substr(1));
  if (!manifest) return 0;
  check(input.size() - 1 <= orvane::kSkinManifestCap);
  if (const auto skin = orvane::QKDecodeCandidateFrame(fixedFrame(), manifest->slices, manifest->decoratedHeader)) {
    checkSkin(*skin, fixedFrame());
    check(skin->slice == manifest->slices);
  }
  return 0;
}
