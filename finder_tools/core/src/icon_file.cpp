// The icns icon file layout.
#include "finder_tools/icon_file.h"

#include <stdexcept>

namespace finder_tools {

namespace {

void putLength(std::string& out, std::uint64_t length) {
  if (length > 0xFFFFFFFFu) throw std::length_error("icns file too large");
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

std::uint32_t lengthAt(std::string_view data, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

}  // namespace

const std::vector<IconSlot>& iconSlots() {
  static const std::vector<IconSlot> slots = {
      {"icon_16x16.png", "icp4", 16},        {"icon_16x16@2x.png", "ic11", 32},    {"icon_32x32.png", "icp5", 32},
      {"icon_32x32@2x.png", "ic12", 64},     {"icon_128x128.png", "ic07", 128},    {"icon_128x128@2x.png", "ic13", 256},
      {"icon_256x256.png", "ic08", 256},     {"icon_256x256@2x.png", "ic14", 512}, {"icon_512x512.png", "ic09", 512},
      {"icon_512x512@2x.png", "ic10", 1024},
  };
  return slots;
}

std::string icnsFile(const std::vector<IconChunk>& chunks) {
  std::uint64_t total = 8;
  for (const IconChunk& chunk : chunks) {
    if (chunk.type.size() != 4) throw std::invalid_argument("icns chunk type must have four letters");
    total += 8 + chunk.data.size();
  }
  std::string out = "icns";
  putLength(out, total);
  for (const IconChunk& chunk : chunks) {
    out += chunk.type;
    putLength(out, 8 + chunk.data.size());
    out += chunk.data;
  }
  return out;
}

std::optional<std::vector<IconChunk>> icnsChunks(std::string_view data) {
  if (data.size() < 8 || data.substr(0, 4) != "icns" || lengthAt(data, 4) != data.size()) return std::nullopt;
  std::vector<IconChunk> chunks;
  std::size_t at = 8;
  while (at < data.size()) {
    if (data.size() - at < 8) return std::nullopt;
    const std::uint32_t length = lengthAt(data, at + 4);
    if (length < 8 || length > data.size() - at) return std::nullopt;
    chunks.push_back({std::string(data.substr(at, 4)), std::string(data.substr(at + 8, length - 8))});
    at += length;
  }
  return chunks;
}

}  // namespace finder_tools
