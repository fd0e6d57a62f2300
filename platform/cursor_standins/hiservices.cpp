// Stand-in for HIServices' CoreCursorCopyImages, over the simulated window server's system table.
#include "standin.h"

using namespace platform::cursors;
using platform::cursors::standin::guarded;

extern "C" int CoreCursorCopyImages(int, int number, NivolaCursorImageArray** images, NivolaCursorSize* size,
                                    NivolaCursorPoint* hotspot, std::uint32_t* frameCount, double* frameDuration) {
  return guarded([&] {
    Cursor cursor;
    const int status = copySystem(number, cursor);
    if (status == 0) standin::fillOutputs(cursor, size, hotspot, frameCount, frameDuration, images);
    return status;
  });
}
