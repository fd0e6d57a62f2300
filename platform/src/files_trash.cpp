// The trash as freedesktop.org lays it out: files/ and info/ with a .trashinfo record each.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "base/fd.h"
#include "base/url.h"
#include "files_detail.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace platform::files {
namespace {
using detail::fail;
using detail::writeAll;
using Fd = nivola::UniqueFd;

}  // namespace

// ---- trash --------------------------------------------------------------------------------

std::string trashDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base = (data && data[0] == '/') ? standardizePath(data) : joinPath(homeDirectory(), ".local/share");
  return joinPath(base, "Trash");
}

namespace {
// Longest entry name whose "<name>.trashinfo" still fits in a file name.
constexpr std::size_t kTrashEntryMax = NAME_MAX - (sizeof ".trashinfo" - 1);

// At most `size` bytes of `text`, without cutting a UTF-8 character in two.
std::string utf8Prefix(const std::string& text, std::size_t size) {
  if (text.size() <= size) return text;
  auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t cut = size;
  for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
  if (continues(cut)) cut = size;  // not UTF-8 anyway
  return text.substr(0, cut);
}

// The n-th candidate entry name for `name`: "stem n.ext", with the stem shortened when the
// info file's name would not fit (the info file keeps the whole original path).
std::string trashEntryName(const std::string& name, int n) {
  std::string ext = pathExtension(name);
  std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
  std::string tail = n == 1 ? "" : " " + std::to_string(n);
  std::string dotExt = ext.empty() ? "" : "." + ext;
  if (stem.size() + tail.size() + dotExt.size() <= kTrashEntryMax) return stem + tail + dotExt;
  if (dotExt.size() > kTrashEntryMax / 2) {  // an extension that long is not kept whole
    stem = name;
    dotExt.clear();
  }
  return utf8Prefix(stem, kTrashEntryMax - tail.size() - dotExt.size()) + tail + dotExt;
}
}  // namespace

