// ToolCore: creating, copying, moving and renaming items, the cut list, Finder labels and the
// coloured folder picture.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>

#include <platform/files.h>

#include "base/fd.h"
#include "finder_tools/tool_core.h"

namespace finder_tools {

namespace {

namespace files = platform::files;
using Path = std::filesystem::path;

constexpr std::size_t kMaxNameBytes = 240;
constexpr std::size_t kMaxRenameItems = 256;
constexpr std::int64_t kNumberLimit = 10'000'000;
// A name that keeps being taken between choosing and using it is given up after this many tries.
constexpr int kNameAttempts = 64;

// A move that had to leave items at the source names this many of them.
constexpr std::size_t kLeftoversNamed = 10;

bool isFileExists(const files::FileError& error) { return error.errorNumber() == EEXIST; }

std::string leftoversMessage(const files::MoveIncomplete& error) {
  std::string message = "移动未完成：已复制到 " + error.destination() + "，以下项目仍留在原处，请核对：";
  const std::vector<std::string>& left = error.leftovers();
  for (std::size_t i = 0; i < left.size() && i < kLeftoversNamed; ++i) message += "\n" + left[i];
  if (left.size() > kLeftoversNamed) message += "\n……另有 " + std::to_string(left.size() - kLeftoversNamed) + " 项";
  return message;
}

std::string lastComponent(const Path& path) {
  std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

std::string resolvedText(const Path& path) { return files::resolvePath(path.string()); }

bool sameFingerprint(const CutItem& a, const CutItem& b) { return a.size == b.size && a.modified == b.modified; }

bool occupied(const Path& path) { return files::itemExists(path.string(), false); }

// Size and modification time of the held item itself, read through its folder.
CutItem heldFingerprint(const files::HeldItem& item) {
  try {
    const files::ItemAttributes attributes = files::itemAttributes(item.heldPath(), false);
    return {item.path(), attributes.size, attributes.modified};
  } catch (const files::FileError&) {
    files::rethrowNamedByPath({&item});
  }
}

bool sameFolder(const files::HeldItem& a, const files::HeldItem& b) {
  const std::optional<files::FileIdentity> first = files::fileIdentity(a.folder());
  const std::optional<files::FileIdentity> second = files::fileIdentity(b.folder());
  return first && second && first->sameFile(*second);
}

// The item, its links resolved, must not be the folder or hold it.
void refuseIntoItself(const std::string& itemText, const std::string& folderText) {
  // Every folder lies inside "/", whose own text already ends in the separator.
  const std::string inside = itemText.ends_with('/') ? itemText : itemText + "/";
  if (folderText == itemText || folderText.starts_with(inside)) throw ToolFailure("不能将文件夹放入自身");
}

// Moves or copies the held item into the folder `target` is held in, under `target`'s name or the
// next free one; the checks are made on what is held, so a folder on either path swapped for a link
// meanwhile leads nowhere else. With `cut`, the item must still have that fingerprint. The item's
// new path, or `url` for a move that finds it in the folder already.
Path placeHeld(const ToolCore& core, const Path& url, const files::HeldItem& item, const files::HeldItem& target,
               bool move, const CutItem* cut) {
  if (move) core.editable(item.path());
  if (cut && !sameFingerprint(heldFingerprint(item), *cut)) {
    throw ToolFailure("剪切后文件已发生变化，请重新选择：" + lastComponent(url));
  }
  if (move && sameFolder(item, target)) return url;
  refuseIntoItself(files::resolvePath(item.heldPath()), target.folderPath());
  // An item that takes the chosen name just before the rename is kept: the move or copy then
  // fails with EEXIST and the next free name is tried.
  for (int attempt = 1;; ++attempt) {
    const files::HeldItem to = target.sibling(core.unique(target.heldFolderPath(), target.name()).filename().string());
    try {
      if (move) {
        files::moveItem(item, to);
      } else {
        files::copyItem(item, to);
      }
      return to.path();
    } catch (const files::MoveIncomplete& error) {
      throw ToolFailure(leftoversMessage(error));
    } catch (const files::FileError& error) {
      if (!isFileExists(error) || attempt == kNameAttempts || !files::itemExists(to.heldPath(), false)) throw;
    }
  }
}

// transfer(), each item checked and moved as it is held, after `cut` (a paste) the fingerprint
// each item must still have.
std::vector<Path> transferItems(const ToolCore& core, const std::vector<Path>& items, const Path& folderURL, bool move,
                                const std::vector<CutItem>& cut) {
  const Path folder = core.directory(folderURL.string());
  // Held once, at the first item: every item lands in the folder that was checked.
  std::optional<files::HeldItem> into;
  std::vector<Path> result;
  result.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Path& item = items[i];
    std::optional<files::HeldItem> held;
    if (move) {
      held.emplace(core.editableItem(item));
    } else {
      // "/" has no folder to be held in: the check on its path is the one it gets.
      refuseIntoItself(resolvedText(item), folder.string());
      held.emplace(files::holdItem(core.url(item.string()).string()));
    }
    const std::string name = lastComponent(item);
    if (!into) into.emplace(files::holdItem(files::joinPath(folder.string(), name)));
    result.push_back(placeHeld(core, item, *held, into->sibling(name), move, i < cut.size() ? &cut[i] : nullptr));
  }
  return result;
}

constexpr std::array<std::pair<std::string_view, int>, 8> kLabels = {{
    {"default", 0},
    {"gray", 1},
    {"green", 2},
    {"purple", 3},
    {"blue", 4},
    {"yellow", 5},
    {"red", 6},
    {"orange", 7},
}};

// The Finder keeps the label in bits 1-3 of byte 9 of the 32-byte Finder information.
constexpr const char* kFinderInfo = "com.apple.FinderInfo";
constexpr std::size_t kFinderInfoSize = 32;
constexpr std::size_t kLabelByte = 9;

}  // namespace

Path ToolCore::create(const Path& folder, std::string_view name, std::string_view content) const {
  // Made in the folder as it is held once: no link others could have put on its path is followed.
  const files::HeldItem into = files::holdItem(unique(folder, name).string());
  const Path target = unique(into.heldFolderPath(), name);
  // The file gets its name only once it is whole, and never an item's that appeared under the
  // name meanwhile (EEXIST); a failed write leaves nothing behind.
  try {
    files::NewFile file(target.string());
    file.write(content);
    file.publish();
  } catch (const files::FileError&) {
    files::rethrowNamedByPath({&into});
  }
  return Path(into.folderPath()) / target.filename();
}

std::vector<Path> ToolCore::transfer(const std::vector<Path>& items, const Path& folderURL, bool move) const {
  return transferItems(*this, items, folderURL, move, {});
}

Path ToolCore::transfer(const files::HeldItem& item, const files::HeldItem& target, bool move) const {
  return placeHeld(*this, item.path(), item, target, move, nullptr);
}

CutItem ToolCore::fingerprint(const Path& item) const {
  const files::ItemAttributes attributes = files::itemAttributes(item.string(), false);
  return {item.string(), attributes.size, attributes.modified};
}

std::vector<RenameStep> ToolCore::renamePlan(const std::vector<Path>& items, std::string_view prefix,
                                             std::int64_t start) const {
  const auto count = static_cast<std::int64_t>(items.size());
  if (items.empty() || items.size() > kMaxRenameItems || start < 0 || start >= kNumberLimit ||
      start + count > kNumberLimit) {
    throw ToolFailure("批量命名的文件数量或起始编号无效");
  }
  unique(files::temporaryDirectory(), std::string(prefix) + "1");

  std::vector<RenameStep> plan;
  std::set<std::string> destinations;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Path& item = items[i];
    editable(item);
    const bool folder = files::itemAttributes(item.string(), false).type == files::ItemType::directory;
    std::string name = std::string(prefix) + std::to_string(start + static_cast<std::int64_t>(i));
    const std::string extension = files::pathExtension(item.filename().string());
    if (!folder && !extension.empty()) name += "." + extension;
    const Path destination = files::standardizePath((item.parent_path() / name).string());
    if (name.size() > kMaxNameBytes || !destinations.insert(destination.string()).second) {
      throw ToolFailure("目标名称重复或过长");
    }
    if (destination != item && occupied(destination)) {
      throw ToolFailure("目标文件已存在：" + name + "。请更改名称或编号，原文件尚未修改。");
    }
    plan.push_back({item, destination, fingerprint(item)});
  }
  return plan;
}

