#pragma once
// What the backend's sources share: Pango set up alike for measuring and for drawing text, and
// the backend's entry points (see cairoBackend in graphics_detail.h).
#include <pango/pangocairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graphics_detail.h"
#include "platform/graphics.h"

namespace platform::detail {

// Fractional metrics, no hinting: widths do not depend on the backing scale, and measuring
// agrees with drawing.
void configureContext(PangoContext* context);
// Lays the text out for the style in a box of that width and height (infinite: unlimited).
void configureLayout(PangoLayout* layout, std::string_view text, const graphics::TextStyle& style, double width,
                     double height);
PangoRectangle logicalExtents(PangoLayout* layout);
double alignmentFactor(graphics::TextAlignment alignment);

graphics::Size pangoMeasureText(std::string_view text, const graphics::TextStyle& style, double maxWidth);
int pangoLineCount(std::string_view text, const graphics::TextStyle& style, double width);
std::optional<std::string> registerFontData(std::string_view data);

}  // namespace platform::detail
