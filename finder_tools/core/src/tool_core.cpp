// ToolCore: the preferences store, and the resolving and checking that every other operation
// builds on.
#include "finder_tools/tool_core.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <platform/crypto.h>
#include <platform/files.h>

namespace finder_tools {

namespace {

namespace files = platform::files;
using Path = std::filesystem::path;
using platform::files::ItemType;

Path standardized(std::string_view path) { return files::standardizePath(path); }
Path resolved(const Path& path) { return files::resolvePath(path.string()); }
bool isFolder(const Path& path) { return files::itemType(path.string(), true) == ItemType::directory; }

constexpr std::size_t kMaxPathBytes = 8192;
constexpr std::size_t kMaxNameBytes = 240;
constexpr std::size_t kMaxSelection = 256;
constexpr int kLastNumberedCandidate = 10001;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string lastComponent(const Path& path) {
  std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

// Stem and extension by the platform's path-extension rule (report.pdf: report and pdf).
std::pair<std::string, std::string> splitExtension(std::string_view name) {
  std::string extension = files::pathExtension(name);
  if (extension.empty()) return {std::string(name), {}};
  return {std::string(name.substr(0, name.size() - extension.size() - 1)), extension};
}

}  // namespace

Path toolPreferencesURL() {
  return Path(files::userFolder(files::UserFolder::applicationSupport)) / "Nivola" / "FinderTools" / "preferences.json";
}

ToolCore::ToolCore(Path store) : store(std::move(store)) {}

// Preferences store.

ToolPreferences ToolCore::load() const {
  // Bounded: a huge file (or one that keeps growing) is damaged, not something to take in whole.
  const files::BoundedRead read = files::readBounded(store.string(), {.cap = maxPreferencesBytes});
  if (!read) return ToolPreferences();
  try {
    return ToolPreferences::decode(read.data);
  } catch (const std::exception&) {
    return ToolPreferences();
  }
}

void ToolCore::save(const ToolPreferences& preferences) const {
  const std::string bytes = preferences.encode();
  // load() would take such a file for a damaged one; the file in place stays as it is.
  if (bytes.size() > maxPreferencesBytes) throw files::FileError(EFBIG, "write", store.string());
  const Path folder = store.parent_path();
  files::createDirectories(folder.string());

  // load() reads a damaged file as the defaults; saving over it would silently lose every
  // setting it held, so it is kept beside the new file for the user to recover.
  if (files::itemType(store.string(), false) == ItemType::regular) {
    const files::BoundedRead read = files::readBounded(store.string(), {.cap = maxPreferencesBytes});
    bool damaged = true;
    if (read.status == files::ReadStatus::ok) {
      try {
        if (!read.data.empty()) ToolPreferences::decode(read.data);
        damaged = false;
      } catch (const std::exception&) {
      }
    } else if (read.status != files::ReadStatus::tooLarge) {
      // Only a file we may not read is lost to load(); a passing failure (no descriptor left,
      // an I/O error) says nothing about the content, so the file stays where it is.
      damaged = read.error == EACCES || read.error == EPERM;
    }
    if (damaged) {
      const std::string kept = store.stem().string() + ".damaged" + store.extension().string();
      files::moveItem(store.string(), unique(folder, kept).string());
    }
  }

  // Created 0600 from the start, so the content is never readable by others.
  files::writeFileAtomic(store.string(), bytes, {.mode = 0600});
  if (::chmod(store.c_str(), 0600) != 0) throw files::FileError(errno, "chmod", store.string());
}

// Paths.

Path ToolCore::url(std::string_view path) const {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos || path.size() > kMaxPathBytes) {
    throw ToolFailure("文件路径无效");
  }
  return standardized(path);
}

Path ToolCore::source(std::string_view path) const {
  const Path item = url(path);
  if (files::itemExists(item.string(), true) || files::readLink(item.string())) return item;
  throw ToolFailure("文件不存在或尚未下载：" + lastComponent(item));
}

Path ToolCore::directory(std::string_view path) const {
  const Path item = source(path);
  if (!isFolder(item)) throw ToolFailure("请选择一个文件夹");
  // Resolved as an item's folder is held: a link others could have put on the way is not
  // followed (FileError ELOOP), so what is made there later is not made in a folder of theirs.
  return files::holdItem((item / ".hidden").string()).folderPath();
}

std::optional<Path> ToolCore::operationLocation(const std::vector<Path>& items,
                                                const std::optional<std::string>& target) const {
  if (items.size() == 1) {
    try {
      return directory(items.front().string());
    } catch (const ToolFailure&) {
      // A selected file: the folder comes from the target or the file's parent.
    }
  }
  if (target) {
    const Path folder = source(*target);
    if (isFolder(folder)) return directory(*target);
    return directory(folder.parent_path().string());
  }
  if (items.empty()) return std::nullopt;
  return directory(items.front().parent_path().string());
}

Path ToolCore::destination(std::string_view value) const {
  if (value == "builtin:home") return directory(files::homeDirectory());
  if (startsWith(value, "builtin:")) {
    std::string_view last;
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t end = value.find(':', start);
      if (end == std::string_view::npos) end = value.size();
      if (end > start) last = value.substr(start, end - start);
      start = end + 1;
    }
    static constexpr std::array<std::pair<std::string_view, files::UserFolder>, 3> kinds = {{
        {"desktop", files::UserFolder::desktop},
        {"documents", files::UserFolder::documents},
        {"downloads", files::UserFolder::downloads},
    }};
    for (const auto& [word, kind] : kinds) {
      if (last == word && value.substr(8) == word) {
        const std::string folder = files::userFolder(kind);
        if (folder.empty()) throw ToolFailure("系统目录不可用");
        return directory(folder);
      }
    }
  } else if (startsWith(value, "favorite:")) {
    const std::string_view requestedText = value.substr(9);
    const Path requested = url(requestedText);
    for (const std::string& favorite : load().favorites) {
      Path saved;
      try {
        saved = url(favorite);
      } catch (const ToolFailure&) {
        continue;
      }
      if (saved.string() == requested.string()) return directory(requestedText);
    }
    throw ToolFailure("该常用目录已移除，请重新选择");
  }
  throw ToolFailure("目录选项无效，请从已保存的常用目录或系统目录中选择");
}

