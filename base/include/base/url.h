#pragma once
// Percent-encoding (RFC 3986) with named sets of bytes kept as they are.
#include <optional>
#include <string>
#include <string_view>

namespace nivola::url {

enum class Keep {
  // ALPHA, DIGIT, "-", ".", "_", "~": a query value, which no "&", "=", "+" or "#" may end.
  unreserved,
  // The unreserved bytes and "/": a file path with every sub-delimiter escaped.
  unreservedAndSlash,
  // Everything a URL path may hold as it is: the unreserved bytes, "/", ":", "@" and the
  // sub-delimiters "!$&'()*+,;=".
  path,
};

// Every byte outside `keep` as "%XX", upper-case hex.
std::string percentEncode(std::string_view text, Keep keep);
// "%XX" (either case) turned back into its byte; nothing for a "%" without two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace nivola::url
