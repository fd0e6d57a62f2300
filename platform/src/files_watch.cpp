// Watches of the folders on a path, from a root down.
#include <sys/inotify.h>

#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace platform::files {

std::size_t chainRoot(std::string_view path, const std::vector<const char*>& roots) {
  for (const char* root : roots) {
    if (!root || root[0] != '/') continue;
    std::size_t length = std::strlen(root);
    while (length > 1 && root[length - 1] == '/') --length;
    if (length <= 1 || path.size() <= length || path.compare(0, length, root, length) != 0 || path[length] != '/')
      continue;
    return length;
  }
  return 0;
}

FolderChain watchFolderChain(int inotifyFd, std::string_view path, const std::vector<const char*>& roots,
                             std::uint32_t mask) {
  FolderChain chain;
  if (path.empty() || path.front() != '/') return chain;
  for (std::size_t start = chainRoot(path, roots); start < path.size();) {
    const std::size_t slash = path.find('/', start + 1);
    std::string here = start == 0 ? std::string("/") : std::string(path.substr(0, start));
    std::string name(
        path.substr(start + 1, slash == std::string_view::npos ? std::string_view::npos : slash - start - 1));
    start = slash == std::string_view::npos ? path.size() : slash;
    if (name.empty()) continue;  // a doubled slash
    // A step whose folder is not the one written before it.
    if (name == "." || name == "..") return chain;
    const int wd = ::inotify_add_watch(inotifyFd, here.c_str(), mask);
    if (wd < 0) return chain;
    chain.watches.push_back({wd, std::move(here), std::move(name)});
  }
  chain.complete = true;
  return chain;
}

bool reachedDirectly(const std::string& folder) {
  char* real = ::realpath(folder.c_str(), nullptr);
  const bool direct = real && folder == real;
  std::free(real);
  return direct;
}

}  // namespace platform::files
