#pragma once
// File manager and POSIX file helpers: bounded reads, atomic private writes, moves and copies
// that never replace, path standardising, extended attributes, user folders and the trash.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fd.h"

namespace platform::files {

// A failed file system operation: the errno value, what was attempted and on which path.
// what() reads like "move /a/b -> /c/d: File exists".
class FileError : public std::system_error {
 public:
  FileError(int err, const std::string& operation, const std::string& path);
  const std::string& path() const noexcept { return path_; }
  // What was attempted, as given ("move /a/b ->", "trash", "create folder").
  const std::string& operation() const noexcept { return operation_; }
  int errorNumber() const noexcept { return code().value(); }

 private:
  std::string path_;
  std::string operation_;
};

// A move across file systems that put its whole copy in place but left part of the source where
// it was: entries that appeared or changed once they were copied, or that could not be removed.
// errorNumber() is ENOTEMPTY and path() the source.
class MoveIncomplete : public FileError {
 public:
  MoveIncomplete(const std::string& from, const std::string& to, std::vector<std::string> leftovers);
  const char* what() const noexcept override { return message_.c_str(); }
  // Where the whole copy is.
  const std::string& destination() const noexcept { return destination_; }
  // The paths left at the source, by name, depth first (a folder that stays whole, not its content).
  const std::vector<std::string>& leftovers() const noexcept { return leftovers_; }

 private:
  std::string destination_;
  std::vector<std::string> leftovers_;
  std::string message_;
};

// ---- bounded reads ------------------------------------------------------------------------

// Whose file a read accepts. Anything but `any` also requires none of the group/other bits,
// unless `privateOnly` is false.
enum class OwnerCheck { any, realUser, effectiveUser };

struct BoundedReadOptions {
  std::size_t cap = 0;    // longest content accepted, in bytes
  bool noFollow = false;  // refuse a symbolic link as the last component
  OwnerCheck owner = OwnerCheck::any;
  bool privateOnly = true;  // with an owner check: no group/other permission bits either
};

enum class ReadStatus {
  ok,
  missing,     // nothing at the path
  symlink,     // last component is a link and noFollow was asked
  notRegular,  // folder, FIFO, device, socket
  tooLarge,    // more than cap bytes
  wrongOwner,  // another owner, or group/other permission bits set (when they count)
  failed,      // any other error (see `error`)
};

struct BoundedRead {
  ReadStatus status = ReadStatus::failed;
  std::string data;  // the content when status is ok
  int error = 0;     // errno behind a failure, 0 when none applies
  explicit operator bool() const { return status == ReadStatus::ok; }
};

// Opens read-only, non-blocking and close-on-exec (a FIFO never blocks), checks the opened
// file with fstat and reads at most cap + 1 bytes.
BoundedRead readBounded(const std::string& path, const BoundedReadOptions& options);
// The same, relative to an open folder descriptor.
BoundedRead readBoundedAt(int dirFd, const std::string& name, const BoundedReadOptions& options);

// Whole file, no cap (follows links). Throws FileError.
std::string readFile(const std::string& path);

// ---- writes -------------------------------------------------------------------------------

struct WriteOptions {
  mode_t mode = 0600;      // final permission bits, exactly, whatever the umask
  bool noReplace = false;  // fail with EEXIST instead of replacing an existing item
  bool sync = false;       // fsync the file before it is put in place
};

// Writes a temporary file in the same folder (created private from the start), then renames it
// over the path; readers see the old or the new content whole. No temporary file is left
// behind on failure. Throws FileError.
void writeFileAtomic(const std::string& path, std::string_view data, const WriteOptions& options = {});

// A file rewritten every moment and worth nothing after a crash (a heartbeat). Each write is
// atomic as writeFileAtomic's: readers see the old or the new content whole, with the mode asked
// for, and a reader that opened the old file keeps reading it. The new content is written to a
// hidden file beside the path (".<name>.kept-XXXXXX") and swapped with the item at
// the path; the file it replaces is kept there for the next write as long as nobody else has it
// open (a lease tells), so most writes make and remove no file. Neither waits on the disk: ext4
// writes a file renamed over another at once, a swapped one with the usual write-back. A lease's
// break is signalled with SIGIO: where nothing handles SIGIO when one is made, a handler that does
// nothing is set.
// Hidden files that writers of the path left when they were killed, and that nobody has open, are
// removed when a new one is made.
class TransientFile {
 public:
  explicit TransientFile(std::string path, mode_t mode = 0600);
  ~TransientFile();  // removes the kept file
  TransientFile(const TransientFile&) = delete;
  TransientFile& operator=(const TransientFile&) = delete;

