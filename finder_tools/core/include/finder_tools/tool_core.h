#pragma once
// ToolCore: the one object that touches files for the Finder tools. Every tool operation goes
// through it; it keeps no copy of the tools preferences (each operation reads the file, each
// change is written back at once).
//
// Paths are absolute std::filesystem::path values in standardized form (the "file URLs" of the
// tools). Operations either return or throw: ToolFailure with a finished message, or a platform
// file error passed on unchanged.
//
// The operations are spread over several sources under src/: tool_core.cpp holds the
// preferences store and path resolution; file, image and document operations live in their own.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finder_tools/actions.h"
#include "finder_tools/records.h"
#include "platform/files.h"
#include "platform/graphics.h"
#include "platform/images.h"

namespace finder_tools {

// "Nivola/FinderTools/preferences.json" in the user's Application Support folder.
std::filesystem::path toolPreferencesURL();

// Where the system tools the tools run are on this machine, by their fixed path: the archivers
// and the icon compiler are small programs of ours in the bundle ("Contents/Helpers"), the screen
// capture tool is looked for below the system root (absent here, so its start fails).
std::map<std::string, std::filesystem::path, std::less<>> defaultSystemTools();

// The longest preferences file read; a longer one counts as damaged. Far above anything the tools
// write themselves (256 cut items of the longest paths the file system takes, escaped).
inline constexpr std::size_t maxPreferencesBytes = 8 << 20;

class ToolCore final {
 public:
  using Path = std::filesystem::path;
  // Encodes the image at the first path as WebP into the second; throws on failure.
  using WebpEncoder = std::function<void(const Path& source, const Path& destination)>;

  // Reads and creates nothing.
  explicit ToolCore(Path store);
  ToolCore(const ToolCore&) = delete;
  ToolCore& operator=(const ToolCore&) = delete;

  // Preferences store.

  // The stored preferences, or the defaults when the file is missing, unreadable, malformed or
  // longer than maxPreferencesBytes.
  ToolPreferences load() const;
  // Writes the whole record atomically, then gives the file mode 0600. A present file that
  // cannot be read as preferences is first moved aside ("preferences.damaged.json"), never
  // overwritten. A record longer than maxPreferencesBytes is not written (FileError EFBIG).
  void save(const ToolPreferences& preferences) const;

  // Path resolution and checks.

  // A request path text as a standardized path; "文件路径无效" unless absolute, free of NUL
  // and at most 8192 bytes.
  Path url(std::string_view path) const;
  // An item that is there (a dangling symbolic link counts).
  Path source(std::string_view path) const;
  // A folder, symbolic links resolved as holdItem follows them (FileError ELOOP for a link others
  // could have put on the way).
  Path directory(std::string_view path) const;
  // The folder an action works in; nothing when there is neither a selection nor a target.
  std::optional<Path> operationLocation(const std::vector<Path>& items, const std::optional<std::string>& target) const;
  // The folder of a destination value ("builtin:…" or "favorite:…").
  Path destination(std::string_view value) const;
  const TerminalApplication& terminalApplication(std::string_view identifier) const;
  std::string templateIdentifier(const SavedTemplate& savedTemplate) const;
  SavedTemplate savedTemplate(std::string_view identifier) const;
  // Refuses the protected system paths and the home folder itself.
  void editable(const Path& item) const;
  // The item held through its folder (opened once, no link on the way that others could have
  // put there), refused as editable() refuses it where that folder really is. Whatever then
  // happens to the folders above it, what is changed through it is what was checked.
  platform::files::HeldItem editableItem(const Path& item) const;
  // A free name for a new item in the folder; nothing is created.
  Path unique(const Path& folder, std::string_view name) const;
  // Moves an item made in a private folder of ours into the folder `beside` is held in, under
  // `name` or the next free one there; an item that takes the name meanwhile is never replaced.
  // Its new path, by the folder's path.
  Path putInPlace(const Path& made, const platform::files::HeldItem& beside, std::string_view name) const;
  // A request's paths as the selection: at most 256, repeats and nested items dropped.
  std::vector<Path> selected(const std::vector<std::string>& paths) const;

  // File operations. Nothing existing is ever replaced: new names come from unique(), and a
  // change prepared earlier (a cut, a rename plan) goes ahead only while every item still has
  // the size and modification time it had then.

