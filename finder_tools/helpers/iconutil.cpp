// nivola-iconutil: turns a macOS icon set folder into an icns file, as the system's icon compiler
// does for the tools:  nivola-iconutil -c icns FOLDER.iconset -o FILE.icns
// Every picture of the set must be there as a PNG of its exact size. The icns file appears whole
// or not at all: an existing file is never replaced, and a failed or killed run leaves nothing.
// Messages go to standard error; the exit status is 0 on success, 1 otherwise.
#include <iostream>
#include <string>
#include <vector>

#include <platform/files.h>
#include <platform/images.h>

#include "finder_tools/icon_file.h"

namespace {

namespace files = platform::files;
constexpr std::size_t kMaxPictureBytes = 64 << 20;

int fail(const std::string& message) {
  std::cerr << "nivola-iconutil: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() != 5 || arguments[0] != "-c" || arguments[1] != "icns" || arguments[3] != "-o") {
    return fail("usage: nivola-iconutil -c icns FOLDER.iconset -o FILE.icns");
  }
  const std::string& folder = arguments[2];
  const std::string& output = arguments[4];

  std::vector<finder_tools::IconChunk> chunks;
  for (const finder_tools::IconSlot& slot : finder_tools::iconSlots()) {
    const std::string path = files::joinPath(folder, slot.fileName);
    const files::BoundedRead read = files::readBounded(path, {.cap = kMaxPictureBytes});
    if (!read) return fail(path + ": not a readable picture file");
    const auto info = platform::images::probe(read.data);
    if (!info || info->type != platform::images::kPngType) return fail(path + ": not a PNG picture");
    if (info->width != slot.pixels || info->height != slot.pixels) {
      return fail(path + ": " + std::to_string(info->width) + "x" + std::to_string(info->height) + " pixels, " +
                  std::to_string(slot.pixels) + "x" + std::to_string(slot.pixels) + " expected");
    }
    chunks.push_back({std::string(slot.type), read.data});
  }

  try {
    files::NewFile file(output);
    file.write(finder_tools::icnsFile(chunks));
    file.publish();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return 0;
}
