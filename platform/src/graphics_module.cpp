// The drawing module: the cairo and Pango backend for a program that loads it on first use.
#include "graphics_detail.h"

extern "C" __attribute__((visibility("default"))) const platform::detail::DrawingBackend* nivola_drawing_backend_v1() {
  return &platform::detail::cairoBackend();
}
