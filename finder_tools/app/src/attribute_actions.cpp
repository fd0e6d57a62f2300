// The branches that change the selected items themselves: icon, colour label, flags and
// permissions, names, place (flattening) and existence (Trash, permanent deletion), and the
// information alert.
#include <sys/stat.h>

#include <cerrno>

#include <platform/files.h>
#include <platform/graphics.h>
#include <platform/ui.h>
#include <platform/workspace.h>

#include "finder_tools/actions.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "nivola_tools/names.h"

namespace nivola_tools {

namespace {

namespace files = platform::files;
namespace graphics = platform::graphics;
using finder_tools::ActionFamily;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;

// A name that keeps being taken between choosing and using it is given up after this many tries.
constexpr int kNameAttempts = 64;

std::string lastComponent(const Path& path) {
  std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

std::string shownName(const Path& path) { return repairedUTF8(lastComponent(path)); }

// Entries of the two colour choosers and the value each one stands for ("" for the custom picture).
const std::vector<std::pair<std::string, std::string>>& iconChoices() {
  static const std::vector<std::pair<std::string, std::string>> choices = {
      {"选择自有图片…", ""}, {"恢复系统图标", "default"}, {"红色", "red"},
      {"橙色", "orange"},    {"黄色", "yellow"},          {"绿色", "green"},
      {"蓝色", "blue"},      {"紫色", "purple"},          {"灰色", "gray"},
  };
  return choices;
}

const std::vector<std::pair<std::string, std::string>>& labelChoices() {
  static const std::vector<std::pair<std::string, std::string>> choices = {
      {"清除颜色标签", "default"}, {"红色", "red"},  {"橙色", "orange"}, {"黄色", "yellow"},
      {"绿色", "green"},           {"蓝色", "blue"}, {"紫色", "purple"}, {"灰色", "gray"},
  };
  return choices;
}

std::vector<std::string> titlesOf(const std::vector<std::pair<std::string, std::string>>& choices) {
  std::vector<std::string> titles;
  for (const auto& choice : choices) titles.push_back(choice.first);
  return titles;
}

// A decoded picture as an image whose size in points is its size in pixels.
graphics::Picture pictureOf(platform::images::Bitmap bitmap) {
  bitmap.pointWidth = bitmap.width;
  bitmap.pointHeight = bitmap.height;
  graphics::Picture picture;
  picture.size = {static_cast<double>(bitmap.width), static_cast<double>(bitmap.height)};
  picture.draw = [bitmap = std::move(bitmap)](graphics::Canvas& canvas) {
    canvas.drawImage(bitmap, graphics::Rect{0, 0, bitmap.pointWidth, bitmap.pointHeight},
                     platform::graphics::Interpolation::high);
  };
  return picture;
}

std::string folderIcon(ToolCore& core, const ActionCall& call) {
  // Each folder is held once: it is checked and given its icon where it was found.
  std::vector<files::HeldItem> held;
  for (const Path& item : call.selection) {
    std::optional<files::HeldItem> folder;
    try {
      folder.emplace(files::holdItem(item.string()));
    } catch (const files::FileError&) {
      throw ToolFailure("请选择文件夹");
    }
    if (files::itemType(folder->heldPath(), false) != files::ItemType::directory) throw ToolFailure("请选择文件夹");
    held.push_back(std::move(*folder));
  }
  std::optional<std::string> value = call.request.value;
  if (!value) {
    const std::optional<std::size_t> chosen = choose("文件夹图标", titlesOf(iconChoices()));
    if (!chosen) return cancelled;
    value = *chosen == 0 ? std::string("custom") : iconChoices()[*chosen].second;
  }

  std::optional<graphics::Picture> picture;
  if (*value == "custom") {
    const std::vector<Path> chosen =
        pick("选择图标图片", false, false, std::vector<std::string>{"public.image"}, false);
    if (chosen.empty()) return cancelled;
    picture = pictureOf(core.image(chosen.front()));
  } else {
    picture = core.folderIconPreset(*value);
  }

  for (std::size_t i = 0; i < held.size(); ++i) {
    core.editable(call.selection[i]);
    core.editable(held[i].path());
    if (!platform::workspace::setIcon(picture, held[i])) {
      throw ToolFailure("图标写入失败：" + shownName(call.selection[i]));
    }
  }
  return completionMessage(call);
}

std::string folderLabel(ToolCore& core, const ActionCall& call) {
  std::optional<std::string> value = call.request.value;
  if (!value) {
    const std::optional<std::size_t> chosen = choose("颜色标签", titlesOf(labelChoices()));
    if (!chosen) return cancelled;
    value = labelChoices()[*chosen].second;
  }
  core.setLabel(call.selection, *value);
  return completionMessage(call);
}

std::string fileInfo(ToolCore& core, const ActionCall& call) {
  std::string text;
  for (const Path& item : call.selection) {
    // Held through its folder: no link others could have put on the way is followed, and what is
    // digested is the item whose attributes were read.
    const files::HeldItem held = files::holdItem(item.string());
    files::ItemAttributes attributes;
    try {
      attributes = files::itemAttributes(held.heldPath(), false);
    } catch (const files::FileError&) {
      files::rethrowNamedByPath({&held});
    }
    const std::string digests =
        attributes.type == files::ItemType::regular ? core.hash(held) : "文件夹／链接不计算校验值";
    if (!text.empty()) text += "\n\n";
    text += shownName(item) + "\n" + repairedUTF8(item.string()) + "\n" + std::to_string(attributes.size) + " 字节\n" +
            digests;
  }
  if (alert("文件信息", text, {"关闭", "拷贝信息"}) == 1) {
    platform::ui::Pasteboard pasteboard = platform::ui::Pasteboard::general();
    pasteboard.clearContents();
    if (!pasteboard.setString(text)) throw ToolFailure("无法写入剪贴板");
  }
  return completionMessage(call);
}

std::string flipFlag(ToolCore& core, const ActionCall& call) {
  const bool hiddenFlag = call.request.action == "hidden";
  for (const Path& item : call.selection) {
    const files::HeldItem held = core.editableItem(item);
    bool current = false;
    try {
      current = hiddenFlag ? files::isHidden(held) : files::hasHiddenExtension(held);
    } catch (const files::FileError&) {
      // An unreadable flag counts as unset: the item gets it.
    }
    if (hiddenFlag) {
      files::setHidden(held, !current);
    } else {
      files::setHasHiddenExtension(held, !current);
    }
  }
  return completionMessage(call);
}

std::string makeWritable(ToolCore& core, const ActionCall& call) {
  static const std::string kLink = "不修改符号链接目标权限";
  for (const Path& item : call.selection) {
    const files::HeldItem held = core.editableItem(item);
    try {
      // The mode is read from, and changed on, the item as opened in the folder that was
      // checked: a link there is refused, never followed.
      files::addPermissions(held, S_IWUSR);
    } catch (const files::FileError& error) {
      if (error.errorNumber() == ELOOP) throw ToolFailure(kLink);
      throw;
    }
  }
  return completionMessage(call);
}

std::string repairName(ToolCore& core, const ActionCall& call) {
  for (const Path& item : call.selection) {
    core.editable(item);
    // The item keeps its own bytes for the move; only what is shown is repaired.
    const std::string name = shownName(item);
    const std::optional<std::string> answer = ask("核对修复后的名称：" + name, repairSuggestion(name));
    if (!answer || *answer == name) continue;
    // Held once the question is answered: the name is given in the folder that was checked.
    const files::HeldItem held = core.editableItem(item);
    for (int attempt = 1;; ++attempt) {
      const Path url = core.unique(held.folderPath(), *answer);
      try {
        files::renameItem(held, url.filename().string());
        break;
      } catch (const files::FileError& error) {
        // An item that took the name meanwhile is kept; the next free name is tried.
        if (error.errorNumber() != EEXIST || attempt == kNameAttempts || !files::itemExists(url.string(), false)) throw;
      }
    }
  }
  return completionMessage(call);
}

std::string batchRename(ToolCore& core, const ActionCall& call) {
  const auto options = renameOptions();
  if (!options) return cancelled;
  const std::vector<finder_tools::RenameStep> plan = core.renamePlan(call.selection, options->first, options->second);
  if (!confirmRename(plan)) return cancelled;
  reveal(core.applyRename(plan));
  return completionMessage(call);
}

std::string flatten(ToolCore& core, const ActionCall& call) {
  if (alert("解散文件夹", "将内容移到各自上级目录；重名项目自动改名，仅空文件夹移入废纸篓。", {"取消", "继续"}) != 1) {
    return cancelled;
  }
  for (const Path& item : call.selection) {
    core.editableItem(item);
    (void)core.directory(item.string());  // only a folder is flattened
    // The folder itself is entered through no link that another user could have put on the way
    // (the selected item may be one), and held in its parent: every item leaves the one and lands
    // in the other as they were checked, whatever their paths lead to meanwhile.
    const files::HeldItem inside = files::holdItem((item / ".hidden").string());
    const files::HeldItem folder = core.editableItem(inside.folderPath());
    const std::optional<files::FileIdentity> entered = files::fileIdentity(inside.folder());
    const std::optional<files::FileIdentity> named = files::itemIdentity(folder);
    if (!entered || !named || !entered->sameFile(*named)) {
      throw files::FileError(EAGAIN, "flatten", folder.path());
    }
    // Each move is no-replace under a free name; a failed one leaves it and everything after it
    // in the folder.
    std::vector<std::string> names;
    try {
      names = files::directoryContents(inside.heldFolderPath());
    } catch (const files::FileError&) {
      files::rethrowNamedByPath({&inside});
    }
    for (const std::string& name : names) {
      const files::HeldItem child = inside.sibling(name);
      // The folder's hidden list is not an item: its lines go along with the items they name. A
      // folder or link of that name is an ordinary item.
      if (name == ".hidden" && files::itemType(child.heldPath(), false) == files::ItemType::regular) continue;
      // A copy or new file being made in the folder stays with it (and so does the folder).
      if (files::isWorkInProgressName(name)) continue;
      core.transfer(child, folder.sibling(name), true);
    }
    files::dropHiddenList(inside.heldFolderPath());
    // Only a folder left empty goes: anything that arrived meanwhile, even at the last moment,
    // stays where it is.
    try {
      // The folder that was emptied, not one another user has put under its name since.
      files::trashEmptyFolder(folder, {}, entered);
    } catch (const files::FileError& error) {
      if (error.errorNumber() == ENOTEMPTY) {
        throw ToolFailure("文件夹中仍有项目，未移入废纸篓：" + shownName(folder.path()));
      }
      throw;
    }
  }
  return completionMessage(call);
}

std::string removal(ToolCore& core, const ActionCall& call) {
  const bool trash = call.request.action == "trash";
  const std::string title = finder_tools::actionTitle(call.request.action);
  const bool confirmed =
      trash ? confirmFileList(title, "可从废纸篓恢复。", call.selection, "移到废纸篓")
            : confirmFileList(title, "无法从废纸篓恢复，请核对完整文件列表。", call.selection, "永久删除");
  if (!confirmed) return cancelled;
  for (const Path& item : call.selection) {
    const files::HeldItem held = core.editableItem(item);
    if (trash) {
      files::trashItem(held);
    } else {
      // The item itself, in the folder that was checked: a link goes, never what it leads to,
      // and no link inside is followed.
      files::removeItem(held);
    }
  }
  return completionMessage(call);
}

}  // namespace

void addAttributeActions(ActionHandlers& handlers) {
  const auto add = [&](std::string_view action, finder_tools::ActionHandler handler) {
    handlers.add(ActionFamily::attributes, action, std::move(handler));
  };
  add("folder-icon", folderIcon);
  add("folder-label", folderLabel);
  add("file-info", fileInfo);
  add("hidden", flipFlag);
  add("extension-hidden", flipFlag);
  add("make-writable", makeWritable);
  add("repair-name", repairName);
  add("batch-rename", batchRename);
  add("flatten", flatten);
  add("trash", removal);
  add("delete-permanent", removal);
}

}  // namespace nivola_tools
