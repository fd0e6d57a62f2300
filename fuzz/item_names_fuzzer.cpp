// libFuzzer target over what the tools read of item names: the repair proposal of "repair-name"
// and the desktop's ".hidden" list, read and rewritten. The first byte picks the road (even: the
// repair proposal, odd: the list). Besides crashes it checks the proposal stays UTF-8 and is
// exactly the Latin-1 reading when it differs, and that hiding or showing one name changes
// nothing else of a list.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "nivola_tools/names.h"
#include "platform/files.h"

namespace {

namespace files = platform::files;

void check(bool ok) {
  if (!ok) std::abort();
}

// The characters of valid UTF-8 text as code points.
std::vector<std::uint32_t> codePoints(std::string_view text) {
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t point = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(point);
    i += length;
  }
  return points;
}

void repairProposal(std::string_view name) {
  const std::string proposal = nivola_tools::repairSuggestion(name);
  if (!nivola::utf8::isValid(name)) {
    check(proposal == name);
    return;
  }
  check(nivola::utf8::isValid(proposal));
  if (proposal == name) return;
  std::string latin1;
  for (const std::uint32_t point : codePoints(name)) {
    check(point <= 0xFF);
    latin1.push_back(static_cast<char>(point));
  }
  check(latin1 == proposal);
  // Shown names are always UTF-8 and keep the valid parts.
  check(nivola::utf8::isValid(nivola_tools::repairedUTF8(name)));
}

std::vector<std::string> without(std::vector<std::string> names, const std::string& name) {
  std::erase(names, name);
  return names;
}

void hiddenList(std::string_view content) {
  const std::vector<std::string> names = files::hiddenNames(content);
  std::set<std::string> seen;
  for (const std::string& name : names) {
    check(!name.empty() && name.find('\n') == std::string::npos && seen.insert(name).second);
    check(content.starts_with(name + "\n") || content.ends_with("\n" + name) || content == name ||
          content.find("\n" + name + "\n") != std::string_view::npos);
  }

  // The list as a folder's file: hiding and showing one item leaves the other names in order.
  static const std::filesystem::path folder = std::filesystem::path(files::temporaryDirectory()) / "hidden-list";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".hidden", std::ios::trunc | std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  const std::string item = (folder / "item").string();
  std::ofstream(item).put('x');
  const std::vector<std::string> others = without(names, "item");
  check(files::isHidden(item) == (others.size() != names.size()));
  files::setHidden(item, true);
  check(files::isHidden(item));
  std::vector<std::string> expected = others;
  expected.push_back("item");
  const std::vector<std::string> after = files::hiddenNames(files::readFile((folder / ".hidden").string()));
  if (others.size() == names.size()) check(after == expected);
  files::setHidden(item, false);
  check(!files::isHidden(item));
  check(files::hiddenNames(files::readFile((folder / ".hidden").string())) == others);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    hiddenList(text);
  } else {
    repairProposal(text);
  }
  return 0;
}