  // Throws FileError; the path keeps what it held (a folder there is never touched).
  void write(std::string_view data);

 private:
  struct Kept;
  void drop(Kept& file);
  std::string path_;
  std::string folder_;
  std::string prefix_;  // of the hidden files' names
  mode_t mode_;
  std::unique_ptr<Kept> spare_;      // the file the next write goes to, under its hidden name
  std::unique_ptr<Kept> published_;  // the file this object last put at the path
  bool swept_ = false;               // leftovers of killed writers looked for since the last failure
};

// A new file that appears at its path whole or not at all. The content goes to an unnamed file
// in the path's folder (O_TMPFILE); where the file system makes none, to a hidden name there
// (".nivola-new-" and 12 hex digits), locked while this object lives. publish() gives it the path
// and never replaces an item there (EEXIST). Dropped unpublished, or ended by a kill, it leaves
// nothing under the path and removes nothing it did not make: a hidden file is removed only while
// its name still holds this file, and hidden files of killed writers (unlocked) are removed when
// the next one is made in that folder.
class NewFile {
 public:
  // `mode` as open(2) takes it, cut by the umask. Throws FileError.
  explicit NewFile(const std::string& path, mode_t mode = 0644);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Appends. Throws FileError.
  void write(std::string_view data);
  // Throws FileError: EEXIST when an item took the path meanwhile (it stays as it is).
  void publish();

 private:
  void discard() noexcept;
  std::string path_;
  std::string name_;
  nivola::UniqueFd folder_;
  nivola::UniqueFd fd_;
  std::string hidden_;  // the fallback's hidden name, empty for an unnamed file
  bool published_ = false;
};

// A folder of this process's own for temporary items: made with mkdtemp (0700) in the user's
// temporary folder as ".nivola-private-XXXXXX" and locked (flock) while the object lives; removed
// with everything in it when the object goes. Such folders that nobody holds locked any more,
// left by a process that was killed, are removed before a new one is made.
class PrivateFolder {
 public:
  // Throws FileError.
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside it.
  std::string item(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  nivola::UniqueFd fd_;  // holds the lock
};

// Creates the folder and its missing parents (mode 0777 & ~umask, or the given mode for the
// folders it creates). Throws FileError; an existing folder is fine.
void createDirectories(const std::string& path, mode_t mode = 0777);

// ---- moves, copies, removal (never replacing) --------------------------------------------

// Renames without replacing (renameat2 RENAME_NOREPLACE). Across file systems the item is
// copied as copyItem does, then only what was copied is removed: an entry that appeared, was
// replaced or changed (size, modification time) after its copy was made stays. The removal is
// checked before anything is copied (EACCES, EPERM, EROFS: nothing copied). When nothing of the
// source could be removed after all, the copy is removed again and the move fails (EAGAIN when
// the source was replaced or changed); when part of it stays, MoveIncomplete names the rest.
// Both folders are opened once: the copy, its removal and the removal of the source act in them
// whatever happens to their paths meanwhile. Our own hidden items inside a moved folder are
// never carried: those killed copies and moves left go with the folder, those of live ones stay.
// An existing destination, even one that appears during the move, fails with EEXIST.
void moveItem(const std::string& from, const std::string& to);
// Copies without replacing: folders recursively, modes, times and "user." attributes kept.
// A symbolic link is copied as the link and never followed, even one that replaces a folder
// during the copy; a FIFO, socket or device fails the copy with ENOTSUP. A failed copy leaves
// nothing at or beside the destination. The copy is made under a hidden name beside the
// destination (".nivola-copy-" and 12 hex digits), locked while it is made; such items of the
// user's that a killed copy left there (older than a minute, unlocked) are removed first. Such
// hidden items inside a copied folder, and files a killed move took aside there, are not copied.
// Without the system's randomness for that name the copy fails (FileError "random").
void copyItem(const std::string& from, const std::string& to);
// Removes the item itself (a link, not its target), folders with their contents.
void removeItem(const std::string& path);

// ---- items held through their folder -----------------------------------------------------

// An item named in a folder held open, so that what is checked and what is changed are one: a
// folder above it swapped for a link afterwards changes nothing of what the holder reaches.
class HeldItem {
 public:
  HeldItem(int folder, std::string folderPath, std::string name);
  ~HeldItem();
  HeldItem(HeldItem&& other) noexcept;
  HeldItem& operator=(HeldItem&&) = delete;
  HeldItem(const HeldItem&) = delete;
  HeldItem& operator=(const HeldItem&) = delete;

