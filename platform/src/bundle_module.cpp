#include "bundle_module.h"

#include <dlfcn.h>

#include "platform/files.h"

namespace platform::detail {

void* bundleModuleEntry(const std::string& what, const char* file, const char* symbol, std::string& path) {
  const std::string program = files::readLink("/proc/self/exe").value_or("");
  if (program.empty()) throw std::runtime_error(what + " module: the program's own path is unknown");
  path = files::joinPath(files::parentPath(files::parentPath(program)), std::string("Frameworks/") + file);
  // Never unloaded: what it made lives as long as the process.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) throw std::runtime_error(what + " module " + path + ": " + ::dlerror());
  void* entry = ::dlsym(module, symbol);
  if (!entry) throw std::runtime_error(what + " module " + path + ": no " + symbol);
  return entry;
}

}  // namespace platform::detail
