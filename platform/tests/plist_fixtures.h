#pragma once
// Hand-built property lists for the tests: binary lists object by object (so a test can write
// what no sound writer would) and the hostile lists the reader must refuse.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plist_fixtures {

inline std::string bigEndian(std::uint64_t value, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A marker with a count: in the low nibble, or 0xF and an integer object after it.
inline std::string marker(unsigned type, std::uint64_t count) {
  if (count < 15) return std::string(1, static_cast<char>((type << 4) | count));
  return std::string(1, static_cast<char>((type << 4) | 0xF)) + "\x13" + bigEndian(count, 8);
}

inline std::string ascii(const std::string& text) { return marker(0x5, text.size()) + text; }

inline std::string utf16(const std::vector<unsigned>& units) {
  std::string out = marker(0x6, units.size());
  for (unsigned u : units) out += bigEndian(u, 2);
  return out;
}

inline std::string integer(std::uint64_t value) { return "\x13" + bigEndian(value, 8); }

inline std::string array(const std::vector<std::uint64_t>& refs, int refSize = 1) {
  std::string out = marker(0xA, refs.size());
  for (auto r : refs) out += bigEndian(r, refSize);
  return out;
}

inline std::string dict(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values,
                        int refSize = 1) {
  std::string out = marker(0xD, keys.size());
  for (auto r : keys) out += bigEndian(r, refSize);
  for (auto r : values) out += bigEndian(r, refSize);
  return out;
}

// "bplist00", the objects, 4-byte offsets and the trailer; object `top` is the root.
inline std::string binary(const std::vector<std::string>& objects, int refSize = 1, std::uint64_t top = 0) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  std::uint64_t table = out.size();
  for (auto offset : offsets) out += bigEndian(offset, 4);
  out += std::string(6, '\0');
  out += static_cast<char>(4);
  out += static_cast<char>(refSize);
  out += bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
  return out;
}

// Each level an array of ten references to the next: 10^20 strings from a few hundred bytes.
inline std::string billionLaughs() {
  std::vector<std::string> objects;
  for (std::uint64_t level = 0; level < 20; ++level)
    objects.push_back(array(std::vector<std::uint64_t>(10, level + 1)));
  objects.push_back(ascii("lol"));
  return binary(objects);
}

inline std::string xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// Lists that must give nothing, with a name for the failure message and the corpus file.
inline std::vector<std::pair<std::string, std::string>> hostile() {
  using namespace std::string_literals;
  std::string deepXml;
  for (int i = 0; i < 250000; ++i) deepXml += "<array>";
  for (int i = 0; i < 250000; ++i) deepXml += "</array>";
  // libplist moves the rest of the text for each reference it replaces: 250000 of them before
  // 3 MiB of text take minutes.
  std::string manyEscapes;
  for (int i = 0; i < 250000; ++i) manyEscapes += "&amp;";
  std::vector<std::string> deepBinary;
  for (std::uint64_t i = 0; i < 600; ++i) deepBinary.push_back(array({i + 1}, 2));
  deepBinary.push_back(ascii("x"));
  // A tower of 300 arrays reached at once from the root and again below a second tower of 300:
  // each is shallow enough alone, not one on top of the other.
  std::vector<std::string> stacked = {array({1, 301}, 2)};
  for (std::uint64_t i = 1; i < 300; ++i) stacked.push_back(array({i + 1}, 2));
  stacked.push_back(array({}, 2));
  for (std::uint64_t i = 301; i < 600; ++i) stacked.push_back(array({i + 1}, 2));
  stacked.push_back(array({1}, 2));
  // The same fan-out through dictionaries whose ten keys are shared by every level.
  std::vector<std::string> dictLaughs;
  for (int k = 0; k < 10; ++k) dictLaughs.push_back(ascii("k" + std::to_string(k)));
  for (std::uint64_t level = 0; level < 20; ++level)
    dictLaughs.push_back(dict({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<std::uint64_t>(10, 11 + level)));
  dictLaughs.push_back(ascii("lol"));
  return {
      {"xml_nul_in_string", xml("<dict><key>k</key><string>a\0b</string></dict>"s)},
      {"xml_nul_in_key", xml("<dict><key>a\0b</key><string>v</string></dict>"s)},
      {"xml_nul_reference", xml("<dict><key>k</key><string>a&#0;b</string></dict>")},
      {"xml_nul_hex_reference", xml("<dict><key>a&#x00;b</key><string>v</string></dict>")},
      {"xml_surrogate_reference", xml("<array><string>&#xD800;</string></array>")},
      {"xml_bad_utf8", xml("<array><string>\xff\xfe</string></array>")},
      {"xml_bad_utf8_key", xml("<dict><key>\xc0\xaf</key><true/></dict>")},
      {"xml_deep", xml(deepXml)},
      {"xml_escapes_in_long_text", xml("<string>" + manyEscapes + std::string(3 << 20, 'x') + "</string>")},
      {"binary_laughs", billionLaughs()},
      {"binary_laughs_in_dict", binary(dictLaughs, 1, 10)},
      {"binary_stacked_towers", binary(stacked, 2)},
      {"binary_shared_text",
       binary({array(std::vector<std::uint64_t>(1000, 1), 2), ascii(std::string(17000, 'x'))}, 2)},
      {"binary_too_many_values", binary({array(std::vector<std::uint64_t>(1100000, 1)), "\x09"s})},
      {"binary_cycle", binary({array({1}), array({0})})},
      {"binary_self_cycle", binary({dict({1}, {0}), ascii("k")})},
      {"binary_deep", binary(deepBinary, 2)},
      {"binary_nul_in_string", binary({array({1}), ascii("a\0b"s)})},
      {"binary_nul_in_key", binary({dict({1}, {2}), utf16({'a', 0, 'b'}), ascii("v")})},
      {"binary_lone_surrogate", binary({array({1}), utf16({0xD800, 'a'})})},
      {"binary_bad_utf8", binary({array({1}), ascii("\xff\xfe")})},
      {"binary_key_not_string", binary({dict({1}, {1}), integer(5)})},
      {"binary_ref_out_of_range", binary({array({7})})},
      {"binary_huge_count", binary({marker(0xA, 1ull << 62) + "\x01"})},
      {"binary_truncated", billionLaughs().substr(0, 60)},
      {"binary_date_nan", binary({array({1}), "\x33\x7f\xf8"s + std::string(6, '\0')})},
      {"binary_integer_past_64_bits", binary({array({1}), "\x14\x01"s + std::string(14, '\0') + "\x05"})},
      {"binary_date_infinite", binary({array({1}), "\x33\xff\xf0"s + std::string(6, '\0')})},
  };
}

}  // namespace plist_fixtures
