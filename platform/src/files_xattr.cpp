// Extended attributes; names without a namespace are the user's ("user.").
#include <sys/xattr.h>

#include <cerrno>

#include "files_detail.h"
#include "platform/files.h"

namespace platform::files {
namespace {
using detail::fail;

bool hasNamespace(std::string_view name) {
  for (std::string_view ns : {"user.", "trusted.", "security.", "system."})
    if (name.substr(0, ns.size()) == ns) return true;
  return false;
}

std::string xattrName(const std::string& name) { return hasNamespace(name) ? name : "user." + name; }

}  // namespace

// ---- extended attributes ------------------------------------------------------------------

std::optional<std::string> getXattr(const std::string& path, const std::string& name, bool followLinks) {
  std::string key = xattrName(name);
  for (;;) {
    ssize_t size = followLinks ? ::getxattr(path.c_str(), key.c_str(), nullptr, 0)
                               : ::lgetxattr(path.c_str(), key.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return std::nullopt;
      fail(errno, "read attribute " + name + " of", path);
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    ssize_t got = followLinks ? ::getxattr(path.c_str(), key.c_str(), value.data(), value.size())
                              : ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew meanwhile
      if (errno == ENODATA) return std::nullopt;
      fail(errno, "read attribute " + name + " of", path);
    }
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
}

void setXattr(const std::string& path, const std::string& name, std::string_view value, bool followLinks) {
  std::string key = xattrName(name);
  int rc = followLinks ? ::setxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0)
                       : ::lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0);
  if (rc != 0) fail(errno, "set attribute " + name + " of", path);
}

void removeXattr(const std::string& path, const std::string& name, bool followLinks) {
  std::string key = xattrName(name);
  int rc = followLinks ? ::removexattr(path.c_str(), key.c_str()) : ::lremovexattr(path.c_str(), key.c_str());
  if (rc != 0 && errno != ENODATA) fail(errno, "remove attribute " + name + " of", path);
}

std::vector<std::string> listXattrs(const std::string& path, bool followLinks) {
  for (;;) {
    ssize_t size = followLinks ? ::listxattr(path.c_str(), nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) fail(errno, "list attributes of", path);
    std::string names(static_cast<std::size_t>(size), '\0');
    ssize_t got = followLinks ? ::listxattr(path.c_str(), names.data(), names.size())
                              : ::llistxattr(path.c_str(), names.data(), names.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      fail(errno, "list attributes of", path);
    }
    std::vector<std::string> result;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got);) {
      std::string entry(names.c_str() + i);
      i += entry.size() + 1;
      if (entry.empty()) continue;
      if (entry.rfind("user.", 0) == 0 && !hasNamespace(std::string_view(entry).substr(5))) entry.erase(0, 5);
      result.push_back(entry);
    }
    return result;
  }
}

}  // namespace platform::files
