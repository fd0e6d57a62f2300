// The drawing backend as a module in the program's bundle, loaded the first time the program
// draws or measures text: Contents/MacOS/<program> finds it in Contents/Frameworks.
#include "bundle_module.h"
#include "graphics_detail.h"

namespace platform::detail {

const DrawingBackend& drawingBackend() {
  // Tried again on the next call when it failed (a static's initialiser that throws).
  static const DrawingBackend& backend =
      loadBundleModule<DrawingBackend>("drawing", "libnivola-drawing.so", kDrawingBackendSymbol);
  return backend;
}

}  // namespace platform::detail
