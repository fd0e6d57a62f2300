// The extension's principal object: menus by kind, the tag store, the road of a chosen tool to a
// tool request URL and its routing log, and the snapshot with its cached copy.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <limits>

#include "base/codec.h"
#include "base/unix_socket.h"
#include "bundle_trees.h"
#include "finder_extension/finder_sync.h"
#include "finder_extension/location.h"
#include "finder_tools/menu_builder.h"
#include "nivola_tools/shell.h"
#include "platform/defaults.h"
#include "platform/notifications.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"

namespace fs = std::filesystem;
using finder_extension::FinderMenuRequestStore;
using finder_extension::FinderSync;
using finder_tools::FinderMenuSnapshot;
using finder_tools::FinderRequest;
using nlohmann::json;
using platform::appkit::Menu;
using platform::appkit::MenuItem;
using platform::finder_sync::MenuKind;
using platform::runloop::RunLoop;

namespace {

class ExtensionTest : public ::testing::Test {
 protected:
  fs::path root = fs::canonical(nivola::testing::makeTemporaryFolder());
  fs::path extension;

  void SetUp() override {
    extension = finder_extension::testing::makeToolsTree(root);
    platform::testing::setMainBundlePath(extension.string());
    platform::state::write("finder", json::object());
    platform::state::remove("workspace");
    fs::remove(defaults().path());
    platform::testing::captureLog(true);
  }
  void TearDown() override {
    platform::testing::captureLog(false);
    platform::testing::setMainBundlePath(std::nullopt);
  }

  static platform::defaults::UserDefaults defaults() { return platform::defaults::UserDefaults::standard(); }
  static void finder(std::optional<std::string> target, std::vector<std::string> selection) {
    platform::state::setValue("finder", "target", target.value_or(""));
    platform::state::setValue("finder", "selection", selection);
  }
  // The routing lines written since the last call, waiting until `count` have come.
  static std::vector<std::string> lines(std::size_t count = 0) {
    RunLoop::main().runUntil([&] { return platform::testing::capturedLog().size() >= count; }, 30);
    std::vector<std::string> out;
    for (const auto& record : platform::testing::capturedLog()) out.push_back(record.message);
    platform::testing::captureLog(true);
    return out;
  }
  static platform::notifications::Notification notification(json object) {
    platform::notifications::Notification note;
    note.name = FinderMenuSnapshot::changed();
    note.object = std::move(object);
    return note;
  }
  static void choose(const std::shared_ptr<Menu>& menu, const std::vector<std::string>& titles) {
    const auto item = platform::finder_sync::itemAtPath(*menu, titles);
    ASSERT_TRUE(item) << platform::finder_sync::dumpMenu(*menu);
    item->perform();
  }
  static std::vector<std::string> openedURLs() {
    std::vector<std::string> urls;
    for (const auto& record : platform::testing::workspaceOpenRecords())
      if (record.value("kind", "") == "urls")
        for (const auto& url : record["urls"]) urls.push_back(url.get<std::string>());
    return urls;
  }
};

}  // namespace

TEST_F(ExtensionTest, StartTakesTheCacheWatchesEverythingAndAsksForASnapshot) {
  std::vector<json> requests;
  auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
  const auto observer =
      center.addObserver(FinderMenuSnapshot::requested(), [&](const auto& note) { requests.push_back(note.object); });
  FinderMenuSnapshot cached;
  cached.preferences.layout = "grouped";
  ASSERT_TRUE(defaults().set(FinderMenuSnapshot::cacheKey(), cached.encode()));
  const auto sync = std::make_shared<FinderSync>();
  EXPECT_EQ(sync->snapshot(), cached);
  EXPECT_EQ(platform::finder_sync::FinderSyncController::defaultController().directoryURLs(),
            std::vector<std::string>{"/"});
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !requests.empty(); }, 30));
  EXPECT_EQ(requests.front(), "v1");
  center.removeObserver(observer);
  EXPECT_EQ(sync->toolbarItemName(), "Nivola 工具");
  EXPECT_EQ(sync->toolbarItemToolTip(), "Nivola 右键工具");
  EXPECT_EQ(sync->toolbarItemImage()->symbolName(), "cursorarrow.click.2");
  EXPECT_EQ(sync->toolbarItemImage()->accessibilityDescription(), "Nivola 工具");
}