std::vector<Path> ToolCore::applyRename(const std::vector<RenameStep>& plan) const {
  static const std::string kChanged = "预览后文件发生变化，请重新预览；尚未修改任何文件";
  // Each item is held in its folder and checked there; the renames then happen in the folders
  // that were checked.
  std::vector<files::HeldItem> held;
  held.reserve(plan.size());
  // What each name held when it was checked: a rollback puts back only these.
  std::vector<files::FileIdentity> identities;
  identities.reserve(plan.size());
  for (const RenameStep& step : plan) {
    files::HeldItem item = editableItem(step.source);
    if (!sameFingerprint(heldFingerprint(item), step.fingerprint)) throw ToolFailure(kChanged);
    const std::optional<files::FileIdentity> identity = files::itemIdentity(item);
    if (!identity) throw ToolFailure(kChanged);
    identities.push_back(*identity);
    if (step.source.parent_path() != step.destination.parent_path()) throw ToolFailure(kChanged);
    if (step.destination != step.source &&
        files::itemExists(item.sibling(lastComponent(step.destination)).heldPath(), false)) {
      throw ToolFailure(kChanged);
    }
    held.push_back(std::move(item));
  }

  // The steps renamed so far, by index.
  std::vector<std::size_t> done;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const RenameStep& step = plan[i];
    if (step.destination == step.source) continue;
    try {
      files::moveItem(held[i], held[i].sibling(lastComponent(step.destination)));
      done.push_back(i);
    } catch (const std::exception& error) {
      // Undone in the folders that were checked, and only for what this rename moved: an item
      // that is not ours under a new name stays there and is named.
      std::vector<std::string> kept;
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        const RenameStep& renamed = plan[*it];
        try {
          files::renameItem(held[*it].sibling(lastComponent(renamed.destination)), held[*it].name(), identities[*it]);
        } catch (const std::exception&) {
          kept.push_back(renamed.destination.string());
        }
      }
      if (kept.empty()) throw ToolFailure("批量重命名未完成，已恢复原名称：" + failureDetail(error));
      std::string message = "批量重命名被中断。以下文件保留新名称，请核对：";
      for (const std::string& path : kept) message += "\n" + path;
      throw ToolFailure(message);
    }
  }

  std::vector<Path> result;
  result.reserve(plan.size());
  for (const RenameStep& step : plan) result.push_back(step.destination);
  return result;
}