  int folder() const { return folder_; }
  // Where the held folder is (as the system names it once it was opened), and the item in it.
  const std::string& folderPath() const { return folderPath_; }
  const std::string& name() const { return name_; }
  std::string path() const;
  // A path that reaches the item through the held folder whatever happens to its path meanwhile.
  std::string heldPath() const;
  // The same for the held folder itself.
  std::string heldFolderPath() const;
  // The item `name` of the same folder, held through a descriptor of its own (EINVAL for a name
  // that is no single component).
  HeldItem sibling(std::string name) const;

 private:
  int folder_;
  std::string folderPath_;
  std::string name_;
};

// Opens the folder of the item at the (absolute, standardized) path. No link on the way is
// followed unless only root or the caller could have put it there (its folder belongs to one of
// them and nobody else may write in it); any other link fails with ELOOP. The item itself is
// neither opened nor followed. Throws FileError (EINVAL for "/").
HeldItem holdItem(const std::string& path);
// Removes the item itself (a link, not its target), folders with their contents.
void removeItem(const HeldItem& item);
// Renames the item within its folder without replacing (EEXIST when the name is taken); its
// line in the folder's ".hidden" list follows it.
void renameItem(const HeldItem& item, const std::string& newName);
// moveItem and copyItem from one held item to another: the item leaves the folder it is held in
// and lands in the folder `to` is held in, under `to`'s name, whatever the paths of the two
// folders lead to meanwhile (a rename between the two descriptors; across file systems the copy
// and the removal reach both folders through them). Errors and MoveIncomplete name the items by
// their paths. A whole move carries the item's line in its folder's ".hidden" list along.
void moveItem(const HeldItem& from, const HeldItem& to);
void copyItem(const HeldItem& from, const HeldItem& to);
// Makes the folder the item names in its held folder (`mode` cut by the umask); an item under the
// name fails with EEXIST.
void createFolder(const HeldItem& item, mode_t mode = 0777);
// Opens the held item for reading (non-blocking, close-on-exec). The item being a link, it is
// followed only as holdItem follows one on the way: where only root or the caller could have put
// it; any other fails with ELOOP.
nivola::UniqueFd openForReading(const HeldItem& item);
// The read permission for group and others (mode & 0044) that the item and, for a folder, every
// folder and file in it all have, read through the held folder without following a link; links
// count as readable (their text is), and so does an item that is gone. A folder that cannot be
// opened counts as unreadable. Throws FileError.
mode_t readableByAll(const HeldItem& item);
// Extended attributes of the held item itself (a link is not followed), as getXattr and its kin.
std::optional<std::string> getXattr(const HeldItem& item, const std::string& name);
void setXattr(const HeldItem& item, const std::string& name, std::string_view value);
void removeXattr(const HeldItem& item, const std::string& name);
// The error with its paths through the held folder naming the folder by its path.
FileError namedByPath(const FileError& error, const HeldItem& item);
// For work done on heldPath() or heldFolderPath(): inside a catch block, throws the FileError or
// MoveIncomplete being handled again with each path through the items' held folders named by the
// folder's own path, as the user knows it; anything else goes on as it is.
[[noreturn]] void rethrowNamedByPath(std::initializer_list<const HeldItem*> items);

// ---- queries ------------------------------------------------------------------------------

enum class ItemType { none, regular, directory, symlink, other };
// Type of the item itself (lstat) or of what it leads to (stat).
ItemType itemType(const std::string& path, bool followLinks);
bool itemExists(const std::string& path, bool followLinks);
struct ItemAttributes {
  ItemType type = ItemType::none;
  std::uint64_t size = 0;
  double modified = 0;     // seconds since 1970, with the fraction
  mode_t permissions = 0;  // mode & 07777
  uid_t owner = 0;
  gid_t group = 0;
};
// Attributes of the item itself (followLinks false) or of what it leads to. Throws FileError.
ItemAttributes itemAttributes(const std::string& path, bool followLinks);
// chmod; throws FileError.
void setPermissions(const std::string& path, mode_t mode);
// Names in a folder (no "." or ".."), sorted bytewise. Throws FileError.
std::vector<std::string> directoryContents(const std::string& path);
// A regular file (links followed) that the caller may execute.
bool isExecutableFile(const std::string& path);
// Target text of a symbolic link, nothing when the path is not a readable link.
std::optional<std::string> readLink(const std::string& path);
// How old a file's times must be at a read for its identity to stand for what was read: file
// systems stamp from a coarse clock, some in whole seconds (or two), so a file changed again soon
// after may keep every time it had.
inline constexpr std::int64_t kSettledNanos = 2'000'000'000;
// A file as the system tells files apart, and its content as last changed: while a descriptor
// holds it open no other file can take its identity, and any write to it (or change of its
// attributes) moves its change time, which no unprivileged caller can set back.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the epoch
  std::int64_t changed = 0;   // nanoseconds since the epoch
  mode_t mode = 0;            // type and permission bits
  uid_t owner = 0;
  nlink_t links = 0;
  bool operator==(const FileIdentity&) const = default;
  // The same file, whatever has happened to its content since.
  bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  // Whether a read of the file begun at `readAt` (nanoseconds since the epoch, taken before the
  // file was looked at) may be known by this identity afterwards: only when both its times were
  // at least kSettledNanos old then.
  bool settledAt(std::int64_t readAt) const {
    return modified <= readAt - kSettledNanos && changed <= readAt - kSettledNanos;
  }
};
// The identity a stat of the file gives.
inline FileIdentity identityOf(const struct stat& st) {
  const auto nanos = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{st.st_dev,         st.st_ino,  st.st_size, nanos(st.st_mtim),
                      nanos(st.st_ctim), st.st_mode, st.st_uid,  st.st_nlink};
}
// Of the item at the path, or of what it leads to; nothing when it cannot be examined.
std::optional<FileIdentity> pathIdentity(const std::string& path, bool followLinks);
// Of the file open on the descriptor; nothing when it cannot be examined.
std::optional<FileIdentity> fileIdentity(int fd);
// Of the held item itself (a link is not followed); nothing when it is gone.
std::optional<FileIdentity> itemIdentity(const HeldItem& item);
// renameItem, only while the item is the file `expected` (device and inode), for putting back
// what we renamed: FileError EAGAIN when its name holds another item now. Another item that
// takes the name at the moment of the rename goes back under it, EAGAIN too.
void renameItem(const HeldItem& item, const std::string& newName, const FileIdentity& expected);

// ---- paths --------------------------------------------------------------------------------

// Expands a leading "~" to the home folder, drops empty and "." components, resolves ".."
// lexically (above the root stays at the root) and drops a trailing "/". No link is resolved.
std::string standardizePath(std::string_view path);
// Standardizes, taking a relative path from the working folder. No link is resolved.
std::string absolutePath(std::string_view path);
// Standardizes, then resolves every symbolic link of the part that exists; a missing tail is
// kept as it stands. Relative paths are taken from the working folder.
std::string resolvePath(std::string_view path);
// Last component ("" for "/"), parent folder ("/" for "/x"), joined path.
std::string lastPathComponent(std::string_view path);
std::string parentPath(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name);
// Extension after the last "." of the last component ("" when none or a leading dot only).
std::string pathExtension(std::string_view path);

// ---- extended attributes ------------------------------------------------------------------
// Names without a Linux namespace ("com.apple.FinderInfo") are kept in the "user." namespace.
// Failures throw FileError (ENOTSUP where the file system has none).

std::optional<std::string> getXattr(const std::string& path, const std::string& name, bool followLinks = true);
void setXattr(const std::string& path, const std::string& name, std::string_view value, bool followLinks = true);
// Removing an absent attribute is not an error.
void removeXattr(const std::string& path, const std::string& name, bool followLinks = true);
// Names as the caller gave them (the "user." prefix that was added is taken off again).
std::vector<std::string> listXattrs(const std::string& path, bool followLinks = true);

// ---- item flags ---------------------------------------------------------------------------
// The resource values NSURLIsHiddenKey and NSURLHasHiddenExtensionKey and the owner-write change.

// The desktop's convention: an item is hidden when its name starts with "." or when its parent
// folder's ".hidden" file lists its name (one name a line).
inline constexpr std::size_t kMaxHiddenListBytes = 1 << 20;
// The names a ".hidden" file lists, in file order, repeats and empty lines dropped. A name is the
// whole line: spaces and a carriage return belong to it.
std::vector<std::string> hiddenNames(std::string_view content);
// Whether the item is hidden. A ".hidden" that is not a regular file, is a link or is longer than
// kMaxHiddenListBytes lists nothing.
// Whether `name` is one of the hidden names our own copies, moves and new files work under
// until they are done: someone's work in progress, or its leftover, never a user's item.
bool isWorkInProgressName(std::string_view name);
bool isHidden(const std::string& path);
bool isHidden(const HeldItem& item);
// Adds the name to, or takes it off, the parent's ".hidden" list. A name is added by appending
// its line, so lines others append at the same time all stay; a line is taken off by writing the
// list anew beside it and swapping it in, with owner, mode and every other line (empty ones
// too) kept, and again when the list changed meanwhile. A new list is 0644 and, made by root,
// belongs to the folder's owner. A name starting with "." stays hidden: its name decides. Throws
// FileError: EINVAL for a name holding a line feed, ELOOP for a ".hidden" that is a link,
// EFBIG for one that is too long to be rewritten whole.
void setHidden(const std::string& path, bool hidden);
void setHidden(const HeldItem& item, bool hidden);
// An item moved or renamed by us keeps being hidden: when its old folder's list names it, the
// line goes and its new name is listed in the new folder's list (in place, when the folder is
// the same). Best effort: a list that cannot be read or written is left as it is.
void carryHiddenLine(const std::string& fromFolder, const std::string& fromName, const std::string& toFolder,
                     const std::string& toName);

// Removes the folder's ".hidden" list when it names nothing the folder holds (the list of a
// folder whose items were all moved out); checked by identity, so a list saved anew meanwhile
// stays. Best effort.
void dropHiddenList(const std::string& folder);

// Whether the name's extension is hidden: a flag of the item's Finder information
// ("com.apple.FinderInfo", flags bit 0x0010), on the item itself (a link is not followed).
bool hasHiddenExtension(const std::string& path);
bool hasHiddenExtension(const HeldItem& item);
// Sets or clears that flag, keeping the rest of the Finder information. FileError ENOTSUP where
// the file system keeps no extended attributes.
void setHasHiddenExtension(const std::string& path, bool hidden);
void setHasHiddenExtension(const HeldItem& item, bool hidden);

// Adds permission bits to the item itself: the item is opened without following a link and the
// change goes to what was opened, so a link swapped in meanwhile never has its target changed
// (FileError ELOOP for a link). Returns the new mode & 07777.
mode_t addPermissions(const std::string& path, mode_t bits);
mode_t addPermissions(const HeldItem& item, mode_t bits);

// ---- user folders -------------------------------------------------------------------------

enum class UserFolder { applicationSupport, desktop, documents, downloads };
// $HOME (the password database when unset).
std::string homeDirectory();
// "Library/Application Support", "Desktop", "Documents", "Downloads" below the home folder.
// Not created.
std::string userFolder(UserFolder kind);
// Where a fixed system path such as "/System/Applications/TextEdit.app" or "/Library/Input
// Methods" lies on this machine: below the simulated system root ("/" unless a test moved it,
// area "system" "root"). Standardized; a relative path is returned standardized as it is.
std::string fixedSystemPath(std::string_view path);
// $TMPDIR when set and absolute, else "/tmp"; no trailing "/".
std::string temporaryDirectory();
// The user's runtime folder, $XDG_RUNTIME_DIR, when it is set, absolute and a folder of the real
// user in which neither its group nor others may write; nothing otherwise.
std::optional<std::string> userRuntimeDirectory();

// ---- trash (freedesktop layout under $XDG_DATA_HOME/Trash, default ~/.local/share/Trash) ---

std::string trashDirectory();
// Moves the item into the trash's files/ folder under a free name (shortened when
// "<name>.trashinfo" would be too long) and records its original path and deletion time in
// info/<name>.trashinfo. Returns the item's new path.
// Throws FileError.
// Records and leftovers of trashing that was killed midway (records naming no entry, hidden
// partial copies in files/, files a move took aside in the item's folder) are swept first once
// nobody holds them and they are a minute old. The record is locked while its item is moved.
std::string trashItem(const std::string& path);
std::string trashItem(const HeldItem& item);
// Moves a folder that is empty to the trash: its entry there is a new folder with its mode,
// owner and times, and the folder itself is removed only while it is still empty, so an item
// that arrives meanwhile is never trashed: FileError ENOTEMPTY then, and nothing is in the
// trash. `beforeRemoval` runs once the entry is made, just before the folder is removed. With
// `checked`, only that folder goes: another one under its name now is FileError EAGAIN.
std::string trashEmptyFolder(const std::string& path, const std::function<void()>& beforeRemoval = {});
std::string trashEmptyFolder(const HeldItem& item, const std::function<void()>& beforeRemoval = {},
                             const std::optional<FileIdentity>& checked = std::nullopt);

// ---- watches of the folders on a path ----------------------------------------------------

// An inotify watch of one folder on a path, and the name in it the path goes on with.
struct ChainWatch {
  int watch = -1;
  std::string folder;
  std::string name;
};
struct FolderChain {
  std::vector<ChainWatch> watches;  // those made, from the top down
  bool complete = false;            // every folder on the way is watched
};
// Length of the first of `roots` that the path lies below (trailing slashes of a root aside); 0
// when it lies below none. Only an absolute root other than "/" counts; null roots are skipped.
std::size_t chainRoot(std::string_view path, const std::vector<const char*>& roots);
// Watches (inotify_add_watch with `mask`) each folder of the absolute path from the first of
// `roots` it lies below (from "/" when none) down to the folder holding its last component. The
// root's own watch tells its renaming; what lies above it is taken as fixed, as watching a busy
// folder such as /tmp would queue every name made there. Stops at a "." or ".." component or a
// watch that cannot be made: the watches made until then are the caller's to drop (another user
// of the same inotify instance may share them).
FolderChain watchFolderChain(int inotifyFd, std::string_view path, const std::vector<const char*>& roots,
                             std::uint32_t mask);
// Whether the folder is reached through no link: it is the absolute path realpath(3) gives. A
// folder reached through one can be swapped for another with no event in any watched folder.
bool reachedDirectly(const std::string& folder);

}  // namespace platform::files
