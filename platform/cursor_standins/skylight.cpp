// Stand-in for SkyLight's private cursor functions, over the simulated window server.
#include <map>
#include <string>

#include "standin.h"

using namespace platform::cursors;
using platform::cursors::standin::guarded;

namespace {
constexpr int kConnection = 0x5eed;
}

extern "C" {

int CGSMainConnectionID() { return kConnection; }

int CGSCopyRegisteredCursorImages(int, const char* name, NivolaCursorSize* size, NivolaCursorPoint* hotspot,
                                  std::uint32_t* frameCount, double* frameDuration, NivolaCursorImageArray** images) {
  if (!name) return kIllegalArgument;
  return guarded([&] {
    Cursor cursor;
    const int status = copyRegistered(name, cursor);
    if (status == 0) standin::fillOutputs(cursor, size, hotspot, frameCount, frameDuration, images);
    return status;
  });
}

int CGSRegisterCursorWithImages(int, const char* name, bool flag, bool, NivolaCursorSize size,
                                NivolaCursorPoint hotspot, std::uint32_t frameCount, double frameDuration,
                                const NivolaCursorImageArray* images, int* seed) {
  if (!name) return kIllegalArgument;
  return guarded([&] {
    Cursor cursor{size.width, size.height, hotspot.x, hotspot.y, frameCount, frameDuration, {}};
    if (!standin::readImages(images, cursor.images)) return kIllegalArgument;
    return registerCursor(name, flag, cursor, seed);
  });
}

#ifndef NIVOLA_STANDIN_WITHOUT_REMOVE
int CGSRemoveRegisteredCursor(int, const char* name, bool flag) {
  if (!name) return kIllegalArgument;
  return guarded([&] { return removeRegistered(name, flag); });
}
#endif

const char* CGSCursorNameForSystemCursor(int number) {
  // The names live as long as the library, as the window server's constant strings do.
  static std::map<int, std::string> names;
  try {
    auto name = systemCursorName(number);
    if (!name) return nullptr;
    return (names[number] = *name).c_str();
  } catch (...) {
    return nullptr;
  }
}

int CGSSetDockCursorOverride(int, bool on) {
  return guarded([&] { return setDockOverride(on); });
}

}  // extern "C"