void ToolCore::cut(const std::vector<Path>& items) const {
  ToolPreferences preferences = load();
  std::vector<CutItem> list;
  list.reserve(items.size());
  for (const Path& item : items) {
    editable(item);
    list.push_back(fingerprint(item));
  }
  preferences.cut = std::move(list);
  save(preferences);
}

std::vector<Path> ToolCore::paste(const Path& folder) const {
  ToolPreferences preferences = load();
  if (preferences.cut.empty()) throw ToolFailure("尚未剪切文件");
  std::vector<Path> result;
  while (!preferences.cut.empty()) {
    const CutItem entry = preferences.cut.front();
    const Path item = source(entry.path);
    for (Path& moved : transferItems(*this, {item}, folder, true, {entry})) result.push_back(std::move(moved));
    preferences.cut.erase(preferences.cut.begin());
    save(preferences);
  }
  return result;
}

int ToolCore::labelNumber(std::string_view colour) const {
  for (const auto& [name, number] : kLabels) {
    if (name == colour) return number;
  }
  throw ToolFailure("标签颜色无效");
}

void ToolCore::setLabel(const std::vector<Path>& items, std::string_view colour) const {
  const int number = labelNumber(colour);
  for (const Path& item : items) {
    // Checked, read and written in the folder it is held in.
    const files::HeldItem held = editableItem(item);
    std::string info = files::getXattr(held, kFinderInfo).value_or(std::string());
    info.resize(kFinderInfoSize, '\0');
    auto byte = static_cast<unsigned char>(info[kLabelByte]);
    byte = static_cast<unsigned char>((byte & ~0x0E) | (number << 1));
    info[kLabelByte] = static_cast<char>(byte);
    if (info == std::string(kFinderInfoSize, '\0')) {
      files::removeXattr(held, kFinderInfo);
    } else {
      files::setXattr(held, kFinderInfo, info);
    }
  }
}

int ToolCore::label(const Path& item) const {
  const std::optional<std::string> info = files::getXattr(item.string(), kFinderInfo, false);
  if (!info || info->size() <= kLabelByte) return 0;
  return (static_cast<unsigned char>((*info)[kLabelByte]) >> 1) & 0x07;
}

std::optional<platform::graphics::Picture> ToolCore::folderIconPreset(std::string_view colour) const {
  namespace graphics = platform::graphics;
  static constexpr std::array<std::string_view, 7> kColours = {"red",  "orange", "yellow", "green",
                                                               "blue", "purple", "gray"};
  if (colour == "default") return std::nullopt;
  if (std::find(kColours.begin(), kColours.end(), colour) == kColours.end()) {
    throw ToolFailure("文件夹图标颜色无效");
  }
  const graphics::Color front = graphics::systemColor(colour).value();
  const graphics::Color back = front.blended(0.25, graphics::Color{0, 0, 0, 1});
  graphics::Picture picture;
  picture.size = {128, 128};
  picture.originBottomLeft = true;
  picture.draw = [front, back](graphics::Canvas& canvas) {
    canvas.fill(graphics::Path::roundedRect({7, 23, 114, 80}, 9, 9), back);  // the back
    canvas.fill(graphics::Path::roundedRect({7, 84, 54, 23}, 7, 7), back);   // the tab
    canvas.fill(graphics::Path::roundedRect({7, 20, 114, 72}, 9, 9), front);
  };
  return picture;
}

}  // namespace finder_tools