const TerminalApplication& ToolCore::terminalApplication(std::string_view identifier) const {
  for (const TerminalApplication& application : terminalApplications()) {
    if (application.identifier == identifier) return application;
  }
  throw ToolFailure("终端或编辑器选项无效");
}

std::string ToolCore::templateIdentifier(const SavedTemplate& savedTemplate) const {
  return "template:" + platform::crypto::digestHex(platform::crypto::Algorithm::sha256, savedTemplate.path);
}

SavedTemplate ToolCore::savedTemplate(std::string_view identifier) const {
  for (const SavedTemplate& saved : load().templates) {
    if (templateIdentifier(saved) == identifier) {
      source(saved.path);
      return saved;
    }
  }
  throw ToolFailure("模板已移除，请重新选择");
}

void ToolCore::editable(const Path& item) const {
  static constexpr std::string_view kProtected[] = {"/",        "/System",  "/Library", "/Applications", "/Users",
                                                    "/Volumes", "/private", "/usr",     "/bin",          "/sbin"};
  static constexpr std::string_view kProtectedTrees[] = {"/System/", "/usr/", "/bin/", "/sbin/"};
  const std::string path = resolved(item).string();
  const Path home = files::homeDirectory();
  bool refused = path == home.string() || path == resolved(home).string();
  for (std::string_view exact : kProtected) refused = refused || path == exact;
  for (std::string_view tree : kProtectedTrees) refused = refused || startsWith(path, tree);
  if (refused) throw ToolFailure("不能对系统目录或整个用户目录执行此操作");
}

files::HeldItem ToolCore::editableItem(const Path& item) const {
  editable(item);
  files::HeldItem held = files::holdItem(url(item.string()).string());
  editable(held.path());
  return held;
}

Path ToolCore::unique(const Path& folder, std::string_view name) const {
  if (name.empty() || name.find_first_of("/:") != std::string_view::npos || name == "." || name == ".." ||
      name.find('\0') != std::string_view::npos || name.size() > kMaxNameBytes) {
    throw ToolFailure("文件名无效");
  }
  const Path first = folder / std::string(name);
  if (!files::itemExists(first.string(), false)) return first;
  const auto [stem, extension] = splitExtension(name);
  for (int number = 2; number <= kLastNumberedCandidate; ++number) {
    std::string candidate = std::string(stem) + " " + std::to_string(number);
    if (!extension.empty()) candidate.append(".").append(extension);
    const Path path = folder / candidate;
    if (!files::itemExists(path.string(), false)) return path;
  }
  throw ToolFailure("重名文件过多");
}

Path ToolCore::putInPlace(const Path& made, const files::HeldItem& beside, std::string_view name) const {
  constexpr int kNameAttempts = 64;
  const files::HeldItem from = files::holdItem(made.string());
  for (int attempt = 1;; ++attempt) {
    const files::HeldItem to = beside.sibling(unique(beside.heldFolderPath(), name).filename().string());
    try {
      files::moveItem(from, to);
      return to.path();
    } catch (const files::FileError& error) {
      if (error.errorNumber() != EEXIST || attempt == kNameAttempts) throw;
    }
  }
}

std::vector<Path> ToolCore::selected(const std::vector<std::string>& paths) const {
  if (paths.size() > kMaxSelection) throw ToolFailure("一次最多处理256个文件");
  std::vector<Path> items;
  items.reserve(paths.size());
  for (const std::string& path : paths) items.push_back(source(path));

  std::vector<Path> distinct;
  for (const Path& item : items) {
    const bool repeated = std::any_of(distinct.begin(), distinct.end(),
                                      [&](const Path& earlier) { return earlier.string() == item.string(); });
    if (!repeated) distinct.push_back(item);
  }

  // Nesting is transitive, so testing against every distinct item equals testing against the
  // ones that remain.
  std::vector<bool> folder(distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    folder[i] = files::itemType(distinct[i].string(), false) == ItemType::directory;
  }
  std::vector<Path> result;
  for (const Path& item : distinct) {
    const std::string& text = item.string();
    bool nested = false;
    for (std::size_t i = 0; i < distinct.size() && !nested; ++i) {
      nested = folder[i] && startsWith(text, distinct[i].string() + "/");
    }
    if (!nested) result.push_back(item);
  }
  return result;
}

}  // namespace finder_tools
