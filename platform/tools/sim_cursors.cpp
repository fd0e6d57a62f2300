// platform-sim's cursors: the window server's cursors, its faults and its call log.
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/cursors.h"
#include "platform/files.h"
#include "platform/images.h"

#include "sim_commands.h"

namespace platform_sim {

namespace cursors = platform::cursors;

int runCursors(const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  const std::string verb = n >= 2 ? args[1] : "";
  if (verb == "seed" && (n == 2 || n == 3)) {
    if (n == 2 || args[2] == "default") {
      cursors::seedDefault();
      return 0;
    }
    auto object = nivola::json::parseObject(args[2]);
    if (!object) return usage();
    std::vector<std::pair<std::string, cursors::Cursor>> registered;
    std::vector<std::tuple<int, std::string, std::optional<cursors::Cursor>>> table;
    if (object->contains("registered")) {
      for (const auto& [name, value] : (*object)["registered"].items()) {
        auto cursor = cursors::cursorFromJson(value);
        if (!cursor) throw std::invalid_argument("malformed cursor " + name);
        registered.emplace_back(name, std::move(*cursor));
      }
    }
    if (object->contains("system")) {
      for (const auto& entry : (*object)["system"]) {
        std::optional<cursors::Cursor> cursor;
        if (entry.contains("cursor")) {
          cursor = cursors::cursorFromJson(entry["cursor"]);
          if (!cursor) throw std::invalid_argument("malformed system cursor");
        }
        table.emplace_back(entry.at("number").get<int>(), entry.at("name").get<std::string>(), std::move(cursor));
      }
    }
    cursors::seed(registered, table);
  } else if (verb == "dump" && n <= 5) {
    bool pixels = false;
    std::string only;
    std::string pngFolder;
    for (std::size_t i = 2; i < n; ++i) {
      if (args[i] == "--pixels")
        pixels = true;
      else if (args[i] == "--png" && i + 1 < n)
        pngFolder = args[++i];
      else if (only.empty())
        only = args[i];
      else
        return usage();
    }
    for (const auto& [name, cursor] : cursors::registeredCursors()) {
      if (!only.empty() && name != only) continue;
      nivola::json::Value line = cursors::cursorToJson(cursor, pixels);
      line["name"] = name;
      // Each image as <name>-<index>.png, for a person to look at.
      for (std::size_t i = 0; !pngFolder.empty() && i < cursor.images.size(); ++i) {
        const cursors::Image& image = cursor.images[i];
        platform::images::Bitmap bitmap{.width = image.width,
                                        .height = image.height,
                                        .pointWidth = double(image.width),
                                        .pointHeight = double(image.height),
                                        .pixels = image.rgba};
        const std::string path = platform::files::joinPath(pngFolder, name + "-" + std::to_string(i) + ".png");
        platform::files::writeFileAtomic(path, platform::images::encodePng(bitmap), {.mode = 0644});
        line["images"][i]["png"] = path;
      }
      print(line);
    }
  } else if (verb == "fault" && n >= 4) {
    cursors::Fault fault;
    fault.operation = args[2];
    std::size_t i = 4;
    if (fault.operation == "readback") {
      fault.times = intArgument(args[3]);
    } else {
      fault.status = intArgument(args[3]);
    }
    for (; i < n; ++i) {
      if (args[i] == "--times" && i + 1 < n && fault.operation != "readback")
        fault.times = intArgument(args[++i]);
      else if (args[i] == "--skip" && i + 1 < n)
        fault.skip = intArgument(args[++i]);
      else if (fault.name.empty())
        fault.name = args[i];
      else
        return usage();
    }
    cursors::addFault(fault);
  } else if (verb == "clear-faults" && n == 2) {
    cursors::clearFaults();
  } else if (verb == "log" && n == 2) {
    for (const auto& entry : cursors::callLog()) print(entry);
  } else if (verb == "clear-log" && n == 2) {
    cursors::clearCallLog();
  } else {
    return usage();
  }
  return 0;
}

}  // namespace platform_sim
