// The drawing backend linked into the program (see graphics_backend_loader.cpp for the other way).
#include "graphics_detail.h"

namespace platform::detail {

const DrawingBackend& drawingBackend() { return cairoBackend(); }

}  // namespace platform::detail
