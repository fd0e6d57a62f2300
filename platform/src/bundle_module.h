#pragma once
// A module in the program's own bundle (Contents/Frameworks beside Contents/MacOS), loaded the
// first time the program needs what it carries. Its one entry point returns its table.
#include <stdexcept>
#include <string>

namespace platform::detail {

// The entry point `symbol` of Contents/Frameworks/`file`, whose path goes to `path`. Throws
// std::runtime_error "<what> module <path>: <reason>" when the module or the symbol is missing.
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
