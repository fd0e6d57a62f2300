#pragma once
// What the file sources share: the points where tests step into the file operations
// (platform::testing sets them; all empty in production), and the helpers the parts have in common.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "platform/files.h"

namespace platform::detail {

// Inside writeFileAtomic once the temporary file is written, before it is renamed.
extern std::atomic<void (*)(const std::string&)> gAtomicWriteHook;
// In moveItem/copyItem just before the final no-replace rename.
extern std::atomic<void (*)(const std::string&)> gBeforeRenameHook;
// In moveItem/copyItem once the copy's content is in, before its folders get their owners and
// modes (with the hidden copy's path).
extern std::atomic<void (*)(const std::string&)> gBeforeCopyModesHook;
// Makes moveItem act as if source and destination were on different file systems.
extern std::atomic<bool> gForceCrossDevice;
// A move across file systems, right after it took an entry of the source aside to remove it.
extern std::atomic<void (*)(const std::string&)> gAsideHook;
// In NewFile::write, before the data goes in (with the file's path).
extern std::atomic<void (*)(const std::string&)> gNewFileHook;
// Makes NewFile act as on a file system without unnamed files.
extern std::atomic<bool> gNoUnnamedFiles;

}  // namespace platform::detail

namespace platform::files::detail {

// Throws FileError.
[[noreturn]] void fail(int err, const std::string& operation, const std::string& path);
// The names in an open folder, without "." and "..". `shown` names the folder in errors.
std::vector<std::string> entryNames(DIR* dir, const std::string& shown);
void writeAll(int fd, std::string_view data, const std::string& path);
// renameat() that fails with EEXIST instead of replacing: 0 or the errno value.
int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);
int renameNoReplace(const std::string& from, const std::string& to);
// The same file (device and inode), whatever has happened to it since either stat.
inline bool sameFile(const struct stat& a, const struct stat& b) { return identityOf(a).sameFile(identityOf(b)); }
// The path's components, without empty ones.
std::vector<std::string> splitComponents(std::string_view path);
// The digits of randomSuffix().
constexpr std::size_t kRandomSuffixDigits = 12;
// Twelve lower-case hexadecimal digits from the system's randomness, for the hidden names of our
// own items. Throws FileError when the system gives none.
std::string randomSuffix();
// Whether `name` is `prefix` followed by what randomSuffix() makes.
bool hasRandomSuffix(std::string_view name, std::string_view prefix);
// The hidden name a new file has until it is whole.
inline constexpr std::string_view kNewFilePrefix = ".nivola-new-";
// Removes the hidden items that copies and moves killed midway left in the open folder.
void sweepStaleCopies(int dirFd, const std::string& folder);
// A fresh name of the kind a copy under way has (the sweep takes it when it is left behind
// unlocked).
std::string hiddenCopyName();
// The folder `name` of the open folder, opened for reading through no link and only while it is
// still the folder `seen` (device and inode); with `unlock`, then made 0700 through the
// descriptor. Invalid with errno set when it cannot be opened, EAGAIN when the name now holds
// another item.
nivola::UniqueFd openFolderToEmpty(int dirFd, const std::string& name, const struct stat& seen, bool unlock);
// Removes `name` inside the open folder, a folder with its content, never following a link.
// `unlock` first makes each folder 0700: only for a tree of our own. With `made`, only while the
// name still holds that item (device and inode); EAGAIN otherwise.
void removeAt(int dirFd, const std::string& name, const std::string& shown, bool unlock = false,
              const struct stat* made = nullptr);
// carryHiddenLine between two open folders (the same descriptor for a rename in place).
void carryHiddenLineAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName);
// Sets a handler that does nothing for SIGIO (the break of a lease) where none is set.
void ignoreLeaseBreaks();

}  // namespace platform::files::detail
