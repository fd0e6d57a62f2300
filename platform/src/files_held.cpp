// Items held through their folder: the folder is opened once, without following links others
// could have put on the way, and every check and change after that goes through it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "files_detail.h"
#include "platform/files.h"

namespace platform::files {
namespace {
using detail::fail;
using detail::splitComponents;
using platform::detail::gBeforeRenameHook;
using platform::detail::gForceCrossDevice;
using Fd = nivola::UniqueFd;

constexpr int kMaxLinks = 40;

// The whole path at once, no link at all on the way; -1 with errno when refused or unsupported.
int openNoLinks(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// A link in this folder may be followed: only root and the caller can have put it there.
bool linksTrusted(int folder) {
  struct stat st {};
  return ::fstat(folder, &st) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
}

std::string linkText(int folder, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) return target.substr(0, static_cast<std::size_t>(n));
    target.resize(target.size() * 2);
  }
}

// One component at a time from the root, each opened without following it; a link is read and
// walked in its place only when its folder is trusted.
Fd walk(const std::string& path) {
  Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) fail(errno, "open folder", "/");
  Fd at(::dup(root.get()));
  if (!at) fail(errno, "open folder", path);
  std::deque<std::string> rest;
  for (auto& part : splitComponents(path)) rest.push_back(std::move(part));
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    Fd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {
      at = std::move(next);
      continue;
    }
    const int err = errno;
    if (err != ENOTDIR && err != ELOOP) fail(err, "open folder", path);
    struct stat st {};
    if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "open folder", path);
    if (!S_ISLNK(st.st_mode)) fail(ENOTDIR, "open folder", path);
    if (!linksTrusted(at.get()) || ++links > kMaxLinks) fail(ELOOP, "open folder", path);
    const std::string target = linkText(at.get(), part);
    if (target.empty()) fail(ELOOP, "open folder", path);
    std::vector<std::string> parts = splitComponents(target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (target.front() == '/') {
      at.reset(::dup(root.get()));
      if (!at) fail(errno, "open folder", path);
    }
  }
  return at;
}

// Text that names items through the held folders' descriptors, naming them by the folders' paths.
// Each "/proc/self/fd/N" that ends there or goes on with a name is the folder's own path.
std::string namedByPath(std::string text, std::initializer_list<const HeldItem*> items) {
  for (const HeldItem* item : items) {
    const std::string through = item->heldFolderPath();
    const std::string& known = item->folderPath();
    for (std::size_t at = 0; (at = text.find(through, at)) != std::string::npos;) {
      std::size_t end = at + through.size();
      if (end < text.size() && text[end] != '/') {
        at = end;
        continue;
      }
      // The root's own path already ends in the separator that follows.
      if (known == "/" && end < text.size()) ++end;
      text.replace(at, end - at, known);
      at += known.size();
    }
  }
  return text;
}

// A move or copy by path, run on the paths through the held folders; its errors name the items by
// their own paths.
template <class Action>
void throughHeld(const HeldItem& from, const HeldItem& to, Action&& act) {
  try {
    std::forward<Action>(act)(from.heldPath(), to.heldPath());
  } catch (const FileError&) {
    rethrowNamedByPath({&from, &to});
  }
}

}  // namespace

void rethrowNamedByPath(std::initializer_list<const HeldItem*> items) {
  try {
    throw;
  } catch (const MoveIncomplete& error) {
    std::vector<std::string> left;
    for (const auto& path : error.leftovers()) left.push_back(namedByPath(path, items));
    throw MoveIncomplete(namedByPath(error.path(), items), namedByPath(error.destination(), items), std::move(left));
  } catch (const FileError& error) {
    throw FileError(error.errorNumber(), namedByPath(error.operation(), items), namedByPath(error.path(), items));
  }
}

HeldItem::HeldItem(int folder, std::string folderPath, std::string name)
    : folder_(folder), folderPath_(std::move(folderPath)), name_(std::move(name)) {}

