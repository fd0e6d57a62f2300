#pragma once
// AppKit stand-in, images and cursors (appkit.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit_screens.h"

namespace platform::appkit {

// NSImage made from encoded bytes: nothing unless the bytes are a PNG that decodes completely.
class Image {
 public:
  static std::shared_ptr<Image> fromPngData(const std::vector<std::uint8_t>& bytes);
  // imageWithSystemSymbolName:accessibilityDescription:. Simulated: every name gives an image
  // that keeps its name (empty for images made otherwise) and description.
  static std::shared_ptr<Image> systemSymbol(std::string name, std::optional<std::string> accessibilityDescription);
  const std::string& symbolName() const { return symbolName_; }
  const std::optional<std::string>& accessibilityDescription() const { return accessibilityDescription_; }
  std::uint32_t pixelsWide() const { return pixelsWide_; }
  std::uint32_t pixelsHigh() const { return pixelsHigh_; }
  // The size in points the image is drawn at (the pixel size until set).
  double width() const { return width_; }
  double height() const { return height_; }
  void setSize(double width, double height) {
    width_ = width;
    height_ = height;
  }

 private:
  Image() = default;
  std::uint32_t pixelsWide_ = 0;
  std::uint32_t pixelsHigh_ = 0;
  double width_ = 0;
  double height_ = 0;
  std::string symbolName_;
  std::optional<std::string> accessibilityDescription_;
};

// NSCursor. A cursor's identity is its object: `current() == cursor` asks whether that very
// cursor shows now. Touched on the main thread only.
class Cursor : public std::enable_shared_from_this<Cursor> {
 public:
  static std::shared_ptr<Cursor> create(std::shared_ptr<Image> image, Point hotspot);
  static std::shared_ptr<Cursor> arrow();
  static std::shared_ptr<Cursor> current();
  void set();
  const std::shared_ptr<Image>& image() const { return image_; }
  Point hotspot() const { return hotspot_; }

 private:
  Cursor() = default;
  std::shared_ptr<Image> image_;
  Point hotspot_;
};

}  // namespace platform::appkit
