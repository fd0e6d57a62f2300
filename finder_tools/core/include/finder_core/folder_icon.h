#pragma once
// The coloured folder icon: a small vector picture, drawn at whatever resolution it is shown at.

#include <string_view>
#include <vector>

namespace finder_tools {

struct RGBColour {
  double red = 0;
  double green = 0;
  double blue = 0;
  bool operator==(const RGBColour&) const = default;
};

// One filled rounded rectangle, in points, origin bottom-left, y up.
struct RoundedRectFill {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
  RGBColour colour;
};

struct FolderIconPicture {
  double width = 128;
  double height = 128;
  // Drawn in order on a transparent background.
  std::vector<RoundedRectFill> fills;
};

// The system colour of a folder icon colour name ("red" ... "gray"); nullptr for other names.
const RGBColour* systemColour(std::string_view name);

}  // namespace finder_tools
