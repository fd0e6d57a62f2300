// Images (PNG data, system symbols) and cursors.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit_detail.h"
#include "platform/appkit.h"
#include "platform/images.h"

namespace platform::detail {

Cursors& appkitCursors() {
  static Cursors* c = new Cursors;
  return *c;
}

}  // namespace platform::detail

namespace platform::appkit {

std::shared_ptr<Image> Image::fromPngData(const std::vector<std::uint8_t>& bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto info = images::probe(data);
  if (!info || info->type != images::kPngType) return nullptr;
  // Decoding the whole image, within the codecs' limits, is what proves the data complete; the
  // pixels are not kept.
  try {
    images::decode(data);
  } catch (const images::ImageError&) {
    return nullptr;
  }
  std::shared_ptr<Image> image(new Image());
  image->pixelsWide_ = info->width;
  image->pixelsHigh_ = info->height;
  image->width_ = info->width;
  image->height_ = info->height;
  return image;
}

std::shared_ptr<Image> Image::systemSymbol(std::string name, std::optional<std::string> accessibilityDescription) {
  std::shared_ptr<Image> image(new Image());
  image->symbolName_ = std::move(name);
  image->accessibilityDescription_ = std::move(accessibilityDescription);
  // Symbols are drawn at the menu's text size.
  image->width_ = image->height_ = 16;
  return image;
}

std::shared_ptr<Cursor> Cursor::create(std::shared_ptr<Image> image, Point hotspot) {
  if (!image) return nullptr;
  std::shared_ptr<Cursor> cursor(new Cursor());
  cursor->image_ = std::move(image);
  cursor->hotspot_ = hotspot;
  return cursor;
}

std::shared_ptr<Cursor> Cursor::arrow() {
  auto& c = detail::appkitCursors();
  if (!c.arrow) c.arrow = std::shared_ptr<Cursor>(new Cursor());
  return c.arrow;
}

std::shared_ptr<Cursor> Cursor::current() {
  auto& c = detail::appkitCursors();
  if (!c.current) c.current = arrow();
  return c.current;
}

void Cursor::set() {
  auto& c = detail::appkitCursors();
  c.current = shared_from_this();
  ++c.sets;
}

}  // namespace platform::appkit