namespace {

// A record in info/ naming no entry in files/ is what a trash killed midway left, once it is a
// minute old and unlocked: a live trash holds its record locked until its item is in place.
constexpr std::int64_t kStaleRecordMillis = 60'000;
constexpr std::string_view kRecordSuffix = ".trashinfo";

struct TrashFolders {
  std::string files;
  std::string info;
  Fd filesFd;
  Fd infoFd;
};

void sweepRecords(const TrashFolders& trash) {
  Fd listed(::openat(trash.infoFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed.get()), ::closedir);
  if (!dir) return;
  listed.release();
  std::vector<std::string> names;
  try {
    names = detail::entryNames(dir.get(), trash.info);
  } catch (const FileError&) {
    return;
  }
  const std::int64_t now = clock::wallClockMillis();
  for (const auto& name : names) {
    if (name.size() <= kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) continue;
    const std::string entry = name.substr(0, name.size() - kRecordSuffix.size());
    struct stat st {
    }, there{};
    if (::fstatat(trash.infoFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1'000'000;
    if (now - changed < kStaleRecordMillis) continue;
    if (::fstatat(trash.filesFd.get(), entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    Fd held(::openat(trash.infoFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!held || ::fstat(held.get(), &opened) != 0 || !detail::sameFile(opened, st)) continue;
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Looked at again under the lock: a trash that finished meanwhile has its entry.
    if (::fstatat(trash.filesFd.get(), entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    ::unlinkat(trash.infoFd.get(), name.c_str(), 0);
  }
}

// The trash's two folders, made when missing, with what killed runs left in them swept.
TrashFolders openTrash() {
  TrashFolders trash;
  const std::string base = trashDirectory();
  trash.files = joinPath(base, "files");
  trash.info = joinPath(base, "info");
  createDirectories(trash.files, 0700);
  createDirectories(trash.info, 0700);
  trash.filesFd.reset(::open(trash.files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!trash.filesFd) fail(errno, "open folder", trash.files);
  trash.infoFd.reset(::open(trash.info.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!trash.infoFd) fail(errno, "open folder", trash.info);
  detail::sweepStaleCopies(trash.filesFd.get(), trash.files);
  sweepRecords(trash);
  return trash;
}

std::string recordText(const std::string& full) {
  time_t now = static_cast<time_t>(clock::wallClockMillis() / 1000);
  tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + nivola::url::percentEncode(full, nivola::url::Keep::path) + "\nDeletionDate=" + when +
         "\n";
}

// Claims a free entry name for the item at `full` by its record (made exclusively, and locked
// until `place` is done), then lets `place` put the item at files/<name>. `place` answers false
// when that name was taken meanwhile; a failure of it takes the record away again.
std::string trashAs(const TrashFolders& trash, const std::string& full,
                    const std::function<bool(const std::string& entry, const std::string& target)>& place) {
  const std::string name = lastPathComponent(full);
  const std::string record = recordText(full);
  for (int n = 1; n <= 10000; ++n) {
    const std::string candidate = trashEntryName(name, n);
    const std::string recordName = candidate + std::string(kRecordSuffix);
    const std::string infoPath = joinPath(trash.info, recordName);
    // The info file is claimed first, exclusively: it reserves the name (freedesktop rule).
    Fd fd(::openat(trash.infoFd.get(), recordName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      fail(errno, "trash", full);
    }
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    const std::string target = joinPath(trash.files, candidate);
    bool placed = false;
    try {
      writeAll(fd.get(), record, infoPath);
      placed = place(candidate, target);
    } catch (const MoveIncomplete&) {
      throw;  // the entry holds the whole item: its record stays
    } catch (...) {
      ::unlinkat(trash.infoFd.get(), recordName.c_str(), 0);
      throw;
    }
    if (placed) return target;
    ::unlinkat(trash.infoFd.get(), recordName.c_str(), 0);
  }
  fail(EEXIST, "trash", full);
}

// Sweeps what killed moves left in the item's folder.
void sweepFolderOf(const std::string& from) {
  const std::string folder = parentPath(from);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) detail::sweepStaleCopies(dir.get(), folder);
}

std::string trashFrom(const std::string& from, const std::string& full) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) fail(errno, "trash", full);
  const TrashFolders trash = openTrash();
  sweepFolderOf(from);
  return trashAs(trash, full, [&](const std::string&, const std::string& target) {
    try {
      moveItem(from, target);
    } catch (const MoveIncomplete&) {
      throw;
    } catch (const FileError& e) {
      if (e.errorNumber() == EEXIST && e.path() == target) return false;
      throw;
    }
    return true;
  });
}

}  // namespace

std::string trashItem(const std::string& path) {
  std::string full = absolutePath(path);
  if (full.empty()) fail(ENOENT, "trash", path);
  return trashFrom(full, full);
}

std::string trashItem(const HeldItem& item) {
  // Named as the user knows the item and its folder, not by the descriptor they are reached through.
  try {
    return trashFrom(item.heldPath(), item.path());
  } catch (const FileError&) {
    rethrowNamedByPath({&item});
  }
}

std::string trashEmptyFolder(const std::string& path, const std::function<void()>& beforeRemoval) {
  return trashEmptyFolder(holdItem(absolutePath(path)), beforeRemoval);
}

std::string trashEmptyFolder(const HeldItem& item, const std::function<void()>& beforeRemoval,
                             const std::optional<FileIdentity>& checked) {
  const std::string full = item.path();
  Fd folder(::openat(item.folder(), item.name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) fail(errno, "trash", full);
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) fail(errno, "trash", full);
  if (checked && !checked->sameFile(identityOf(st))) fail(EAGAIN, "trash", full);
  const TrashFolders trash = openTrash();
  return trashAs(trash, item.path(), [&](const std::string& entry, const std::string& target) {
    if (auto hook = platform::detail::gBeforeRenameHook.load()) hook(target);
    if (::mkdirat(trash.filesFd.get(), entry.c_str(), 0700) != 0) {
      if (errno == EEXIST) return false;
      fail(errno, "trash", full);
    }
    int err = 0;
    {
      Fd made(::openat(trash.filesFd.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made) err = errno;
      if (made && ::geteuid() == 0) (void)::fchown(made.get(), st.st_uid, st.st_gid);
      if (made && ::fchmod(made.get(), st.st_mode & 07777) != 0) err = errno;
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (made) ::futimens(made.get(), times);
    }
    if (err == 0 && beforeRemoval) beforeRemoval();
    // Removed only while it is empty, and only while its name is still this folder.
    struct stat there {};
    if (err == 0 && (::fstatat(item.folder(), item.name().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                     !detail::sameFile(there, st)))
      err = EAGAIN;
    if (err == 0 && ::unlinkat(item.folder(), item.name().c_str(), AT_REMOVEDIR) != 0)
      err = errno == EEXIST ? ENOTEMPTY : errno;
    if (err != 0) {
      ::unlinkat(trash.filesFd.get(), entry.c_str(), AT_REMOVEDIR);
      fail(err, "trash", full);
    }
    return true;
  });
}

}  // namespace platform::files
