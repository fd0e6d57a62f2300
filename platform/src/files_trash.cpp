// The trash as freedesktop.org lays it out: files/ and info/ with a .trashinfo record each.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

std::string trashItem(const std::string& path) {
  std::string full = absolutePath(path);
  if (full.empty()) fail(ENOENT, "trash", path);
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) fail(errno, "trash", full);
  std::string trash = trashDirectory();
  std::string files = joinPath(trash, "files");
  std::string info = joinPath(trash, "info");
  createDirectories(files, 0700);
  createDirectories(info, 0700);

  std::string name = lastPathComponent(full);

  time_t now = static_cast<time_t>(clock::wallClockMillis() / 1000);
  tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  std::string record = "[Trash Info]\nPath=" + nivola::url::percentEncode(full, nivola::url::Keep::path) + "\nDeletionDate=" + when + "\n";

  for (int n = 1; n <= 10000; ++n) {
    std::string candidate = trashEntryName(name, n);
    std::string infoPath = joinPath(info, candidate + ".trashinfo");
    // The info file is claimed first, exclusively: it reserves the name (freedesktop rule).
    Fd fd(::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      fail(errno, "trash", full);
    }
    std::string target = joinPath(files, candidate);
    try {
      writeAll(fd.get(), record, infoPath);
      fd.reset();
      moveItem(full, target);
    } catch (const MoveIncomplete&) {
      throw;  // the entry holds the whole item: its record stays
    } catch (const FileError& e) {
      ::unlink(infoPath.c_str());
      if (e.errorNumber() == EEXIST && e.path() == target) continue;
      throw;
    }
    return target;
  }
  fail(EEXIST, "trash", full);
}

}  // namespace platform::files
