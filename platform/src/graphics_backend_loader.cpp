// The drawing backend as a module in the program's bundle, loaded the first time the program
// draws or measures text: Contents/MacOS/<program> finds it in Contents/Frameworks.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "graphics_detail.h"
#include "platform/files.h"

namespace platform::detail {
namespace {

constexpr const char* kModuleName = "libnivola-drawing.so";

std::string modulePath() {
  const std::string program = files::readLink("/proc/self/exe").value_or("");
  if (program.empty()) throw std::runtime_error("drawing module: the program's own path is unknown");
  return files::joinPath(files::parentPath(files::parentPath(program)), std::string("Frameworks/") + kModuleName);
}

const DrawingBackend& load() {
  const std::string path = modulePath();
  // Never unloaded: canvases and registered faces live as long as the process.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) throw std::runtime_error("drawing module " + path + ": " + ::dlerror());
  using Entry = const DrawingBackend* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kDrawingBackendSymbol));
  const DrawingBackend* backend = entry ? entry() : nullptr;
  if (!backend) throw std::runtime_error("drawing module " + path + ": no " + kDrawingBackendSymbol);
  return *backend;
}

}  // namespace

const DrawingBackend& drawingBackend() {
  // Tried again on the next call when it failed (a static's initialiser that throws).
  static const DrawingBackend& backend = load();
  return backend;
}

}  // namespace platform::detail
