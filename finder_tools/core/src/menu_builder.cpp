// The Finder context menu, item by item in the order Finder shows it.
#include "finder_tools/menu_builder.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/finder_sync.h"
#include "platform/process.h"

namespace finder_tools {

using platform::appkit::Image;
using Menu = FinderMenuBuilder::Menu;
using MenuItem = FinderMenuBuilder::MenuItem;

namespace {

struct Row {
  const char* title;
  const char* value;
};

constexpr Row kBuiltinDestinations[] = {
    {"桌面", "desktop"}, {"文稿", "documents"}, {"下载", "downloads"}, {"个人目录", "home"}};

constexpr Row kQuickFormats[] = {{"文本文档", "txt"},
                                 {"Markdown 文档", "md"},
                                 {"Word 文档", "docx"},
                                 {"Excel 表格", "xlsx"},
                                 {"PowerPoint 演示文稿", "pptx"}};

constexpr const char* kFurtherFormats[] = {"rtf", "xml", "json", "csv", "html", "css", "js", "py", "sh", "svg"};

constexpr Row kApplicationTitles[] = {{"终端", "terminal"},
                                      {"iTerm2", "iterm"},
                                      {"Visual Studio Code", "vscode"},
                                      {"Sublime Text", "sublime"},
                                      {"Emacs", "emacs"}};

constexpr Row kImageTools[] = {{"转换为 PNG", "png"},
                               {"转换为 JPG", "jpeg"},
                               {"转换为 WebP", "webp"},
                               {"转换为 Mac 图标 ICNS", "icns"},
                               {"生成 macOS 图标集", "mac-iconset"},
                               {"生成 iOS 图标集", "ios-iconset"},
                               {"贴图", "pin-image"},
                               {"标注图片副本…", "annotate"}};

struct IconRow {
  const char* title;
  const char* action;
  const char* icon;
};

constexpr IconRow kFileManagement[] = {{"批量重命名…", "batch-rename", "pencil"},
                                       {"根据名称新建文件夹", "folder-from-name", "folder.badge.plus"},
                                       {"发送替身到桌面", "desktop-alias", "arrowshape.turn.up.right"},
                                       {"使用指定应用打开…", "open-with", "app"},
                                       {"文件信息与校验值", "file-info", "info.circle"},
                                       {"隐藏／显示所选文件", "hidden", "eye.slash"},
                                       {"隐藏／显示扩展名", "extension-hidden", "textformat"},
                                       {"修复乱码文件名…", "repair-name", "character"},
                                       {"允许本人写入", "make-writable", "lock.open"}};

// Colour value and title; the last row clears the label and is no folder-icon colour.
constexpr Row kColours[] = {{"红色", "red"},  {"橙色", "orange"}, {"黄色", "yellow"}, {"绿色", "green"},
                            {"蓝色", "blue"}, {"紫色", "purple"}, {"灰色", "gray"},   {"清除颜色", "default"}};
constexpr std::size_t kFolderIconColours = 7;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

FinderRequest FinderItemRequest::request() const {
  FinderRequest request{action, {}, std::nullopt, value, std::nullopt};
  if (selection) {
    request.paths = selection->paths;
    request.target = selection->target;
  }
  return request;
}

const FinderItemRequest* carriedRequest(const MenuItem& item) {
  return std::any_cast<FinderItemRequest>(&item.representedValue());
}

FinderMenuBuilder::FinderMenuBuilder(FinderMenuSnapshot snapshot, FinderMenuContext context,
                                     std::shared_ptr<void> target, MenuItem::Action selector)
    : snapshot_(std::move(snapshot)),
      context_(std::move(context)),
      target_(std::move(target)),
      selector_(std::move(selector)),
      selection_(std::make_shared<const FinderRequest>(
          FinderRequest{"", context_.paths, context_.target, std::nullopt, std::nullopt})) {}

bool FinderMenuBuilder::hidden(std::string_view action) const {
  const auto& list = snapshot_.preferences.hiddenActions;
  return std::find(list.begin(), list.end(), action) != list.end();
}

void FinderMenuBuilder::applyIcon(const std::string& symbol, MenuItem& item) const {
  const bool show = snapshot_.preferences.showIcons;
  if (setsVisibility_) item.setPreferredImageVisibility(show ? 1 : 2);
  if (show) item.setImage(Image::systemSymbol(symbol, std::nullopt));
}

std::shared_ptr<MenuItem> FinderMenuBuilder::actionItem(const std::string& title, const std::string& action,
                                                        const std::optional<std::string>& value) const {
  auto item = MenuItem::create(title, "");
  item->setAction(selector_);
  item->setTarget(target_);
  item->setRepresentedValue(FinderItemRequest{action, value, selection_});
  return item;
}

void FinderMenuBuilder::addAction(Menu& parent, const std::string& title, const std::string& action,
                                  const std::optional<std::string>& value, const std::string& icon) const {
  auto item = actionItem(title, action, value);
  applyIcon(icon, *item);
  parent.addItem(item);
}

void FinderMenuBuilder::addHolder(Menu& parent, const std::shared_ptr<Menu>& submenu, const std::string& icon) const {
  if (submenu->numberOfItems() == 0) return;
  auto holder = MenuItem::create(submenu->title(), "");
  holder->setSubmenu(submenu);
  applyIcon(icon, *holder);
  parent.addItem(holder);
}

std::shared_ptr<Menu> FinderMenuBuilder::submenu(const std::string& title, const std::string& icon,
                                                 Menu& parent) const {
  auto menu = Menu::create(title);
  auto holder = MenuItem::create(title, "");
  holder->setSubmenu(menu);
  applyIcon(icon, *holder);
  parent.addItem(holder);
  return menu;
}

void FinderMenuBuilder::destinationItems(const std::string& action, Menu& parent) const {
  const bool off = hidden(action);
  for (const Row& row : kBuiltinDestinations) {
    if (!off) addAction(parent, row.title, action, std::string("builtin:") + row.value, "folder");
  }
  if (snapshot_.favorites.empty()) return;
  parent.addItem(MenuItem::separator());
  for (const FinderMenuDestination& favorite : snapshot_.favorites) {
    if (!off) addAction(parent, favorite.title, action, favorite.value, "folder");
  }
}

std::shared_ptr<Menu> FinderMenuBuilder::menu() const {
  // Image visibility came with macOS 27; the version is asked once per menu.
  setsVisibility_ = platform::process::operatingSystemVersion().majorVersion >= 27;
  const auto none = std::nullopt;
  const bool selection = !context_.paths.empty();

  auto root = Menu::create("Nivola 工具");
  std::shared_ptr<Menu> container =
      snapshot_.preferences.layout == "grouped" ? submenu("Nivola 工具", "cursorarrow.click.2", *root) : root;

  // New file.
  {
    auto newFile = Menu::create("新建文件");
    const bool off = hidden("new-file");
    for (const Row& format : kQuickFormats) {
      if (!off) addAction(*newFile, format.title, "new-file", std::string(format.value), "doc.badge.plus");
    }
    auto further = submenu("更多文件格式", "doc", *newFile);
    for (const char* format : kFurtherFormats) {
      // The further formats are the one place without any icon setting.
      if (!off) further->addItem(actionItem(upper(format) + " 文件", "new-file", std::string(format)));
    }
    if (!snapshot_.templates.empty()) {
      newFile->addItem(MenuItem::separator());
      for (const FinderMenuDestination& templ : snapshot_.templates) {
        if (!off) addAction(*newFile, templ.title, "new-file", templ.value, "doc");
      }
    }
    newFile->addItem(MenuItem::separator());
    if (!hidden("templates")) addAction(*newFile, "管理文件模板…", "templates", none, "doc.on.doc");
    if (!off) addHolder(*container, newFile, "doc.badge.plus");
  }

  // Copy and move.
  if (selection) {
    const IconRow rows[] = {{"复制到", "copy-to", "doc.on.doc"}, {"移动到", "move-to", "arrow.right"}};
    for (const IconRow& row : rows) {
      auto menu = Menu::create(row.title);
      destinationItems(row.action, *menu);
      menu->addItem(MenuItem::separator());
      if (hidden(row.action)) continue;
      addAction(*menu, "选择其他位置…", row.action, none, "folder");
      addHolder(*container, menu, row.icon);
    }
    if (!hidden("cut")) addAction(*container, "剪切文件", "cut", none, "scissors");
  }

  // Paste needs no selection.
  if (snapshot_.hasCut && !hidden("paste")) addAction(*container, "粘贴已剪切文件", "paste", none, "doc.on.clipboard");

  // Copy path and name.
  std::optional<std::string> pathTitle;
  if (selection) {
    pathTitle = "拷贝路径";
  } else if (context_.target) {
    pathTitle = "拷贝当前路径";
  }
  if (pathTitle && !hidden("copy-path")) addAction(*container, *pathTitle, "copy-path", none, "link");
  if (selection && !hidden("copy-name")) addAction(*container, "拷贝名称", "copy-name", none, "textformat");

  // Favourite folders.
  {
    auto favorites = Menu::create("常用目录");
    destinationItems("open-directory", *favorites);
    favorites->addItem(MenuItem::separator());
    if (!hidden("favorites")) addAction(*favorites, "管理常用目录…", "favorites", none, "star");
    if (!hidden("open-directory")) addHolder(*container, favorites, "star");
  }

  // Open here.
  {
    auto openHere = Menu::create("在此打开");
    const bool off = hidden("terminal");
    for (const std::string& application : snapshot_.applications) {
      if (off) continue;
      std::string title = application;
      for (const Row& row : kApplicationTitles) {
        if (application == row.value) title = row.title;
      }
      const bool terminal = application == "terminal" || application == "iterm";
      addAction(*openHere, title, "terminal", application, terminal ? "terminal" : "curlybraces");
    }
    if (!off) addHolder(*container, openHere, "terminal");
  }

  // The less used tools.
  const bool compact = snapshot_.preferences.compact;
  std::shared_ptr<Menu> group = compact ? Menu::create("更多工具") : container;

  if (context_.allImages) {
    auto images = Menu::create("图片工具");
    for (const Row& row : kImageTools) {
      if (!hidden(row.value)) addAction(*images, row.title, row.value, none, "photo");
    }
    if (context_.paths.size() == 1 && !hidden("wallpaper")) {
      addAction(*images, "设为墙纸", "wallpaper", none, "desktopcomputer");
    }
    addHolder(*group, images, "photo");
  }

  if (selection) {
    auto files = Menu::create("文件管理");
    for (const IconRow& row : kFileManagement) {
      if (!hidden(row.action)) addAction(*files, row.title, row.action, none, row.icon);
    }
    if (context_.allDirectories) {
      auto icons = Menu::create("文件夹图标");
      const bool off = hidden("folder-icon");
      for (std::size_t i = 0; i < kFolderIconColours; ++i) {
        if (!off) addAction(*icons, kColours[i].title, "folder-icon", std::string(kColours[i].value), "folder.fill");
      }
      icons->addItem(MenuItem::separator());
      if (!off) {
        addAction(*icons, "选取自有图片…", "folder-icon", std::string("custom"), "photo");
        addAction(*icons, "恢复默认图标", "folder-icon", std::string("default"), "arrow.counterclockwise");
        addHolder(*files, icons, "folder.fill");
      }
      if (!hidden("flatten")) addAction(*files, "解散文件夹…", "flatten", none, "square.stack.3d.down.right");
    }
    auto labels = Menu::create("颜色标签");
    const bool off = hidden("folder-label");
    for (const Row& row : kColours) {
      if (!off) addAction(*labels, row.title, "folder-label", std::string(row.value), "circle.fill");
    }
    if (!off) addHolder(*files, labels, "tag");
    addHolder(*group, files, "folder");

    const IconRow direct[] = {{"隔空投送…", "airdrop", "airplayaudio"},
                              {"压缩为 ZIP", "compress", "doc.zipper"},
                              {"解压缩…", "extract", "archivebox"},
                              {"移到废纸篓…", "trash", "trash"},
                              {"彻底删除…", "delete-permanent", "trash.slash"}};
    for (const IconRow& row : direct) {
      if (std::string_view(row.action) == "extract" && !context_.allArchives) continue;
      if (!hidden(row.action)) addAction(*group, row.title, row.action, none, row.icon);
    }
  }

  if (!hidden("screenshot")) addAction(*group, "截图…", "screenshot", none, "camera.viewfinder");
  if (compact) addHolder(*container, group, "ellipsis.circle");

  // Settings is always offered: it is the way back to the hidden actions.
  container->addItem(MenuItem::separator());
  addAction(*container, "右键工具设置…", "settings", none, "gearshape");
  return root;
}

std::string dumpMenu(const Menu& menu) {
  return platform::finder_sync::dumpMenu(menu, [](const MenuItem& item) {
    const FinderItemRequest* request = carriedRequest(item);
    if (!request) return std::string();
    std::string note = "-> " + request->action;
    if (request->value) note += " value=" + *request->value;
    return note;
  });
}

}  // namespace finder_tools