HeldItem::~HeldItem() {
  if (folder_ >= 0) ::close(folder_);
}

HeldItem::HeldItem(HeldItem&& other) noexcept
    : folder_(other.folder_), folderPath_(std::move(other.folderPath_)), name_(std::move(other.name_)) {
  other.folder_ = -1;
}

std::string HeldItem::path() const { return joinPath(folderPath_, name_); }

std::string HeldItem::heldPath() const { return heldFolderPath() + "/" + name_; }

std::string HeldItem::heldFolderPath() const { return "/proc/self/fd/" + std::to_string(folder_); }

HeldItem HeldItem::sibling(std::string name) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    fail(EINVAL, "open", joinPath(folderPath_, name));
  Fd folder(::fcntl(folder_, F_DUPFD_CLOEXEC, 0));
  if (!folder) fail(errno, "open folder", folderPath_);
  return HeldItem(folder.release(), folderPath_, std::move(name));
}

HeldItem holdItem(const std::string& path) {
  const std::string full = absolutePath(path);
  const std::string name = lastPathComponent(full);
  if (name.empty() || name == "." || name == "..") fail(EINVAL, "open", path);
  const std::string parent = parentPath(full);
  Fd folder(openNoLinks(parent));
  if (!folder) {
    const int err = errno;
    if (err != ELOOP && err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG && err != EXDEV)
      fail(err, "open folder", parent);
    folder = walk(parent);
  }
  // Named as the system names it now: the place the check is made on is the one acted in.
  std::string where = readLink("/proc/self/fd/" + std::to_string(folder.get())).value_or(parent);
  if (where.empty() || where.front() != '/') where = parent;
  return HeldItem(folder.release(), where, name);
}

void removeItem(const HeldItem& item) { detail::removeAt(item.folder(), item.name(), item.path()); }

void renameItem(const HeldItem& item, const std::string& newName) {
  if (newName.empty() || newName.find('/') != std::string::npos || newName == "." || newName == "..")
    fail(EINVAL, "rename", item.path());
  if (int err = detail::renameNoReplaceAt(item.folder(), item.name(), item.folder(), newName); err != 0)
    fail(err, "rename " + item.path() + " ->", joinPath(item.folderPath(), newName));
  detail::carryHiddenLineAt(item.folder(), item.name(), item.folder(), newName);
}

