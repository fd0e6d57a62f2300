// The flags of an item that the Finder shows: hidden, extension hidden, and the owner-write change
// that never goes through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/fd.h"
#include "platform/files.h"

namespace platform::files {

namespace {

constexpr const char* kHiddenList = ".hidden";
constexpr const char* kFinderInfo = "com.apple.FinderInfo";
constexpr std::size_t kFinderInfoSize = 32;
// Byte 8-9 of the Finder information are its flags, big-endian; "extension hidden" is 0x0010.
constexpr std::size_t kFlagsLowByte = 9;
constexpr unsigned char kExtensionHiddenBit = 0x10;

std::string parentListPath(const std::string& path) { return joinPath(parentPath(absolutePath(path)), kHiddenList); }

BoundedReadOptions listReadOptions() {
  BoundedReadOptions options;
  options.cap = kMaxHiddenListBytes;
  options.noFollow = true;
  return options;
}

}  // namespace

std::vector<std::string> hiddenNames(std::string_view content) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    if (!line.empty() && seen.insert(line).second) names.emplace_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return names;
}

bool isHidden(const std::string& path) {
  const std::string name = lastPathComponent(absolutePath(path));
  if (name.starts_with('.')) return true;
  const BoundedRead list = readBounded(parentListPath(path), listReadOptions());
  if (!list) return false;
  const std::vector<std::string> names = hiddenNames(list.data);
  return std::find(names.begin(), names.end(), name) != names.end();
}

void setHidden(const std::string& path, bool hidden) {
  const std::string full = absolutePath(path);
  const std::string name = lastPathComponent(full);
  if (name.empty()) throw FileError(EINVAL, "hide", path);
  if (name.find('\n') != std::string::npos) throw FileError(EINVAL, "hide", full);
  struct stat item {};
  if (::lstat(full.c_str(), &item) != 0) throw FileError(errno, "hide", full);

  const std::string listPath = parentListPath(full);
  const BoundedRead list = readBounded(listPath, listReadOptions());
  mode_t mode = 0644;
  std::string content;
  switch (list.status) {
    case ReadStatus::ok: {
      content = list.data;
      struct stat st {};
      if (::lstat(listPath.c_str(), &st) == 0) mode = st.st_mode & 07777;
      break;
    }
    case ReadStatus::missing: break;
    case ReadStatus::symlink: throw FileError(ELOOP, "update", listPath);
    case ReadStatus::tooLarge: throw FileError(EFBIG, "update", listPath);
    case ReadStatus::notRegular: throw FileError(EINVAL, "update", listPath);
    default: throw FileError(list.error ? list.error : EIO, "read", listPath);
  }

  // Lines other than the name stay exactly as they were.
  std::string kept;
  bool listed = false;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line == name) {
      listed = true;
    } else if (!line.empty()) {
      kept.append(line);
      kept.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (listed == hidden) return;  // already as asked
  if (hidden) kept += name + "\n";
  if (kept.size() > kMaxHiddenListBytes) throw FileError(EFBIG, "update", listPath);
  WriteOptions options;
  options.mode = mode;
  writeFileAtomic(listPath, kept, options);
}

bool hasHiddenExtension(const std::string& path) {
  const std::optional<std::string> info = getXattr(path, kFinderInfo, false);
  return info && info->size() > kFlagsLowByte &&
         (static_cast<unsigned char>((*info)[kFlagsLowByte]) & kExtensionHiddenBit) != 0;
}

void setHasHiddenExtension(const std::string& path, bool hidden) {
  std::string info = getXattr(path, kFinderInfo, false).value_or(std::string());
  info.resize(std::max(info.size(), kFinderInfoSize), '\0');
  auto flags = static_cast<unsigned char>(info[kFlagsLowByte]);
  flags = hidden ? (flags | kExtensionHiddenBit) : (flags & ~kExtensionHiddenBit);
  info[kFlagsLowByte] = static_cast<char>(flags);
  if (info == std::string(kFinderInfoSize, '\0')) {
    removeXattr(path, kFinderInfo, false);
  } else {
    setXattr(path, kFinderInfo, info, false);
  }
}

mode_t addPermissions(const std::string& path, mode_t bits) {
  // O_PATH | O_NOFOLLOW holds the item itself, a link included, without opening what it leads to.
  nivola::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw FileError(errno, "change permissions of", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileError(errno, "change permissions of", path);
  if (S_ISLNK(st.st_mode)) throw FileError(ELOOP, "change permissions of", path);
  const mode_t mode = (st.st_mode & 07777) | bits;
  // The descriptor's own entry in /proc leads to the very inode that was opened and checked.
  const std::string held = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(held.c_str(), mode) != 0) throw FileError(errno, "change permissions of", path);
  return mode;
}

}  // namespace platform::files