TEST_F(ExtensionTest, CachedTextThatDoesNotCountLeavesTheDefaults) {
  FinderMenuSnapshot cached;
  cached.hasCut = true;
  const std::string valid = cached.encode();
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> prepare;
  };
  const std::vector<Case> cases = {
      {"invalid snapshot", [&](const fs::path&) { defaults().set(FinderMenuSnapshot::cacheKey(), "{\"version\":2}"); }},
      {"not a text",
       [&](const fs::path&) {
         defaults().set(FinderMenuSnapshot::cacheKey(), json{{"a", 1}});
       }},
      {"a link to a good file",
       [&](const fs::path& file) {
         defaults().set(FinderMenuSnapshot::cacheKey(), valid);
         fs::rename(file, root / "elsewhere.plist");
         fs::create_symlink(root / "elsewhere.plist", file);
       }},
      {"another user's file",
       [&](const fs::path& file) {
         defaults().set(FinderMenuSnapshot::cacheKey(), valid);
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }},
      {"a folder", [&](const fs::path& file) { fs::create_directories(file); }},
      {"too large",
       [&](const fs::path& file) {
         defaults().set(FinderMenuSnapshot::cacheKey(), valid);
         defaults().set("padding", std::string(platform::defaults::kMaxDefaultsBytes, 'x'));
         ASSERT_GT(fs::file_size(file), platform::defaults::kMaxDefaultsBytes);
       }},
      {"not a property list", [&](const fs::path& file) { nivola::testing::writeFile(file, valid, 0600); }},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = defaults().path();
    fs::remove_all(file);
    c.prepare(file);
    EXPECT_EQ(std::make_shared<FinderSync>()->snapshot(), FinderMenuSnapshot());
  }
  fs::remove_all(defaults().path());
  defaults().set(FinderMenuSnapshot::cacheKey(), valid);
  EXPECT_EQ(nivola::testing::fileMode(defaults().path()), 0600);
  EXPECT_EQ(std::make_shared<FinderSync>()->snapshot(), cached);
}

TEST_F(ExtensionTest, MenuKindsDecideThePaths) {
  struct Case {
    const char* name;
    MenuKind kind;
    std::optional<std::string> target;
    std::vector<std::string> selection;
    const char* title;  // the copy-path item's title, nothing: none
    std::vector<std::string> paths;
  };
  const std::string a = (root / "a.txt").string(), b = (root / "b.txt").string(), t = root.string();
  const std::vector<Case> cases = {
      {"items", MenuKind::contextualMenuForItems, t, {a, b}, "拷贝路径", {a, b}},
      {"items, nothing selected", MenuKind::contextualMenuForItems, t, {}, "拷贝当前路径", {}},
      {"toolbar", MenuKind::toolbarItemMenu, t, {a}, "拷贝路径", {a}},
      {"container ignores the selection", MenuKind::contextualMenuForContainer, t, {a}, "拷贝当前路径", {}},
      {"sidebar gives the target", MenuKind::contextualMenuForSidebar, t, {a}, "拷贝路径", {t}},
      {"sidebar without a target", MenuKind::contextualMenuForSidebar, std::nullopt, {a}, nullptr, {}},
  };
  const auto sync = std::make_shared<FinderSync>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finder(c.target, c.selection);
    const auto menu = sync->menu(c.kind);
    EXPECT_EQ(lines(), std::vector<std::string>{"menu_registered"});
    const auto dump = platform::finder_sync::dumpMenu(*menu);
    if (!c.title) {
      EXPECT_EQ(dump.find("拷贝"), std::string::npos) << dump;
      continue;
    }
    const auto item = menu->itemWithTitle(c.title);
    ASSERT_TRUE(item) << dump;
    const auto request = sync->requests().request(item->tag());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->action, "copy-path");
    EXPECT_EQ(request->paths, c.paths);
    EXPECT_EQ(request->target, c.target);
    EXPECT_FALSE(item->representedValue().has_value());
  }
}

