// libFuzzer target over the installation library's bundle facts reader: hostile Info.plists
// (binary lists start with "bplist00", anything else takes the XML path; wrong types, huge
// values). Besides crashes and hangs it checks what the launch checks rely on: the executable
// name is a plain file name, every text is printable as JSON, and reading the same list from a
// bundle folder gives the same facts.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "input_control/install.h"
#include "platform/files.h"

namespace {

namespace input_control = orvane::input_control;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const input_control::BundleFacts& a, const input_control::BundleFacts& b) {
  return a.identifier == b.identifier && a.version == b.version && a.executable == b.executable &&
         a.executableEntry == b.executableEntry;
}

std::string bundleFolder() {
  static const std::string folder = [] {
    std::string base = platform::files::temporaryDirectory() + "/bundle-facts-" + std::to_string(::getpid());
    std::filesystem::create_directories(base + "/Fuzz.app/Contents");
    return base + "/Fuzz.app";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  input_control::BundleFacts facts = input_control::QKInputBundleFactsFromData(bytes);
  if (facts.executable) {
    const std::string& name = *facts.executable;
    check(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
          name.find('\0') == std::string::npos);
    check(facts.executableEntry);
  }
  nivola::json::Value texts = {{"identifier", facts.identifier}, {"version", facts.version.value_or("")}};
  check(nivola::json::tryDumpCompact(texts).has_value());

  // The same list read from a bundle folder, now and then (a file write per input is slow).
  static unsigned counter = 0;
  if (++counter % 32 == 0) {
    std::string plist = bundleFolder() + "/Contents/Info.plist";
    platform::files::writeFileAtomic(plist, bytes, {.mode = 0600});
    auto fromPath = input_control::QKInputBundleFactsAtPath(bundleFolder());
    check(fromPath.has_value() && same(*fromPath, facts));
  }
  return 0;
}
