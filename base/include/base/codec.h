#pragma once
// Hexadecimal and base64 (RFC 4648, padded) text of bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nivola::codec {

enum class HexCase { lower, upper };

std::string toHex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
// A new random (version 4) UUID in its usual text form, upper case as the system writes it;
// nothing when the system gives no randomness (errno tells why).
std::optional<std::string> randomUuid();
std::string toHex(std::string_view bytes, HexCase letters = HexCase::lower);
// Either case; nothing for an odd length or a character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);

std::string toBase64(std::span<const std::uint8_t> bytes);
std::string toBase64(std::string_view bytes);
// Padded standard alphabet only, the bits past the last byte zero; nothing for anything else.
std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text);

}  // namespace nivola::codec