  // A new file holding `content`, created exclusively under a free name in the folder held as
  // holdItem holds an item's (FileError ELOOP for a link others could have put on its path).
  Path create(const Path& folder, std::string_view name, std::string_view content) const;
  // Copies or moves the items into the folder; the items' new paths, in order. A move across file
  // systems that had to leave part of an item behind fails naming what stays, its copy in place.
  // Each item is held in its folder, and the folder too, once: the checks are made on what is held
  // and the item goes from the one to the other, whatever their paths lead to meanwhile.
  std::vector<Path> transfer(const std::vector<Path>& items, const Path& folder, bool move) const;
  // One held item into the folder `target` is held in, under `target`'s name or the next free one,
  // with the checks of the list form; the item's new path.
  Path transfer(const platform::files::HeldItem& item, const platform::files::HeldItem& target, bool move) const;
  // Size and modification time of the item itself (links not followed).
  CutItem fingerprint(const Path& item) const;
  // The numbered names of a batch rename; changes nothing.
  std::vector<RenameStep> renamePlan(const std::vector<Path>& items, std::string_view prefix, std::int64_t start) const;
  // Carries a confirmed plan out after checking all of it, each item as held in its folder; on a
  // failed rename the earlier ones are undone. The destinations, in plan order.
  std::vector<Path> applyRename(const std::vector<RenameStep>& plan) const;
  // Remembers the items for paste(), replacing any earlier cut.
  void cut(const std::vector<Path>& items) const;
  // Moves the cut items into the folder, dropping each from the cut list once moved.
  std::vector<Path> paste(const Path& folder) const;
  // Finder label number (0-7) of a colour name, or ToolFailure "标签颜色无效".
  int labelNumber(std::string_view colour) const;
  void setLabel(const std::vector<Path>& items, std::string_view colour) const;
  // The label number an item carries (0: none).
  int label(const Path& item) const;
  // The coloured folder picture of a colour name (128 by 128 points, drawn at whatever resolution
  // it is shown at); nothing for "default".
  std::optional<platform::graphics::Picture> folderIconPreset(std::string_view colour) const;

  // Runs a system tool (absolute path, no shell) in the folder, or the working folder when none,
  // with standard input from the null device. Returns on exit status 0; otherwise ToolFailure
  // with the first 2000 bytes of its standard error (or "系统工具执行失败" when they are not
  // UTF-8). A tool that cannot be started throws the platform error. A quit while it runs ends
  // it with what it started and throws ToolCancelled.
  void process(const std::string& tool, const std::vector<std::string>& arguments,
               const std::optional<Path>& directory) const;

  // Images, digests, QR codes, icon sets and documents. New files go under free names from
  // unique() and are created exclusively: nothing existing is replaced, and a failed write
  // removes only the file this call created.
  using Bitmap = platform::images::Bitmap;

  // "MD5: …\nSHA1: …\nSHA256: …\nSHA512: …" of a regular file, read once in 1 MiB blocks.
  // Anything else, a link too, is refused before it is opened (FileError EINVAL, EISDIR for a
  // folder). The file is held through its folder as holdItem holds it and read there.
  std::string hash(const Path& file) const;
  std::string hash(const platform::files::HeldItem& item) const;
  // The first picture of an image file, upright. Its declared size is checked against 1 to
  // 20,000 a side and 100,000,000 pixels before any pixel is allocated.
  Bitmap image(const Path& file) const;
  // The picture over white, every pixel opaque.
  Bitmap opaque(const Bitmap& image) const;
  // The picture scaled to fit a size × size square, centred, transparent around it.
  Bitmap square(const Bitmap& image, std::uint32_t size) const;
  // Writes the picture as the type ("public.png", "public.jpeg", "org.webmproject.webp") into a
  // new file at the destination (`mode` cut by the umask), lossy quality 0.92; JPEG over white.
  void encode(const Bitmap& image, const Path& destination, std::string_view type, mode_t mode = 0644) const;
  // The png, jpeg and webp actions: each item converted beside itself; the new files, in order.
  // Each item is held through its folder (a link as the item is followed only where holdItem
  // would follow one), read and written there; a new file is never more open to group and
  // others than its source.
  std::vector<Path> convert(const std::vector<Path>& items, std::string_view format) const;
  // A macOS (".iconset") or iOS (".appiconset") icon set folder beside the source, or an icns file,
  // held and made as convert() makes its files; the set is put in place whole.
  Path iconset(const Path& source, bool ios, bool icns) const;
  // "二维码.png" in the folder, held as create() holds it: the text as a QR code (level M, byte
  // mode), 10 pixels a module.
  Path qr(std::string_view text, const Path& folder) const;
  // A new empty "docx", "xlsx" or "pptx" document in the folder.
  Path office(const Path& folder, std::string_view name, std::string_view format) const;

  const Path store;
  WebpEncoder webpEncoder;
  // The system tool table process() starts its tools through; a fixed path not in it is started
  // as it is. Tests point entries at recording scripts.
  std::map<std::string, Path, std::less<>> systemTools = defaultSystemTools();
};

}  // namespace finder_tools
