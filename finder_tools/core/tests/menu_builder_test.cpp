// The Finder context menu: its items for each kind of selection and each menu preference, the
// requests its items carry, its icons by OS version, and golden dumps of four whole menus.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "finder_tools/actions.h"
#include "finder_tools/menu_builder.h"
#include "platform/state.h"
#include "test_support.h"

namespace fs = std::filesystem;
using finder_tools::FinderMenuBuilder;
using finder_tools::FinderMenuContext;
using finder_tools::FinderMenuDestination;
using finder_tools::FinderMenuSnapshot;
using finder_tools::FinderRequest;
using platform::appkit::Menu;
using platform::appkit::MenuItem;

namespace {

struct Built {
  std::shared_ptr<Menu> menu;
  std::string dump;
};

Built build(
    const FinderMenuSnapshot& snapshot, const FinderMenuContext& context,
    std::shared_ptr<void> target = std::make_shared<int>(0), MenuItem::Action selector = [](const auto&) {}) {
  FinderMenuBuilder builder(snapshot, context, std::move(target), std::move(selector));
  auto menu = builder.menu();
  return {menu, finder_tools::dumpMenu(*menu)};
}

FinderMenuContext selection(std::vector<std::string> paths, bool directories = false, bool images = false,
                            bool archives = false) {
  FinderMenuContext context;
  context.paths = std::move(paths);
  context.target = "/Users/me/work";
  context.allDirectories = directories;
  context.allImages = images;
  context.allArchives = archives;
  return context;
}

// Titles of a menu's items, "---" for separators.
std::vector<std::string> titles(const Menu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items()) out.push_back(item->isSeparatorItem() ? "---" : item->title());
  return out;
}

std::shared_ptr<Menu> sub(const Menu& menu, std::string_view title) {
  const auto item = menu.itemWithTitle(title);
  return item ? item->submenu() : nullptr;
}

// Every item of a tree, depth first.
void walk(const Menu& menu, const std::function<void(const MenuItem&)>& visit) {
  for (const auto& item : menu.items()) {
    visit(*item);
    if (item->submenu()) walk(*item->submenu(), visit);
  }
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MenuBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::state::setValue("system", "osMajorVersion", 15); }
};

}  // namespace

