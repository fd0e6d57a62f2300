// Text and fonts in the backend: Pango layouts for measuring and drawing, faces registered from
// font data.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "graphics_pango.h"
#include "platform/graphics.h"

namespace platform::graphics {
namespace {

// Text as Pango takes it: invalid UTF-8 is replaced, never passed on (Pango would complain).
std::string validUtf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace
}  // namespace platform::graphics

namespace platform::detail {

using namespace graphics;

void configureContext(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context, FALSE);
}

void configureLayout(PangoLayout* layout, std::string_view text, const TextStyle& style, double width, double height) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, style.font.family.c_str());
  pango_font_description_set_absolute_size(description, std::max(0.0, style.font.size) * PANGO_SCALE);
  pango_font_description_set_weight(description, static_cast<PangoWeight>(style.font.weight));
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);

  const std::string valid = validUtf8(text);
  pango_layout_set_text(layout, valid.c_str(), static_cast<int>(valid.size()));

  PangoAttrList* attributes = pango_attr_list_new();
  if (style.lineHeight > 0) {
    pango_attr_list_insert(attributes,
                           pango_attr_line_height_new_absolute(static_cast<int>(style.lineHeight * PANGO_SCALE)));
  }
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);

  const bool bounded = std::isfinite(width) && width >= 0;
  pango_layout_set_width(layout, -1);
  pango_layout_set_height(layout, -1);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  switch (style.lineBreak) {
    case LineBreak::wordWrap:
      if (bounded) pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      if (bounded && style.truncateLastLine && std::isfinite(height) && height >= 0) {
        pango_layout_set_height(layout, static_cast<int>(height * PANGO_SCALE));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      }
      break;
    case LineBreak::truncateTail:
      if (bounded) {
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);  // height -1: one line a paragraph
      }
      break;
    case LineBreak::clip: break;  // no width: lines never wrap; aligned and cut by the caller
  }
  PangoAlignment alignment = PANGO_ALIGN_LEFT;
  if (style.alignment == TextAlignment::center) alignment = PANGO_ALIGN_CENTER;
  if (style.alignment == TextAlignment::right) alignment = PANGO_ALIGN_RIGHT;
  pango_layout_set_alignment(layout, alignment);
}

PangoRectangle logicalExtents(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return logical;
}

double alignmentFactor(TextAlignment alignment) {
  switch (alignment) {
    case TextAlignment::left: return 0;
    case TextAlignment::center: return 0.5;
    case TextAlignment::right: return 1;
  }
  return 0;
}

}  // namespace platform::detail

namespace platform::graphics {
namespace {

using detail::configureContext;
using detail::configureLayout;
using detail::logicalExtents;

// A layout for measuring, on a context of this thread (Pango's font maps are per thread).
PangoLayout* measuringLayout() {
  thread_local struct Holder {
    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    ~Holder() {
      if (layout) g_object_unref(layout);
      if (context) g_object_unref(context);
    }
  } holder;
  if (!holder.layout) {
    holder.context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    configureContext(holder.context);
    holder.layout = pango_layout_new(holder.context);
  }
  return holder.layout;
}

// FreeType for reading the family name; fontconfig (through a memfd, so no file is left behind)
// for letting Pango find the face. The face is registered under a family of its own (its name and
// a number): under its real name an installed face of that family (another weight, or one put in
// the user's font folder) would be picked instead of these bytes. Cached by content: the same
// bytes give the same family without registering twice.
std::optional<std::string> registerFontData(std::string_view data) {
  static std::mutex mutex;
  static std::map<std::string, std::string> registered;  // bytes -> family
  static FT_Library library = nullptr;
  std::lock_guard lock(mutex);
  if (auto it = registered.find(std::string(data)); it != registered.end()) return it->second;
  if (!library && FT_Init_FreeType(&library) != 0) return std::nullopt;
  FT_Face face = nullptr;
  if (data.empty() || FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data.data()),
                                         static_cast<FT_Long>(data.size()), 0, &face) != 0) {
    return std::nullopt;
  }
  const std::string family = face->family_name ? face->family_name : "";
  const bool scalable = FT_IS_SCALABLE(face);
  FT_Done_Face(face);
  if (family.empty() || !scalable) return std::nullopt;

  const int fd = memfd_create("nivola-font", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  // The descriptor stays open for the life of the process: fontconfig and FreeType read the face
  // through this path whenever Pango needs it.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FcConfig* config = FcConfigGetCurrent();
  if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string own = family + " #" + std::to_string(registered.size() + 1);
  bool renamed = false;
  if (FcFontSet* set = FcConfigGetFonts(config, FcSetApplication)) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
          path != reinterpret_cast<const char*>(file))
        continue;
      FcPatternDel(set->fonts[i], FC_FAMILY);
      FcPatternDel(set->fonts[i], FC_FAMILYLANG);
      renamed = FcPatternAddString(set->fonts[i], FC_FAMILY, reinterpret_cast<const FcChar8*>(own.c_str())) || renamed;
    }
  }
  // Not findable under a name of its own: never hand out the shared name instead.
  if (!renamed) return std::nullopt;
  pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
  registered.emplace(std::string(data), own);
  return own;
}

}  // namespace

}  // namespace platform::graphics

namespace platform::detail {

Size pangoMeasureText(std::string_view text, const TextStyle& style, double maxWidth) {
  PangoLayout* layout = graphics::measuringLayout();
  configureLayout(layout, text, style, maxWidth, std::numeric_limits<double>::infinity());
  const PangoRectangle logical = logicalExtents(layout);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

int pangoLineCount(std::string_view text, const TextStyle& style, double width) {
  PangoLayout* layout = graphics::measuringLayout();
  configureLayout(layout, text, style, width, std::numeric_limits<double>::infinity());
  return std::max(1, pango_layout_get_line_count(layout));
}

std::optional<std::string> registerFontData(std::string_view data) { return graphics::registerFontData(data); }

}  // namespace platform::detail
