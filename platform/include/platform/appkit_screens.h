#pragma once
// AppKit stand-in, screens: their frames and backing scales, the active displays (appkit.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/graphics.h"

namespace platform::appkit {

// One geometry for the whole platform: AppKit's rects and points are the drawing canvas's.
using graphics::Point;
using graphics::Rect;

// Screen frames in global coordinates, origin at the bottom-left of the primary screen, y up.
struct Screen {
  Rect frame;
  Rect visibleFrame;
  // Device pixels a point (2 on a Retina display).
  double backingScale = 1;
};

// Every screen, the primary (menu-bar) screen first. Empty on a machine without displays.
std::vector<Screen> screens();
// The same list without a copy, for code that reads it once per input event.
std::shared_ptr<const std::vector<Screen>> screenList();
// How often the screens have changed so far. A caller that keeps a list asks for a new one only
// when this has moved; read it before the list, so a change in between is seen next time.
std::uint64_t screenListChangeCount();

// CGGetActiveDisplayList: the number of active displays, then the bounds of at most `max` of
// them (global, origin top-left of the primary screen, y down; the primary display first).
// Nothing when the query fails.
std::optional<std::uint32_t> activeDisplayCount();
std::optional<std::vector<Rect>> activeDisplayBounds(std::uint32_t max);

}  // namespace platform::appkit
