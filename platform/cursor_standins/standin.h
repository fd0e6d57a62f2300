#pragma once
// What both stand-in libraries share: turning the window server's cursors into the image arrays
// a caller receives and owns.
#include "platform/cursors.h"

namespace platform::cursors::standin {

// A new array holding copies of the cursor's images; the caller frees it through `release`.
NivolaCursorImageArray* copyImages(const Cursor& cursor);
// The caller's array as the server's images; false when it is null or holds a null image.
bool readImages(const NivolaCursorImageArray* array, std::vector<Image>& out);
// Fills the outputs of a copy call from the cursor (null outputs are skipped).
void fillOutputs(const Cursor& cursor, NivolaCursorSize* size, NivolaCursorPoint* hotspot, std::uint32_t* frameCount,
                 double* frameDuration, NivolaCursorImageArray** images);
// Runs a server call; a failure of the state folder itself answers as the server's failure.
template <typename Call>
int guarded(Call&& call) noexcept {
  try {
    return call();
  } catch (...) {
    return kFailure;
  }
}

}  // namespace platform::cursors::standin