TEST_F(ExtensionTest, StoreTagsDepthFirstAndForgetsTheNinthMenuBack) {
  FinderMenuRequestStore store;
  const auto build = [](std::vector<std::string> paths) {
    return finder_tools::FinderMenuBuilder(FinderMenuSnapshot(), finder_tools::FinderMenuContext{paths, std::nullopt},
                                           nullptr, [](const auto&) {})
        .menu();
  };
  const auto first = build({"/a"});
  store.registerMenu(*first);
  // Depth first: the new-file holder keeps tag 0, its first item is tag 1, the further formats
  // follow the quick ones.
  const auto newFile = first->items()[0];
  EXPECT_EQ(newFile->tag(), 0);
  EXPECT_EQ(newFile->submenu()->items()[0]->tag(), 1);
  EXPECT_EQ(newFile->submenu()->items()[5]->submenu()->items()[0]->tag(), 6);
  EXPECT_EQ(store.request(1)->value, "txt");
  EXPECT_EQ(store.request(6)->value, "rtf");
  const std::int64_t perMenu = store.nextTag() - 1;
  EXPECT_EQ(static_cast<std::int64_t>(store.size()), perMenu);
  EXPECT_EQ(store.request(1)->paths, std::vector<std::string>{"/a"});
  // An empty menu counts as a menu too.
  store.registerMenu(*Menu::create("empty"));
  for (int i = 0; i < 6; ++i) store.registerMenu(*build({"/b"}));
  EXPECT_EQ(store.menuCount(), 8u);
  EXPECT_TRUE(store.request(1));
  store.registerMenu(*build({"/c"}));
  EXPECT_EQ(store.menuCount(), 8u);
  EXPECT_FALSE(store.request(1));
  EXPECT_FALSE(store.request(perMenu));
  EXPECT_TRUE(store.request(perMenu + 1));
  EXPECT_EQ(static_cast<std::int64_t>(store.size()), 7 * perMenu);
  // The empty menu goes next, and takes nothing with it.
  store.registerMenu(*build({"/d"}));
  EXPECT_EQ(static_cast<std::int64_t>(store.size()), 8 * perMenu);
}

TEST_F(ExtensionTest, TagsStartAgainOnlyAfterTheLargest) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  FinderMenuRequestStore store(max - 4);
  const auto menu = [] {
    auto m = Menu::create("m");
    for (const char* action : {"cut", "paste", "copy-name"}) {
      auto item = MenuItem::create(action);
      item->setRepresentedValue(finder_tools::FinderItemRequest{
          action, std::nullopt, std::make_shared<const FinderRequest>(FinderRequest{"", {"/x"}})});
      m->addItem(item);
    }
    return m;
  };
  store.registerMenu(*menu());
  EXPECT_EQ(store.nextTag(), max - 1);
  ASSERT_TRUE(store.request(max - 2));
  EXPECT_EQ(store.request(max - 2)->action, "copy-name");
  const auto m = menu();
  store.registerMenu(*m);
  EXPECT_EQ(m->items()[0]->tag(), max - 1);
  EXPECT_EQ(m->items()[1]->tag(), 1);  // the store started empty instead of giving out the largest
  EXPECT_EQ(m->items()[2]->tag(), 2);
  EXPECT_FALSE(store.request(max - 1));
  EXPECT_FALSE(store.request(max - 4)) << "the earlier menu went with the restart";
  EXPECT_EQ(store.request(1)->action, "paste");
  EXPECT_EQ(store.request(2)->action, "copy-name");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.menuCount(), 1u);
}

TEST_F(ExtensionTest, AChosenToolReachesTheToolsApplicationAsAURL) {
  finder(root.string(), {(root / "a b.txt").string()});
  const auto sync = std::make_shared<FinderSync>();
  const auto menu = sync->menu(MenuKind::contextualMenuForItems);
  lines();
  platform::testing::scriptWorkspaceOpens({{{"answer", "none"}}, {{"answer", "none"}}});
  choose(menu, {"拷贝路径"});
  EXPECT_EQ(lines(5), (std::vector<std::string>{"perform_received", "perform_request action=copy-path",
                                                "resolve_succeeded", "host_open_requested", "host_open_succeeded"}));
  // The item stays choosable: the same request goes again.
  choose(menu, {"拷贝路径"});
  EXPECT_EQ(lines(5).back(), "host_open_succeeded");
  const auto urls = openedURLs();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], urls[1]);
  const std::string json = R"({"action":"copy-path","paths":[")" + (root / "a b.txt").string() + R"("],"target":")" +
                           root.string() + R"("})";
  EXPECT_EQ(urls[0], "nivola-finder://action?request=" + nivola::codec::toBase64(json));
  const auto read = nivola_tools::requestFromURL(urls[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->encode(), R"({"action":"copy-path","external":true,"paths":[")" + (root / "a b.txt").string() +
                                R"("],"target":")" + root.string() + R"("})");
  const auto records = platform::testing::workspaceOpenRecords();
  EXPECT_EQ(records[0]["application"], (root / "Nivola Tools.app").string());
}

