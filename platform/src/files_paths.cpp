// Paths as text (standardised, absolute, resolved, their parts) and the user's folders.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "files_detail.h"
#include "platform/files.h"
#include "platform/state.h"

namespace platform::files {
namespace {
using detail::splitComponents;

std::string currentDirectory() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return buffer.c_str();
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
}
}  // namespace

namespace detail {

std::vector<std::string> splitComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace detail

// ---- paths --------------------------------------------------------------------------------

std::string standardizePath(std::string_view path) {
  std::string expanded;
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
    expanded = homeDirectory();
    expanded += path.substr(1);
  } else {
    expanded = std::string(path);
  }
  if (expanded.empty()) return expanded;
  bool absolute = expanded[0] == '/';
  std::vector<std::string> out;
  for (auto& part : splitComponents(expanded)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string result(absolute ? 1 : 0, '/');
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (result.empty()) result.push_back('.');
  return result;
}

std::string absolutePath(std::string_view path) {
  std::string full = standardizePath(path);
  if (full.empty() || full[0] == '/') return full;
  return standardizePath(currentDirectory() + "/" + full);
}

std::string resolvePath(std::string_view path) {
  std::string full = absolutePath(path);
  if (full.empty()) return full;
  std::vector<std::string> parts = splitComponents(full);
  // Resolve the longest existing prefix, keep the rest as it stands.
  for (std::size_t keep = parts.size();; --keep) {
    std::string prefix = "/";
    for (std::size_t i = 0; i < keep; ++i) prefix += (i ? "/" : "") + parts[i];
    std::unique_ptr<char, void (*)(void*)> real(::realpath(prefix.c_str(), nullptr), std::free);
    if (real) {
      std::string result = real.get();
      for (std::size_t i = keep; i < parts.size(); ++i) result = joinPath(result, parts[i]);
      return result;
    }
    if (keep == 0) return full;
  }
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string result(folder);
  if (result.empty()) return std::string(name);
  if (result.back() != '/') result += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  result += name;
  return result;
}

std::string pathExtension(std::string_view path) {
  std::string name = lastPathComponent(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

// ---- user folders -------------------------------------------------------------------------

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string userFolder(UserFolder kind) {
  const char* name = "";
  switch (kind) {
    case UserFolder::applicationSupport: name = "Library/Application Support"; break;
    case UserFolder::desktop: name = "Desktop"; break;
    case UserFolder::documents: name = "Documents"; break;
    case UserFolder::downloads: name = "Downloads"; break;
  }
  return joinPath(homeDirectory(), name);
}

std::string fixedSystemPath(std::string_view path) { return state::systemPath(path); }

std::string temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && tmp[0] == '/') return standardizePath(tmp);
  return "/tmp";
}

std::optional<std::string> userRuntimeDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (!runtime || runtime[0] != '/' || ::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 022) != 0)
    return std::nullopt;
  return standardizePath(runtime);
}

}  // namespace platform::files
