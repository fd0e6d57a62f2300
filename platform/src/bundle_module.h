#pragma once
// A module in the program's own bundle (Contents/Frameworks beside Contents/MacOS), loaded the
// first time the program needs what it carries. Its one entry point returns its table.
#include <stdexcept>
#include <string>

namespace platform::detail {

// The entry point `symbol` of the module at `path`, loaded once it is known to be a regular file
// (not a link, FIFO or folder) holding a shared object of this machine whose headers and
// segments lie inside it. Throws std::runtime_error "<what> module <path>: <reason>" otherwise,
// or when the loader refuses it or the symbol is missing.
void* openBundleModule(const std::string& what, const std::string& path, const char* symbol);

// The entry point `symbol` of Contents/Frameworks/`file`, whose path goes to `path`; throws as
// openBundleModule does.
void* bundleModuleEntry(const std::string& what, const char* file, const char* symbol, std::string& path);

template <typename Table>
const Table& loadBundleModule(const std::string& what, const char* file, const char* symbol) {
  std::string path;
  auto entry = reinterpret_cast<const Table* (*)()>(bundleModuleEntry(what, file, symbol, path));
  const Table* table = entry();
  if (!table) throw std::runtime_error(what + " module " + path + ": no " + symbol);
  return *table;
}

}  // namespace platform::detail
