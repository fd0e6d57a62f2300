// Draws the status bar's icons and writes them as ICO files (one PNG entry at 1x and one at 2x)
// into the given folder: status-<name>-light.ico. Run by hand when the artwork changes; the
// results are kept in resources/status-icons.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/images.h"

namespace {

namespace graphics = platform::graphics;
using graphics::Color;
using graphics::Path;
using graphics::Point;
using graphics::Rect;

const Color kInk{0.24, 0.24, 0.27, 1};
const Color kBrandBlue{0.184, 0.788, 0.961, 1};

// Each drawing works in a y-down square of `side` points.
using Drawing = std::function<void(graphics::Canvas&, double side)>;

void brand(graphics::Canvas& c, double s) {
  c.fill(Path::oval(Rect{0, 0, s, s}), kBrandBlue);
  // A white ring with a gap: the "O" of the name, and a spark at its opening.
  Path ring;
  const double cx = s / 2, cy = s / 2, r = s * 0.28;
  const int steps = 40;
  for (int i = 0; i <= steps; ++i) {
    const double a = 0.35 + (2 * M_PI - 0.9) * i / steps;
    const Point p{cx + r * std::cos(a), cy - r * std::sin(a)};
    if (i == 0)
      ring.moveTo(p);
    else
      ring.lineTo(p);
  }
  c.stroke(ring, Color::white(1), s * 0.11);
  c.fill(Path::oval(Rect{cx + r * 0.75, cy - r * 1.05, s * 0.13, s * 0.13}), Color::white(1));
}

void chevron(graphics::Canvas& c, double s) {
  Path p;
  p.moveTo({s * 0.18, s * 0.35}).lineTo({s * 0.5, s * 0.68}).lineTo({s * 0.82, s * 0.35});
  c.stroke(p, kInk, s * 0.14);
}

void grip(graphics::Canvas& c, double s) {
  const double d = s * 0.2;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 2; ++col)
      c.fill(Path::oval(Rect{s * 0.25 + col * s * 0.3, s * 0.1 + row * s * 0.3, d, d}), Color::white(0.55));
}

void widthBox(graphics::Canvas& c, double s, bool full) {
  const Rect box{s * 0.1, s * 0.2, s * 0.8, s * 0.6};
  c.stroke(Path::roundedRect(box.insetBy(0.5, 0.5), s * 0.12, s * 0.12), kInk, s * 0.08);
  const Rect fill = full ? box.insetBy(s * 0.12, s * 0.12)
                         : Rect{box.x + s * 0.12, box.y + s * 0.12, box.width / 2 - s * 0.12, box.height - s * 0.24};
  c.fill(Path::roundedRect(fill, s * 0.05, s * 0.05), kInk);
}

void keyboard(graphics::Canvas& c, double s) {
  const Rect box{s * 0.05, s * 0.2, s * 0.9, s * 0.62};
  c.stroke(Path::roundedRect(box, s * 0.1, s * 0.1), kInk, s * 0.08);
  const double k = s * 0.1;
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 4; ++col) c.fillRect(Rect{s * 0.17 + col * s * 0.19, s * 0.3 + row * s * 0.16, k, k}, kInk);
  c.fillRect(Rect{s * 0.3, s * 0.64, s * 0.4, k}, kInk);
}

void more(graphics::Canvas& c, double s) {
  const double d = s * 0.18;
  for (int i = 0; i < 3; ++i) c.fill(Path::oval(Rect{s * 0.1 + i * s * 0.3, s * 0.41, d, d}), kInk);
}

graphics::Bitmap render(const Drawing& drawing, double side, double scale) {
  graphics::CairoCanvas canvas(side, side, scale);
  drawing(canvas, side);
  return canvas.bitmap();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_status_icons <folder>\n");
    return 2;
  }
  struct Icon {
    const char* name;
    double side;
    Drawing drawing;
  };
  const std::vector<Icon> icons = {
      {"brand", 24, brand},
      {"chevron", 10, chevron},
      {"grip", 10, grip},
      {"half", 15, [](graphics::Canvas& c, double s) { widthBox(c, s, false); }},
      {"full", 15, [](graphics::Canvas& c, double s) { widthBox(c, s, true); }},
      {"keyboard", 15, keyboard},
      {"more", 15, more},
  };
  for (const auto& icon : icons) {
    const std::string ico =
        platform::images::encodeIco({render(icon.drawing, icon.side, 1), render(icon.drawing, icon.side, 2)});
    const std::string path = std::string(argv[1]) + "/status-" + icon.name + "-light.ico";
    std::ofstream out(path, std::ios::binary);
    out.write(ico.data(), static_cast<std::streamsize>(ico.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
