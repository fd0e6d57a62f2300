#pragma once
// The icns icon file: a header ("icns", the whole length) and one chunk per picture (a four-letter
// type, the chunk's length with its 8-byte head, the PNG bytes). Lengths are big-endian.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace finder_tools {

struct IconChunk {
  std::string type;  // four letters
  std::string data;
};

// A picture of a macOS icon set as the icns file holds it.
struct IconSlot {
  std::string_view fileName;  // "icon_16x16.png"
  std::string_view type;      // "icp4"
  std::uint32_t pixels;       // its side
};
// The ten pictures of a macOS icon set, in the set's order.
const std::vector<IconSlot>& iconSlots();

// The file bytes; std::length_error past the format's 4 GiB.
std::string icnsFile(const std::vector<IconChunk>& chunks);
// The chunks of an icns file, in order; nothing when the header or a chunk's length is wrong.
std::optional<std::vector<IconChunk>> icnsChunks(std::string_view data);

}  // namespace finder_tools
