#pragma once
// What the pointer host's tests share: PNG files written independently of the code under test
// (zlib, straight alpha), skin frames and entries, and binding the stand-in cursor libraries.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "platform/cursors.h"
#include "platform/state.h"
#include "test_support.h"

namespace nivola::pointer_host::testing {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// An 8-bit RGBA PNG (straight alpha) of the pixels the function gives.
inline std::string pngFile(std::uint32_t width, std::uint32_t height, const std::function<Rgba(int, int)>& pixel) {
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba p = pixel(int(x), int(y));
      raw += {char(p.r), char(p.g), char(p.b), char(p.a)};
    }
  }
  auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be(std::uint32_t(data.size())) + body +
           be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  uLongf size = compressBound(uLong(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           uLong(raw.size()));
  packed.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be(width) + be(height) + std::string{8, 6, 0, 0, 0}) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

inline std::string solidPng(std::uint32_t width, std::uint32_t height, Rgba colour) {
  return pngFile(width, height, [&](int, int) { return colour; });
}

inline nlohmann::json frame(const std::string& png, double duration, double hotspotX = 0, double hotspotY = 0) {
  return {
      {"png", nivola::codec::toBase64(png)}, {"duration", duration}, {"hotspotX", hotspotX}, {"hotspotY", hotspotY}};
}

// The stand-in libraries as the framework paths of a new system root (the SkyLight of the
// partial build when asked), for code of this process that binds them.
inline void bindStandIns(bool partialSkyLight = false) {
  namespace fs = std::filesystem;
  const fs::path root = nivola::testing::makeTemporaryFolder();
  const fs::path dist = nivola::testing::distDirectory();
  const fs::path skylight = partialSkyLight ? fs::path(CURSOR_STANDINS_PARTIAL_ROOT) : dist;
  for (const auto& [fixed, from] :
       {std::pair{platform::cursors::kSkyLightPath, skylight}, {platform::cursors::kHIServicesPath, dist}}) {
    const fs::path link = root / std::string(fixed).substr(1);
    fs::create_directories(link.parent_path());
    fs::create_symlink(from / std::string(fixed).substr(1), link);
  }
  platform::state::setValue("system", "root", root.string());
}

}  // namespace nivola::pointer_host::testing
