// Interim POSIX implementation until the platform's files and crypto areas are merged.
#include "core_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <linux/fs.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace finder_tools::detail {

Path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* entry = getpwuid(getuid())) return entry->pw_dir;
  return "/";
}

std::optional<Path> userFolder(UserFolder kind) {
  switch (kind) {
    case UserFolder::desktop: return homeFolder() / "Desktop";
    case UserFolder::documents: return homeFolder() / "Documents";
    case UserFolder::downloads: return homeFolder() / "Downloads";
  }
  return std::nullopt;
}

Path applicationSupportFolder() { return homeFolder() / "Library" / "Application Support"; }

Path standardized(std::string_view absolutePath) {
  std::string text = Path(std::string(absolutePath)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Path resolved(const Path& path) {
  std::error_code error;
  Path result = std::filesystem::weakly_canonical(path, error);
  if (error) return path;
  std::string text = result.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool exists(const Path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool isFolder(const Path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isFolderItself(const Path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool occupied(const Path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool isReadableLink(const Path& path) {
  char buffer[1];
  return ::readlink(path.c_str(), buffer, sizeof buffer) >= 0;
}

std::optional<std::string> readFile(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

void writeAtomically(const Path& path, std::string_view bytes) {
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::system_error(code, std::generic_category(), "write");
    }
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(code, std::generic_category(), "rename");
  }
}

void moveNoReplace(const Path& from, const Path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throw std::system_error(errno, std::generic_category(), "renameat2");
  }
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

}  // namespace finder_tools::detail