TEST_F(ExtensionTest, OpenErrorsAreLoggedByReducedDomain) {
  struct Case {
    const char* domain;
    std::int64_t code;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"NSPOSIXErrorDomain", 2, "host_open_failed domain=NSPOSIXErrorDomain code=2"},
      {"NSOSStatusErrorDomain", -10814, "host_open_failed domain=NSOSStatusErrorDomain code=-10814"},
      {"NSCocoaErrorDomain", 256, "host_open_failed domain=NSCocoaErrorDomain code=256"},
      {"NSWorkspaceErrorDomain", 1, "host_open_failed domain=NSWorkspaceErrorDomain code=1"},
      {"com.example.secret", 77, "host_open_failed domain=other code=77"},
      {"", 3, "host_open_failed domain=other code=3"},
  };
  finder(std::nullopt, {"/x.txt"});
  const auto sync = std::make_shared<FinderSync>();
  const auto menu = sync->menu(MenuKind::contextualMenuForItems);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    lines();
    platform::testing::scriptWorkspaceOpens({{{"answer", "error"}, {"domain", c.domain}, {"code", c.code}}});
    choose(menu, {"拷贝名称"});
    const auto got = lines(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], "perform_request action=copy-name");
    EXPECT_EQ(got[4], c.line);
  }
}

