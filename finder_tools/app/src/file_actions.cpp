// The branches that create, copy, move and open items and that put names and paths on the
// pasteboard.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <platform/files.h>
#include <platform/ui.h>

#include "base/codec.h"
#include "finder_tools/actions.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"

namespace nivola_tools {

namespace {

namespace files = platform::files;
using finder_tools::ActionFamily;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;

constexpr std::size_t kBuiltinCount = 15;
// A name that keeps being taken between choosing and using it is given up after this many tries.
constexpr int kNameAttempts = 64;

std::string lastComponent(const Path& path) {
  std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

// Content of a new file of a built-in format that is not an office document.
std::string builtinContent(std::string_view format) {
  if (format == "rtf") return R"({\rtf1\ansi\deff0 {\fonttbl {\f0 Helvetica;}}\f0\fs24 })";
  if (format == "xml") return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>\n";
  if (format == "json") return "{}\n";
  if (format == "html") {
    return "<!doctype html>\n<html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>未命名</title><body></body></html>\n";
  }
  if (format == "svg") return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\"/>\n";
  return "";
}

bool isOffice(std::string_view format) { return format == "docx" || format == "xlsx" || format == "pptx"; }

std::string uuidText() {
  auto uuid = nivola::codec::randomUuid();
  if (!uuid) throw files::FileError(errno, "random", "uuid");
  return *uuid;
}

std::string newFile(ToolCore& core, const ActionCall& call) {
  const std::optional<Path> folder = location(core, call.request, call.selection);
  if (!folder) return cancelled;
  const std::vector<finder_tools::SavedTemplate> templates = core.load().templates;
  std::vector<std::string> choices = builtins();
  for (const auto& saved : templates) choices.push_back(saved.name + "（模板）");

  std::size_t index = 0;
  if (const auto& value = call.request.value) {
    auto equal = std::find(choices.begin(), choices.end(), *value);
    if (equal != choices.end()) {
      index = static_cast<std::size_t>(equal - choices.begin());
    } else {
      const finder_tools::SavedTemplate wanted = core.savedTemplate(*value);
      auto found = std::find_if(templates.begin(), templates.end(),
                                [&](const finder_tools::SavedTemplate& t) { return t.path == wanted.path; });
      if (found == templates.end()) throw ToolFailure("模板已移除");
      index = kBuiltinCount + static_cast<std::size_t>(found - templates.begin());
    }
  } else {
    const std::optional<std::size_t> chosen = choose("选择文件格式", choices);
    if (!chosen) return cancelled;
    index = *chosen;
  }

  const bool builtin = index < kBuiltinCount;
  const std::string defaultName =
      builtin ? "未命名." + builtins()[index] : lastComponent(Path(templates[index - kBuiltinCount].path));
  const std::optional<std::string> name = ask("文件名称", defaultName);
  if (!name) return cancelled;

  Path url;
  if (builtin && isOffice(builtins()[index])) {
    url = core.office(*folder, *name, builtins()[index]);
  } else if (builtin) {
    url = core.create(*folder, *name, builtinContent(builtins()[index]));
  } else {
    const Path source = core.source(templates[index - kBuiltinCount].path);
    // Copied into the folder as it is held once, as the other formats are made.
    const files::HeldItem into = files::holdItem(core.unique(*folder, *name).string());
    const files::HeldItem copy = into.sibling(core.unique(into.heldFolderPath(), *name).filename().string());
    try {
      files::copyItem(source.string(), copy.heldPath());
    } catch (const files::FileError&) {
      files::rethrowNamedByPath({&copy});
    }
    url = copy.path();
  }
  reveal({url});
  return "已创建 " + lastComponent(url);
}

std::string copyOrMove(ToolCore& core, const ActionCall& call) {
  std::optional<Path> destination = call.destination;
  if (!destination) {
    destination = folderDestination(core, finder_tools::actionTitle(call.request.action));
    if (!destination) return cancelled;
  }
  const Path folder = core.directory(destination->string());
  const std::vector<Path> results = core.transfer(call.selection, folder, call.request.action == "move-to");
  reveal(results);
  return completionMessage(call);
}

std::string cut(ToolCore& core, const ActionCall& call) {
  core.cut(call.selection);
  return completionMessage(call);
}

std::string paste(ToolCore& core, const ActionCall& call) {
  const std::optional<Path> folder = location(core, call.request, call.selection);
  if (!folder) return cancelled;
  const std::vector<Path> moved = core.paste(*folder);
  reveal(moved);
  return "已移动 " + std::to_string(moved.size()) + " 项";
}

std::string copyText(ToolCore&, const ActionCall& call) {
  const bool names = call.request.action == "copy-name";
  std::string text;
  for (std::size_t i = 0; i < call.selection.size(); ++i) {
    if (i) text += "\n";
    text += names ? lastComponent(call.selection[i]) : call.selection[i].string();
  }
  platform::ui::Pasteboard pasteboard = platform::ui::Pasteboard::general();
  pasteboard.clearContents();
  if (!pasteboard.setString(text)) throw ToolFailure("无法写入剪贴板");
  return completionMessage(call);
}

std::string desktopAlias(ToolCore& core, const ActionCall& call) {
  // The alias is a symbolic link to the item's full path, made under a free name and never over
  // an item that took the name meanwhile.
  const Path desktop = files::userFolder(files::UserFolder::desktop);
  for (const Path& item : call.selection) {
    const Path url = core.unique(desktop, lastComponent(item) + " 替身");
    if (::symlink(item.c_str(), url.c_str()) != 0) throw files::FileError(errno, "create alias", url.string());
  }
  return completionMessage(call);
}

std::string folderFromName(ToolCore& core, const ActionCall& call) {
  for (const Path& item : call.selection) {
    const std::string name = lastComponent(item);
    const std::string extension = files::pathExtension(name);
    const std::string stem = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
    // Named and made in the item's folder as it is held once; a name taken meanwhile is skipped.
    const files::HeldItem held = files::holdItem(item.string());
    for (int attempt = 1;; ++attempt) {
      const files::HeldItem folder = held.sibling(core.unique(held.heldFolderPath(), stem).filename().string());
      try {
        files::createFolder(folder);
        break;
      } catch (const files::FileError& error) {
        if (error.errorNumber() != EEXIST || attempt == kNameAttempts) throw;
      }
    }
  }
  return completionMessage(call);
}

std::string compress(ToolCore& core, const ActionCall& call) {
  const Path parent = call.selection.front().parent_path();
  for (const Path& item : call.selection) {
    if (item.parent_path() != parent) throw ToolFailure("请在同一文件夹中选择要压缩的文件");
  }
  // The folder is held once: zip reads in it and the archive lands in it, whatever its path
  // leads to meanwhile.
  const files::HeldItem first = files::holdItem(call.selection.front().string());
  // Nobody reads in the archive what they could not read in the items.
  mode_t readable = 0044;
  for (const Path& item : call.selection) readable &= files::readableByAll(first.sibling(lastComponent(item)));

  // Made in a fresh folder of this process's own, so nobody else can read the archive (of a
  // private folder, say) before it is in place; whatever happens, it goes with the folder.
  const files::PrivateFolder work;
  const Path temporary(work.item(uuidText() + ".zip"));

  // "./" keeps a name that starts with "-" (or is "-", standard input to zip) a plain name.
  std::vector<std::string> arguments = {"-r", "-y", temporary.string(), "--"};
  for (const Path& item : call.selection) arguments.push_back("./" + lastComponent(item));
  core.process("/usr/bin/zip", arguments, Path(first.heldFolderPath()));
  files::setPermissions(temporary.string(), 0600 | readable);

  // The archive goes in under a free name; one that appears meanwhile is never replaced.
  const Path archive = core.putInPlace(temporary, first, "归档.zip");
  reveal({archive});
  return completionMessage(call);
}

}  // namespace

void addFileActions(ActionHandlers& handlers) {
  const auto add = [&](std::string_view action, finder_tools::ActionHandler handler) {
    handlers.add(ActionFamily::files, action, std::move(handler));
  };
  add("new-file", newFile);
  add("copy-to", copyOrMove);
  add("move-to", copyOrMove);
  add("cut", cut);
  add("paste", paste);
  add("copy-path", copyText);
  add("copy-name", copyText);
  add("desktop-alias", desktopAlias);
  add("folder-from-name", folderFromName);
  add("compress", compress);
}

}  // namespace nivola_tools