TEST_F(MenuBuilderTest, ContainerByPreferencesAndSelection) {
  struct Case {
    const char* name;
    std::function<void(FinderMenuSnapshot&)> change;
    FinderMenuContext context;
    std::vector<std::string> top;  // titles of the container
  };
  FinderMenuContext none;
  FinderMenuContext targetOnly;
  targetOnly.target = "/Users/me/work";
  const auto files = selection({"/Users/me/a.txt"});
  const std::vector<Case> cases = {
      {"nothing selected",
       [](auto&) {},
       none,
       {"新建文件", "常用目录", "在此打开", "更多工具", "---", "右键工具设置…"}},
      {"not compact",
       [](auto& s) { s.preferences.compact = false; },
       none,
       {"新建文件", "常用目录", "在此打开", "截图…", "---", "右键工具设置…"}},
      {"a target only",
       [](auto&) {},
       targetOnly,
       {"新建文件", "拷贝当前路径", "常用目录", "在此打开", "更多工具", "---", "右键工具设置…"}},
      {"a file",
       [](auto&) {},
       files,
       {"新建文件", "复制到", "移动到", "剪切文件", "拷贝路径", "拷贝名称", "常用目录", "在此打开", "更多工具", "---",
        "右键工具设置…"}},
      {"cut items waiting, nothing selected",
       [](auto& s) { s.hasCut = true; },
       none,
       {"新建文件", "粘贴已剪切文件", "常用目录", "在此打开", "更多工具", "---", "右键工具设置…"}},
      {"paste hidden",
       [](auto& s) {
         s.hasCut = true;
         s.preferences.hiddenActions = {"paste"};
       },
       none,
       {"新建文件", "常用目录", "在此打开", "更多工具", "---", "右键工具设置…"}},
      {"new-file hidden",
       [](auto& s) { s.preferences.hiddenActions = {"new-file"}; },
       none,
       {"常用目录", "在此打开", "更多工具", "---", "右键工具设置…"}},
      {"open-directory hidden",
       [](auto& s) { s.preferences.hiddenActions = {"open-directory"}; },
       none,
       {"新建文件", "在此打开", "更多工具", "---", "右键工具设置…"}},
      {"screenshot hidden and compact",
       [](auto& s) { s.preferences.hiddenActions = {"screenshot"}; },
       none,
       {"新建文件", "常用目录", "在此打开", "---", "右键工具设置…"}},
      {"settings cannot be hidden",
       [](auto& s) { s.preferences.hiddenActions = {"settings"}; },
       none,
       {"新建文件", "常用目录", "在此打开", "更多工具", "---", "右键工具设置…"}},
      {"terminal hidden",
       [](auto& s) { s.preferences.hiddenActions = {"terminal"}; },
       none,
       {"新建文件", "常用目录", "更多工具", "---", "右键工具设置…"}},
      {"copy-to, cut and copy-path hidden",
       [](auto& s) {
         s.preferences.hiddenActions = {"copy-to", "cut", "copy-path"};
       },
       files,
       {"新建文件", "移动到", "拷贝名称", "常用目录", "在此打开", "更多工具", "---", "右键工具设置…"}},
      {"grouped", [](auto& s) { s.preferences.layout = "grouped"; }, none, {"Nivola 工具"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinderMenuSnapshot snapshot;
    c.change(snapshot);
    const auto built = build(snapshot, c.context);
    EXPECT_EQ(titles(*built.menu), c.top) << built.dump;
  }
}

TEST_F(MenuBuilderTest, NothingSelectedPutsOnlyTheScreenshotInMoreTools) {
  const auto built = build(FinderMenuSnapshot(), FinderMenuContext());
  EXPECT_EQ(titles(*sub(*built.menu, "更多工具")), std::vector<std::string>{"截图…"});
  for (const char* absent : {"复制到", "移动到", "剪切文件", "拷贝名称", "文件管理", "拷贝当前路径"})
    EXPECT_FALSE(contains(built.dump, absent)) << absent;
}

TEST_F(MenuBuilderTest, GroupedLayoutHoldsEverythingInOneItem) {
  FinderMenuSnapshot snapshot;
  snapshot.preferences.layout = "grouped";
  const auto built = build(snapshot, selection({"/a.txt"}));
  ASSERT_EQ(built.menu->numberOfItems(), 1u);
  const auto& holder = built.menu->items()[0];
  EXPECT_EQ(holder->image()->symbolName(), "cursorarrow.click.2");
  EXPECT_FALSE(holder->hasAction());
  FinderMenuSnapshot flat;
  EXPECT_EQ(titles(*holder->submenu()), titles(*build(flat, selection({"/a.txt"})).menu));
}

TEST_F(MenuBuilderTest, ImageToolsAndWallpaperOnlyForOneImage) {
  const auto one = build(FinderMenuSnapshot(), selection({"/p/a.png"}, false, true));
  const auto images = sub(*sub(*one.menu, "更多工具"), "图片工具");
  ASSERT_TRUE(images);
  EXPECT_EQ(titles(*images),
            (std::vector<std::string>{"转换为 PNG", "转换为 JPG", "转换为 WebP", "转换为 Mac 图标 ICNS",
                                      "生成 macOS 图标集", "生成 iOS 图标集", "贴图", "标注图片副本…", "设为墙纸"}));
  const auto two = build(FinderMenuSnapshot(), selection({"/p/a.png", "/p/b.jpg"}, false, true));
  EXPECT_EQ(sub(*sub(*two.menu, "更多工具"), "图片工具")->numberOfItems(), 8u);
  EXPECT_FALSE(contains(two.dump, "设为墙纸"));
  const auto text = build(FinderMenuSnapshot(), selection({"/p/a.txt"}));
  EXPECT_FALSE(contains(text.dump, "图片工具"));
}

TEST_F(MenuBuilderTest, FoldersGetIconsAndFlattenBeforeLabels) {
  const auto built = build(FinderMenuSnapshot(), selection({"/p/dir"}, true));
  const auto files = sub(*sub(*built.menu, "更多工具"), "文件管理");
  ASSERT_TRUE(files);
  const auto names = titles(*files);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"文件夹图标", "解散文件夹…", "颜色标签"}));
  EXPECT_EQ(titles(*sub(*files, "文件夹图标")),
            (std::vector<std::string>{"红色", "橙色", "黄色", "绿色", "蓝色", "紫色", "灰色", "---", "选取自有图片…",
                                      "恢复默认图标"}));
  EXPECT_EQ(sub(*files, "颜色标签")->numberOfItems(), 8u);
  // Files get neither the folder icons nor flattening, and extraction only for archives.
  const auto plain = build(FinderMenuSnapshot(), selection({"/p/a.txt"}));
  EXPECT_FALSE(contains(plain.dump, "文件夹图标"));
  EXPECT_FALSE(contains(plain.dump, "解散文件夹…"));
  EXPECT_FALSE(contains(plain.dump, "解压缩…"));
  const auto archives = build(FinderMenuSnapshot(), selection({"/p/a.zip", "/p/b.tar"}, false, false, true));
  EXPECT_EQ(titles(*sub(*archives.menu, "更多工具")),
            (std::vector<std::string>{"文件管理", "隔空投送…", "压缩为 ZIP", "解压缩…", "移到废纸篓…", "彻底删除…",
                                      "截图…"}));
}

