#include "standin.h"

#include <cstring>

namespace platform::cursors::standin {
namespace {

void releaseArray(NivolaCursorImageArray* array) {
  if (!array) return;
  for (std::size_t i = 0; i < array->count; ++i) delete[] array->images[i].rgba;
  delete[] array->images;
  delete array;
}

}  // namespace

NivolaCursorImageArray* copyImages(const Cursor& cursor) {
  auto* array =
      new NivolaCursorImageArray{cursor.images.size(), new NivolaCursorImage[cursor.images.size()], releaseArray};
  for (std::size_t i = 0; i < cursor.images.size(); ++i) {
    const Image& image = cursor.images[i];
    array->images[i] = {image.width, image.height, new std::uint8_t[image.rgba.size()]};
    std::memcpy(array->images[i].rgba, image.rgba.data(), image.rgba.size());
  }
  return array;
}

bool readImages(const NivolaCursorImageArray* array, std::vector<Image>& out) {
  if (!array || (array->count > 0 && !array->images)) return false;
  for (std::size_t i = 0; i < array->count; ++i) {
    const NivolaCursorImage& image = array->images[i];
    if (!image.rgba && image.width && image.height) return false;
    const std::size_t bytes = std::size_t{image.width} * image.height * 4;
    out.push_back({image.width, image.height, std::vector<std::uint8_t>(image.rgba, image.rgba + bytes)});
  }
  return true;
}

void fillOutputs(const Cursor& cursor, NivolaCursorSize* size, NivolaCursorPoint* hotspot, std::uint32_t* frameCount,
                 double* frameDuration, NivolaCursorImageArray** images) {
  if (size) *size = {cursor.width, cursor.height};
  if (hotspot) *hotspot = {cursor.hotspotX, cursor.hotspotY};
  if (frameCount) *frameCount = cursor.frameCount;
  if (frameDuration) *frameDuration = cursor.frameDuration;
  if (images) *images = copyImages(cursor);
}

}  // namespace platform::cursors::standin
