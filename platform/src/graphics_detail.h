#pragma once
// What the graphics sources share: numbers as descriptions write them, and Pango set up alike for
// measuring and for drawing text.
#include <pango/pangocairo.h>

#include <string>
#include <string_view>

#include "platform/graphics.h"

namespace platform::detail {

// Rounded to six decimals, never "-0"; "nan", "inf", "-inf" for the others.
std::string number(double value);
std::string describeRect(const graphics::Rect& r);

// Fractional metrics, no hinting: widths do not depend on the backing scale, and measuring
// agrees with drawing.
void configureContext(PangoContext* context);
// Lays the text out for the style in a box of that width and height (infinite: unlimited).
void configureLayout(PangoLayout* layout, std::string_view text, const graphics::TextStyle& style, double width,
                     double height);
PangoRectangle logicalExtents(PangoLayout* layout);
double alignmentFactor(graphics::TextAlignment alignment);

}  // namespace platform::detail