TEST_F(ExtensionTest, RequestJSONIsSentBelowEightyThousandBytes) {
  const auto selected = [](std::size_t jsonBytes) {
    const std::size_t base = FinderRequest{"copy-path", {"/"}}.encode().size();
    return "/" + std::string(jsonBytes - base, 'a');
  };
  ASSERT_EQ((FinderRequest{"copy-path", {selected(79'999)}}.encode().size()), 79'999u);
  const auto sync = std::make_shared<FinderSync>();
  struct Case {
    std::size_t bytes;
    bool sent;
  };
  for (const Case c : {Case{79'999, true}, Case{80'000, false}, Case{80'001, false}}) {
    SCOPED_TRACE(c.bytes);
    finder(std::nullopt, {selected(c.bytes)});
    const auto menu = sync->menu(MenuKind::contextualMenuForItems);
    platform::state::remove("workspace");
    platform::testing::scriptWorkspaceOpens({{{"answer", "none"}}});
    lines();
    choose(menu, {"拷贝路径"});
    if (c.sent) {
      EXPECT_EQ(lines(5).back(), "host_open_succeeded");
      const auto urls = openedURLs();
      ASSERT_EQ(urls.size(), 1u);
      const auto read = nivola_tools::requestFromURL(urls[0]);
      ASSERT_TRUE(read) << "the tools application reads what the extension sends";
      EXPECT_EQ(read->paths, std::vector<std::string>{selected(c.bytes)});
    } else {
      EXPECT_EQ(lines(3), (std::vector<std::string>{"perform_received", "perform_request action=copy-path",
                                                    "perform_failed_encoding"}));
      EXPECT_TRUE(openedURLs().empty());
    }
  }
}

TEST_F(ExtensionTest, UnknownTagsAndMisplacedExtensionsOpenNothing) {
  finder(std::nullopt, {"/x.txt"});
  const auto sync = std::make_shared<FinderSync>();
  const auto first = sync->menu(MenuKind::contextualMenuForItems);
  for (int i = 0; i < 8; ++i) sync->menu(MenuKind::contextualMenuForItems);
  lines();
  choose(first, {"拷贝名称"});
  EXPECT_EQ(lines(2), (std::vector<std::string>{"perform_received", "perform_failed_unknown_tag"}));
  auto stray = MenuItem::create("x");
  sync->performTool(stray);
  sync->performTool(nullptr);
  EXPECT_EQ(lines(4), (std::vector<std::string>{"perform_received", "perform_failed_unknown_tag", "perform_received",
                                                "perform_failed_unknown_tag"}));

  // The same extension outside a correctly named application.
  finder_extension::testing::TreeShape shape;
  shape.appName = "Nivola Tools copy.app";
  platform::testing::setMainBundlePath(finder_extension::testing::makeToolsTree(root / "copy", shape).string());
  const auto menu = sync->menu(MenuKind::contextualMenuForItems);
  lines();
  choose(menu, {"拷贝名称"});
  EXPECT_EQ(lines(4), (std::vector<std::string>{"perform_received", "perform_request action=copy-name",
                                                "resolve_failed_host_identity", "perform_failed_host"}));
  EXPECT_TRUE(openedURLs().empty());
}

TEST_F(ExtensionTest, SnapshotsThatFailChangeNothingValidOnesReplaceBoth) {
  const auto sync = std::make_shared<FinderSync>();
  FinderMenuSnapshot first;
  first.applications = {"vscode"};
  const std::string firstText = first.encode();
  sync->receiveSnapshot(notification(firstText));
  EXPECT_EQ(sync->snapshot(), first);
  EXPECT_EQ(defaults().string(FinderMenuSnapshot::cacheKey()), firstText);
  const std::string stored = nivola::testing::readFile(defaults().path());

  json invalid = first.toJSON();
  invalid["preferences"]["layout"] = "sideways";
  for (const json& object :
       {json(nullptr), json(12), json("not json"), json(invalid.dump()), json(json{{"version", 1}}.dump()),
        json(std::string(finder_tools::menuSnapshotMaxBytes + 1, ' '))}) {
    SCOPED_TRACE(object.dump().substr(0, 60));
    sync->receiveSnapshot(notification(object));
    EXPECT_EQ(sync->snapshot(), first);
    EXPECT_EQ(nivola::testing::readFile(defaults().path()), stored);
  }

  // Through the notification centre, as NivolaTools sends it; the text is cached exactly.
  FinderMenuSnapshot second;
  second.hasCut = true;
  const std::string spaced = " " + second.encode() + "\n";
  platform::notifications::DistributedNotificationCenter::defaultCenter().post(FinderMenuSnapshot::changed(), spaced);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return sync->snapshot() == second; }, 30));
  EXPECT_EQ(defaults().string(FinderMenuSnapshot::cacheKey()), spaced);
  const auto menu = sync->menu(MenuKind::contextualMenuForContainer);
  EXPECT_TRUE(menu->itemWithTitle("粘贴已剪切文件"));
}

TEST_F(ExtensionTest, SnapshotsFromAnotherUserAreNeverTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  const auto sync = std::make_shared<FinderSync>();
  FinderMenuSnapshot foreign;
  foreign.preferences.hiddenActions = {"trash"};
  const std::string text = foreign.encode();
  const auto sockets = platform::testing::notificationSocketPaths();
  ASSERT_EQ(sockets.size(), 1u);
  // The child reaches the extension's socket while still root, then becomes nobody and sends.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (nivola::connectSocket(fd, sockets[0]) != 0) ::_exit(2);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    ::_exit(platform::testing::sendNotificationOn(fd, FinderMenuSnapshot::changed(), text) ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The same text from this user, sent after it, is the first one taken.
  std::vector<std::string> seen;
  const auto observer = platform::notifications::DistributedNotificationCenter::defaultCenter().addObserver(
      FinderMenuSnapshot::changed(),
      [&](const auto& note) { seen.push_back(note.object.template get<std::string>()); });
  FinderMenuSnapshot own;
  own.hasCut = true;
  platform::notifications::DistributedNotificationCenter::defaultCenter().post(FinderMenuSnapshot::changed(),
                                                                               own.encode());
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !seen.empty(); }, 30));
  EXPECT_EQ(seen, std::vector<std::string>{own.encode()});
  EXPECT_EQ(sync->snapshot(), own);
  EXPECT_EQ(defaults().string(FinderMenuSnapshot::cacheKey()), own.encode());
  platform::notifications::DistributedNotificationCenter::defaultCenter().removeObserver(observer);
}
