// libFuzzer target over the two roads a tool request comes in by from outside: the request
// decoder (the --stdin text and the JSON inside a URL) and the URL intake. The first byte picks
// the road (even: the JSON text, odd: a URL). Besides crashes it checks what the dispatcher relies
// on: a decoded request survives its own encoding unchanged, a URL's request is always external,
// and a failure result is always JSON whatever its message.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "finder_tools/records.h"
#include "nivola_tools/shell.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const finder_tools::FinderRequest& a, const finder_tools::FinderRequest& b) {
  return a.action == b.action && a.paths == b.paths && a.target == b.target && a.value == b.value &&
         a.external == b.external;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool url = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (url) {
    const auto request = nivola_tools::requestFromURL(text);
    if (request) {
      check(request->external == true);
      // The host is exactly "action"; a path may follow it before the query.
      constexpr std::string_view kStart = "nivola-finder://action";
      check(text.substr(0, kStart.size()) == kStart && text.size() > kStart.size() &&
            (text[kStart.size()] == '?' || text[kStart.size()] == '/'));
    }
  } else {
    try {
      const auto request = finder_tools::FinderRequest::decode(text);
      try {
        check(same(finder_tools::FinderRequest::decode(request.encode()), request));
      } catch (const finder_tools::EncodingError&) {
        std::abort();  // decoded text is valid UTF-8, so it must encode
      }
    } catch (const finder_tools::DecodingError&) {
    }
  }
  const auto result = nivola::json::parseObject(nivola_tools::failureResult(text));
  check(result && (*result)["ok"] == false && (*result)["message"].is_string());
  return 0;
}