void renameItem(const HeldItem& item, const std::string& newName, const FileIdentity& expected) {
  if (newName.empty() || newName.find('/') != std::string::npos || newName == "." || newName == "..")
    fail(EINVAL, "rename", item.path());
  const std::string to = joinPath(item.folderPath(), newName);
  struct stat st {};
  if (::fstatat(item.folder(), item.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "rename", item.path());
  if (!identityOf(st).sameFile(expected)) fail(EAGAIN, "rename", item.path());
  if (auto hook = gBeforeRenameHook.load()) hook(to);
  if (int err = detail::renameNoReplaceAt(item.folder(), item.name(), item.folder(), newName); err != 0)
    fail(err, "rename " + item.path() + " ->", to);
  // Renamed by name: what went is looked at under its new name, and goes back when it is not ours.
  if (::fstatat(item.folder(), newName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(EAGAIN, "rename", item.path());
  if (!identityOf(st).sameFile(expected)) {
    detail::renameNoReplaceAt(item.folder(), newName, item.folder(), item.name());
    fail(EAGAIN, "rename", item.path());
  }
  detail::carryHiddenLineAt(item.folder(), item.name(), item.folder(), newName);
}

void moveItem(const HeldItem& from, const HeldItem& to) {
  struct stat st {};
  if (::fstatat(from.folder(), from.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "move", from.path());
  bool moved = false;
  if (!gForceCrossDevice.load()) {
    if (auto hook = gBeforeRenameHook.load()) hook(to.path());
    const int err = detail::renameNoReplaceAt(from.folder(), from.name(), to.folder(), to.name());
    if (err != 0 && err != EXDEV) fail(err, "move " + from.path() + " ->", to.path());
    moved = err == 0;
  }
  if (!moved) throughHeld(from, to, [](const std::string& a, const std::string& b) { moveItem(a, b); });
  detail::carryHiddenLineAt(from.folder(), from.name(), to.folder(), to.name());
}

void copyItem(const HeldItem& from, const HeldItem& to) {
  throughHeld(from, to, [](const std::string& a, const std::string& b) { copyItem(a, b); });
}

void createFolder(const HeldItem& item, mode_t mode) {
  if (auto hook = gBeforeRenameHook.load()) hook(item.path());
  if (::mkdirat(item.folder(), item.name().c_str(), mode) != 0) fail(errno, "create folder", item.path());
}

Fd openForReading(const HeldItem& item) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::optional<HeldItem> through;  // where a followed link led
  const HeldItem* at = &item;
  for (int links = 0;; ++links) {
    Fd fd(::openat(at->folder(), at->name().c_str(), kFlags | O_NOFOLLOW));
    if (fd) return fd;
    const int err = errno;
    struct stat st {};
    if (err != ELOOP || ::fstatat(at->folder(), at->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      fail(err, "open", item.path());
    if (!linksTrusted(at->folder()) || links >= kMaxLinks) fail(ELOOP, "open", item.path());
    std::string target = linkText(at->folder(), at->name());
    if (target.empty()) fail(ELOOP, "open", item.path());
    if (target.front() != '/') target = joinPath(at->folderPath(), target);
    HeldItem next = holdItem(target);
    through.reset();
    through.emplace(std::move(next));
    at = &*through;
  }
}

namespace {
// What readableByAll gives for the entry `name` of the open folder.
mode_t readableIn(int folder, const std::string& name, const std::string& shown, int depth) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone: nothing of it can be read anywhere.
    if (errno == ENOENT) return 0044;
    fail(errno, "read attributes of", shown);
  }
  if (S_ISLNK(st.st_mode)) return 0044;
  mode_t bits = st.st_mode & 0044;
  if (!S_ISDIR(st.st_mode) || bits == 0) return bits;
  // Deeper than any path can reach: nothing of it is counted as open to others.
  if (depth > 256) return 0;
  Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(inner.get()), ::closedir);
  if (!dir) return 0;
  inner.release();
  for (const std::string& entry : detail::entryNames(dir.get(), shown)) {
    bits &= readableIn(::dirfd(dir.get()), entry, joinPath(shown, entry), depth + 1);
    if (bits == 0) break;
  }
  return bits;
}
}  // namespace

mode_t readableByAll(const HeldItem& item) { return readableIn(item.folder(), item.name(), item.path(), 0); }

std::optional<std::string> getXattr(const HeldItem& item, const std::string& name) {
  try {
    return getXattr(item.heldPath(), name, false);
  } catch (const FileError& error) {
    throw namedByPath(error, item);
  }
}

void setXattr(const HeldItem& item, const std::string& name, std::string_view value) {
  if (auto hook = gBeforeRenameHook.load()) hook(item.path());
  try {
    setXattr(item.heldPath(), name, value, false);
  } catch (const FileError& error) {
    throw namedByPath(error, item);
  }
}

void removeXattr(const HeldItem& item, const std::string& name) {
  if (auto hook = gBeforeRenameHook.load()) hook(item.path());
  try {
    removeXattr(item.heldPath(), name, false);
  } catch (const FileError& error) {
    throw namedByPath(error, item);
  }
}

FileError namedByPath(const FileError& error, const HeldItem& item) {
  return FileError(error.errorNumber(), namedByPath(error.operation(), {&item}), namedByPath(error.path(), {&item}));
}

std::optional<FileIdentity> itemIdentity(const HeldItem& item) {
  struct stat st {};
  if (::fstatat(item.folder(), item.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identityOf(st);
}

}  // namespace platform::files
