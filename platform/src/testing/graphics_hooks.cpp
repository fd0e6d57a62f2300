#include <limits>

#include "graphics_pango.h"
#include "platform/testing.h"

namespace platform::testing {

int unknownGlyphCount(std::string_view text, const graphics::TextStyle& style, double width) {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  detail::configureContext(context);
  PangoLayout* layout = pango_layout_new(context);
  detail::configureLayout(layout, text, style, width, std::numeric_limits<double>::infinity());
  const int unknown = pango_layout_get_unknown_glyphs_count(layout);
  g_object_unref(layout);
  g_object_unref(context);
  return unknown;
}

}  // namespace platform::testing