TEST_F(MenuBuilderTest, HiddenActionsRemoveTheirItemsAndEmptyHolders) {
  struct Case {
    std::vector<std::string> hidden;
    std::vector<std::string> absent;
    std::vector<std::string> present;
  };
  const std::vector<Case> cases = {
      {{"new-file"}, {"更多文件格式", "管理文件模板…", "文本文档", "-> new-file"}, {"常用目录", "根据名称新建文件夹"}},
      {{"templates"}, {"管理文件模板…"}, {"新建文件", "文本文档", "RTF 文件"}},
      {{"open-directory"}, {"常用目录", "管理常用目录…"}, {"在此打开"}},
      {{"favorites"}, {"管理常用目录…"}, {"常用目录", "桌面"}},
      {{"folder-icon"}, {"文件夹图标", "选取自有图片…"}, {"解散文件夹…", "颜色标签"}},
      {{"folder-label"}, {"颜色标签", "清除颜色"}, {"文件夹图标"}},
      {{"png", "wallpaper"}, {"转换为 PNG", "设为墙纸"}, {"转换为 JPG"}},
      {{"airdrop", "trash"}, {"隔空投送…", "移到废纸篓…"}, {"压缩为 ZIP", "彻底删除…"}},
      {{"batch-rename", "make-writable"}, {"批量重命名…", "允许本人写入"}, {"文件信息与校验值"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden.front());
    FinderMenuSnapshot snapshot;
    snapshot.preferences.hiddenActions = c.hidden;
    // One folder that is also taken as an image: every conditional group shows.
    const auto built = build(snapshot, selection({"/p/dir.png"}, true, true));
    for (const auto& title : c.absent) EXPECT_FALSE(contains(built.dump, title)) << title << "\n" << built.dump;
    for (const auto& title : c.present) EXPECT_TRUE(contains(built.dump, title)) << title << "\n" << built.dump;
  }
}

TEST_F(MenuBuilderTest, EveryToolOfTheGroupHiddenLeavesNoMoreTools) {
  FinderMenuSnapshot snapshot;
  snapshot.preferences.hiddenActions = {"png",
                                        "jpeg",
                                        "webp",
                                        "icns",
                                        "mac-iconset",
                                        "ios-iconset",
                                        "pin-image",
                                        "annotate",
                                        "wallpaper",
                                        "batch-rename",
                                        "folder-from-name",
                                        "desktop-alias",
                                        "open-with",
                                        "file-info",
                                        "hidden",
                                        "extension-hidden",
                                        "repair-name",
                                        "make-writable",
                                        "folder-icon",
                                        "flatten",
                                        "folder-label",
                                        "airdrop",
                                        "compress",
                                        "extract",
                                        "trash",
                                        "delete-permanent",
                                        "screenshot"};
  const auto built = build(snapshot, selection({"/p/dir.zip"}, true, true, true));
  EXPECT_FALSE(contains(built.dump, "更多工具")) << built.dump;
  EXPECT_FALSE(contains(built.dump, "文件管理")) << built.dump;
}

TEST_F(MenuBuilderTest, DestinationsFavouritesTemplatesAndApplications) {
  FinderMenuSnapshot snapshot;
  snapshot.favorites = {{"项目", "favorite:/Users/me/projects"}};
  snapshot.templates = {{"周报.docx", "template:" + std::string(64, 'a')}};
  snapshot.applications = {"vscode", "emacs"};
  const auto built = build(snapshot, selection({"/p/a.txt"}));
  EXPECT_EQ(titles(*sub(*built.menu, "复制到")),
            (std::vector<std::string>{"桌面", "文稿", "下载", "个人目录", "---", "项目", "---", "选择其他位置…"}));
  EXPECT_EQ(titles(*sub(*built.menu, "常用目录")),
            (std::vector<std::string>{"桌面", "文稿", "下载", "个人目录", "---", "项目", "---", "管理常用目录…"}));
  const auto newFile = sub(*built.menu, "新建文件");
  EXPECT_EQ(titles(*newFile),
            (std::vector<std::string>{"文本文档", "Markdown 文档", "Word 文档", "Excel 表格", "PowerPoint 演示文稿",
                                      "更多文件格式", "---", "周报.docx", "---", "管理文件模板…"}));
  EXPECT_TRUE(contains(built.dump, "周报.docx [doc] -> new-file value=template:" + std::string(64, 'a')));
  EXPECT_TRUE(contains(built.dump, "项目 [folder] -> move-to value=favorite:/Users/me/projects"));
  EXPECT_TRUE(contains(built.dump, "桌面 [folder] -> open-directory value=builtin:desktop"));
  EXPECT_TRUE(contains(built.dump, "Visual Studio Code [curlybraces] -> terminal value=vscode"));
  EXPECT_TRUE(contains(built.dump, "Emacs [curlybraces] -> terminal value=emacs"));
  EXPECT_EQ(titles(*sub(*newFile, "更多文件格式")),
            (std::vector<std::string>{"RTF 文件", "XML 文件", "JSON 文件", "CSV 文件", "HTML 文件", "CSS 文件",
                                      "JS 文件", "PY 文件", "SH 文件", "SVG 文件"}));
  EXPECT_TRUE(contains(built.dump, "RTF 文件 -> new-file value=rtf\n"));
  // A copy-to with its action hidden keeps no holder, though the separators would fill it.
  snapshot.preferences.hiddenActions = {"copy-to"};
  EXPECT_FALSE(contains(build(snapshot, selection({"/p/a.txt"})).dump, "复制到"));
}

TEST_F(MenuBuilderTest, ActionItemsCarryTheWholeRequestTargetAndSelector) {
  auto target = std::make_shared<int>(7);
  std::vector<std::string> performed;
  const auto context = selection({"/p/a.txt", "/p/b.txt"});
  const auto built = build(FinderMenuSnapshot(), context, target,
                           [&](const std::shared_ptr<MenuItem>& item) { performed.push_back(item->title()); });
  std::set<std::string> actions;
  int items = 0;
  walk(*built.menu, [&](const MenuItem& item) {
    if (item.isSeparatorItem()) return;
    EXPECT_EQ(item.keyEquivalent(), "");
    if (item.submenu()) {
      EXPECT_FALSE(item.hasAction()) << item.title();
      EXPECT_FALSE(item.representedValue().has_value());
      return;
    }
    ++items;
    EXPECT_TRUE(item.hasAction()) << item.title();
    EXPECT_EQ(item.target(), target);
    ASSERT_TRUE(finder_tools::carriedRequest(item)) << item.title();
    const FinderRequest request = finder_tools::carriedRequest(item)->request();
    EXPECT_EQ(request.paths, context.paths);
    EXPECT_EQ(request.target, context.target);
    EXPECT_FALSE(request.external.has_value());
    EXPECT_TRUE(finder_tools::isToolAction(request.action));
    actions.insert(request.action);
  });
  EXPECT_GT(items, 30);
  // One selection for the whole menu, shared by every item.
  const auto* first = finder_tools::carriedRequest(*built.menu->itemWithTitle("拷贝路径"));
  const auto* second = finder_tools::carriedRequest(*built.menu->itemWithTitle("拷贝名称"));
  EXPECT_EQ(first->selection, second->selection);
  for (const char* never :
       {"ishot", "fastzip", "translate-baidu", "translate-google", "qrcode", "menu-preferences", "extension-settings"})
    EXPECT_EQ(actions.count(never), 0u) << never;
  built.menu->itemWithTitle("拷贝路径")->perform();
  EXPECT_EQ(performed, std::vector<std::string>{"拷贝路径"});
  EXPECT_EQ(finder_tools::carriedRequest(*built.menu->itemWithTitle("拷贝路径"))->request().encode(),
            R"({"action":"copy-path","paths":["/p/a.txt","/p/b.txt"],"target":"/Users/me/work"})");
}

TEST_F(MenuBuilderTest, IconsAndImageVisibilityByVersion) {
  struct Case {
    int os;
    bool showIcons;
    std::optional<int> visibility;
    bool images;
  };
  for (const Case& c : {Case{15, true, std::nullopt, true}, Case{15, false, std::nullopt, false},
                        Case{27, true, 1, true}, Case{27, false, 2, false}, Case{28, false, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.os) + (c.showIcons ? " icons" : " no icons"));
    platform::state::setValue("system", "osMajorVersion", c.os);
    FinderMenuSnapshot snapshot;
    snapshot.preferences.showIcons = c.showIcons;
    const auto built = build(snapshot, selection({"/p/dir.png"}, true, true));
    const auto further = sub(*sub(*built.menu, "新建文件"), "更多文件格式");
    walk(*built.menu, [&](const MenuItem& item) {
      if (item.isSeparatorItem()) return;
      if (item.menu() == further) {
        EXPECT_FALSE(item.image()) << item.title();
        EXPECT_FALSE(item.preferredImageVisibility()) << item.title();
        return;
      }
      EXPECT_EQ(item.preferredImageVisibility(), c.visibility) << item.title();
      EXPECT_EQ(static_cast<bool>(item.image()), c.images) << item.title();
      if (item.image()) {
        EXPECT_FALSE(item.image()->accessibilityDescription());
      }
    });
  }
}

TEST_F(MenuBuilderTest, EachCallMakesANewMenu) {
  FinderMenuBuilder builder(FinderMenuSnapshot(), FinderMenuContext(), nullptr, nullptr);
  const auto a = builder.menu();
  const auto b = builder.menu();
  EXPECT_NE(a, b);
  EXPECT_EQ(finder_tools::dumpMenu(*a), finder_tools::dumpMenu(*b));
}

// Golden dumps: a change of any item, icon, request or order shows here line by line.
// NIVOLA_UPDATE_GOLDEN=1 writes them anew.
TEST_F(MenuBuilderTest, GoldenMenus) {
  struct Case {
    const char* file;
    std::function<void(FinderMenuSnapshot&)> change;
    FinderMenuContext context;
  };
  std::vector<std::string> everyActionButSettings;
  for (const auto& action : finder_tools::toolActions())
    if (action != "settings") everyActionButSettings.push_back(action);
  FinderMenuContext targetOnly;
  targetOnly.target = "/Users/me/work";
  const std::vector<Case> cases = {
      {"default_no_selection.txt", [](auto&) {}, FinderMenuContext()},
      {"one_image.txt", [](auto&) {}, selection({"/Users/me/work/photo.png"}, false, true)},
      {"grouped.txt",
       [](auto& s) {
         s.preferences.layout = "grouped";
         s.hasCut = true;
       },
       selection({"/Users/me/work/a.txt"})},
      {"all_hidden_but_settings.txt",
       [&](auto& s) {
         s.preferences.hiddenActions = everyActionButSettings;
         s.hasCut = true;
         s.favorites = {{"项目", "favorite:/Users/me/projects"}};
       },
       selection({"/Users/me/work/dir.zip"}, true, true, true)},
  };
  const fs::path folder = nivola::testing::sourceDirectory() / "finder_tools/core/tests/golden";
  const bool update = std::getenv("NIVOLA_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FinderMenuSnapshot snapshot;
    c.change(snapshot);
    const auto dump = build(snapshot, c.context).dump;
    if (update) nivola::testing::writeFile(folder / c.file, dump);
    EXPECT_EQ(dump, nivola::testing::readFile(folder / c.file));
  }
}
