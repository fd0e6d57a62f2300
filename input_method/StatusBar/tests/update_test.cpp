// Who draws the bar each tick (renderer lease, version-1 hold, hidden by the user), what the
// native bar shows for the status bits, the command table, and both menus.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "status_fixture.h"

namespace orvane {
namespace {

using Dispatched = std::vector<std::pair<std::string, std::uint64_t>>;

class StatusUpdate : public StatusBarFixture {};

TEST_F(StatusUpdate, LeaseDecidesWhoDraws) {
  struct Case {
    const char* name;
    std::function<void(StatusUpdate&)> setUp;
    nlohmann::json metadata;
    bool owned;
    bool panelShown;
  };
  const Case cases[] = {
      {"no lease", [](StatusUpdate&) {}, metadata(), false, true},
      {"version 2 owner", [](StatusUpdate& t) { t.writeLease(leaseV2()); }, metadata(), true, false},
      {"version 2, 2999 ms old", [](StatusUpdate& t) { t.writeLease(leaseV2(2999)); }, metadata(), true, false},
      {"version 2, 3000 ms old", [](StatusUpdate& t) { t.writeLease(leaseV2(3000)); }, metadata(), false, true},
      {"version 2 at mode 0644", [](StatusUpdate& t) { t.writeLease(leaseV2(), 0644); }, metadata(), false, true},
      {"version 2, desktop not allowed but visible", [](StatusUpdate& t) { t.writeLease(leaseV2()); },
       metadata(77, 1, true, false), false, true},
      {"version 2, session not visible", [](StatusUpdate& t) { t.writeLease(leaseV2()); }, metadata(77, 1, false, true),
       true, false},
      {"version 1 hold", [](StatusUpdate& t) { t.writeLease(leaseV1()); }, metadata(), false, false},
      {"version 1, 999 ms old", [](StatusUpdate& t) { t.writeLease(leaseV1(77, 999)); }, metadata(), false, false},
      {"version 1, 1000 ms old", [](StatusUpdate& t) { t.writeLease(leaseV1(77, 1000)); }, metadata(), false, true},
      {"version 1 of another activation", [](StatusUpdate& t) { t.writeLease(leaseV1(78)); }, metadata(), false, true},
      {"linked lease",
       [](StatusUpdate& t) {
         nivola::testing::writeFile(t.folder_ / "real.json", leaseV2().dump(), 0600);
         std::filesystem::create_symlink(t.folder_ / "real.json", t.folder_ / kRendererLeaseFile);
       },
       metadata(), false, true},
      {"session not visible, no lease", [](StatusUpdate&) {}, metadata(77, 1, false, true), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ / kRendererLeaseFile);
    std::filesystem::remove(folder_ / "real.json");
    bar_ = std::make_unique<QKNativeStatusBar>(folder_.string(), nullptr, STATUS_RESOURCES);
    c.setUp(*this);
    const auto owner = bar_->update(c.metadata);
    EXPECT_EQ(owner.has_value(), c.owned);
    if (owner) {
      EXPECT_EQ(*owner, kOwner);
      EXPECT_EQ(bar_->presentationLease()["owner"], kOwner);
    } else {
      EXPECT_TRUE(bar_->presentationLease().is_null());
    }
    EXPECT_EQ(panelShown(), c.panelShown);
  }
}

TEST_F(StatusUpdate, PanelHidesWithinOneTickOfALeaseAndReturnsAfterIt) {
  bar_->update(metadata());
  ASSERT_TRUE(panelShown());
  writeLease(leaseV2());
  EXPECT_TRUE(bar_->update(metadata()));
  EXPECT_FALSE(panelShown());
  platform::testing::advanceClock(3);
  EXPECT_FALSE(bar_->update(metadata())) << "the lease is stale now";
  EXPECT_TRUE(panelShown());
  EXPECT_TRUE(bar_->presentationLease().is_null());
}

// A FIFO at the lease path: reading it never blocks, and while the bar is hidden with desktop
// drawing off it is not even opened.
TEST_F(StatusUpdate, LeaseFileNotOpenedWhileHiddenWithDesktopDrawingOff) {
  const auto lease = folder_ / kRendererLeaseFile;
  ASSERT_EQ(mkfifo(lease.c_str(), 0600), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, lease.c_str(), IN_OPEN), 0);
  auto opens = [&] {
    alignas(inotify_event) char buffer[4096];
    int count = 0;
    for (;;) {
      const ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) return count;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & IN_OPEN) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  };
  EXPECT_FALSE(bar_->update(metadata(77, 1, false, false)));
  EXPECT_FALSE(panelShown());
  EXPECT_EQ(opens(), 0);
  EXPECT_FALSE(bar_->update(metadata(77, 1, false, true)));
  EXPECT_EQ(opens(), 1) << "desktop drawing on: the lease is read";
  // Touched, so that the next tick has something new to read.
  ASSERT_EQ(chmod(lease.c_str(), 0600), 0);
  EXPECT_FALSE(bar_->update(metadata(77, 1, true, false)));
  EXPECT_EQ(opens(), 1) << "visible: the lease is read";
  EXPECT_TRUE(panelShown());
  close(watch);
}

TEST_F(StatusUpdate, ButtonsFollowTheStatusBits) {
  struct Case {
    std::uint64_t status;
    const char* mode;
    const char* punctuation;
    const char* punctuationTip;
    const char* widthIcon;
  };
  const Case cases[] = {
      {0, "英", ".,", "英文标点", "half"},   {1, "中", ".,", "英文标点", "half"},
      {2, "英", "。，", "中文标点", "half"}, {3 | 64, "中", "。，", "中文标点", "full"},
      {64, "英", ".,", "英文标点", "full"},
  };
  bar_->update(metadata(77, 1 | 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    bar_->update(metadata(77, c.status));
    EXPECT_EQ(bar_->button("mode")->title(), c.mode);
    EXPECT_EQ(bar_->button("punctuation")->title(), c.punctuation);
    EXPECT_EQ(bar_->button("punctuation")->toolTip(), c.punctuationTip);
    EXPECT_EQ(bar_->button("width")->image(), bar_->image(c.widthIcon));
  }
  EXPECT_EQ(bar_->button("mode")->toolTip(), "切换中英文") << "set once the title changed";
}

TEST_F(StatusUpdate, CommandTableByStatusBits) {
  struct Case {
    const char* command;
    std::uint64_t status;
    Dispatched expected;
  };
  const Case cases[] = {
      {"chinese", 1, {}},
      {"chinese", 0, {{"mode", 77}}},
      {"english", 1, {{"mode", 77}}},
      {"english", 0, {}},
      {"chinese-punctuation", 2, {}},
      {"chinese-punctuation", 1, {{"punctuation", 77}}},
      {"english-punctuation", 2, {{"punctuation", 77}}},
      {"english-punctuation", 0, {}},
      {"brand", 0, {}},
      {"home", 0, {}},
      {"input-method", 0, {}},
      {"mode", 1, {{"mode", 77}}},
      {"width", 0, {{"width", 77}}},
      {"keyboard", 0, {{"keyboard", 77}}},
      {"symbols", 0, {{"symbols", 77}}},
      {"clipboard", 0, {{"clipboard", 77}}},
      {"system-settings", 0, {{"system-settings", 77}}},
      {"something-new", 0, {{"something-new", 77}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with status " + std::to_string(c.status));
    bar_->update(metadata(77, c.status));
    dispatched_.clear();
    bar_->execute(c.command);
    EXPECT_EQ(dispatched_, c.expected);
  }
}

TEST_F(StatusUpdate, ButtonsDispatchTheirIdentifiers) {
  bar_->update(metadata(91, 0));
  for (const auto* id : {"keyboard", "width", "mode", "punctuation"}) {
    SCOPED_TRACE(id);
    dispatched_.clear();
    EXPECT_TRUE(platform::testing::pressButton(id));
    EXPECT_EQ(dispatched_, (Dispatched{{id, 91}}));
  }
  dispatched_.clear();
  EXPECT_TRUE(platform::testing::pressButton("menu"));
  EXPECT_TRUE(dispatched_.empty());
  const auto popUp = platform::testing::lastPopUpMenu();
  ASSERT_TRUE(popUp);
  EXPECT_EQ(popUp->menu->title(), "Orvane输入");
  EXPECT_TRUE(platform::testing::pressButton("toggle-size"));
  EXPECT_TRUE(bar_->collapsed());
}

TEST_F(StatusUpdate, HideStatusLastsUntilShowOrTheNextActivation) {
  bar_->update(metadata(77));
  bar_->execute("hide-status");
  EXPECT_TRUE(bar_->hiddenByUser());
  EXPECT_FALSE(panelShown());
  bar_->update(metadata(77));
  EXPECT_FALSE(panelShown()) << "same activation: still hidden";
  bar_->update(metadata(78));
  EXPECT_TRUE(panelShown()) << "a new activation shows it again";
  EXPECT_FALSE(bar_->hiddenByUser());
  bar_->execute("hide-status");
  bar_->execute("show-status");
  EXPECT_TRUE(panelShown());
}

TEST_F(StatusUpdate, ResetPositionForgetsTheSavedPlace) {
  writePosition(R"({"version":1,"x":100,"y":100})");
  bar_->update(metadata());
  expectFrame(frame(), {100, 100, 280, 38});
  bar_->execute("reset-position");
  EXPECT_FALSE(std::filesystem::exists(positionPath()));
  expectFrame(frame(), {1144, 16, 280, 38});
}

TEST_F(StatusUpdate, NewScreenGeometryPlacesTheBarAgain) {
  struct Case {
    const char* name;
    appkit::Point movedTo;                // where the user left the bar on the 1440x900 screen
    std::vector<appkit::Screen> screens;  // the screens afterwards
    appkit::Rect expected;
    std::string geometry;
  };
  const appkit::Screen smaller{{0, 0, 1024, 768}, {0, 0, 1024, 743}};
  const appkit::Screen main{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
  const appkit::Screen right{{1440, 0, 1024, 768}, {1440, 0, 1024, 700}};
  const Case cases[] = {
      {"a smaller screen", {1100, 500}, {smaller}, {1024 - 280, 500, 280, 38}, "{{0, 0}, {1024, 743}}"},
      // Origin and mouse on the main screen, the centre (1440, 519) on the right one.
      {"across two screens: the one under its centre",
       {1300, 500},
       {main, right},
       {1440, 500, 280, 38},
       "{{0, 0}, {1440, 875}};{{1440, 0}, {1024, 700}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::setScreens({main});
    platform::testing::setMouseLocation({10, 10});
    bar_ = std::make_unique<QKNativeStatusBar>(folder_.string(), nullptr, STATUS_RESOURCES);
    bar_->update(metadata());
    expectFrame(frame(), {1144, 16, 280, 38});
    bar_->panel()->setFrameOrigin(c.movedTo);
    bar_->update(metadata());
    expectFrame(frame(), {c.movedTo.x, c.movedTo.y, 280, 38});
    platform::testing::setScreens(c.screens);
    bar_->update(metadata());
    expectFrame(frame(), c.expected);
    EXPECT_EQ(bar_->screenGeometry(), c.geometry);
  }
}

struct MenuRow {
  std::string title;
  std::string command;  // empty: a separator
  int state;
  bool enabled;
};

std::vector<MenuRow> rows(const appkit::Menu& menu) {
  std::vector<MenuRow> result;
  for (const auto& item : menu.items()) {
    if (item->isSeparatorItem()) {
      result.push_back({"-", "", 0, true});
      continue;
    }
    result.push_back({item->title(), item->representedObject().get<std::string>(), item->state(), item->isEnabled()});
  }
  return result;
}

void expectRows(const std::vector<MenuRow>& actual, const std::vector<MenuRow>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(actual[i].title, expected[i].title);
    EXPECT_EQ(actual[i].command, expected[i].command);
    EXPECT_EQ(actual[i].state, expected[i].state);
    EXPECT_EQ(actual[i].enabled, expected[i].enabled);
  }
}

TEST_F(StatusUpdate, InputMenuEntriesTagsAndStates) {
  bar_->update(metadata(1234567, 1 | 64));
  const auto menu = bar_->inputMenu();
  EXPECT_EQ(menu->title(), "Orvane输入");
  EXPECT_FALSE(menu->autoenablesItems());
  expectRows(rows(*menu), {{"符号与表情", "symbols", 0, true},
                           {"剪贴板", "clipboard", 0, true},
                           {"-", "", 0, true},
                           {"中文", "chinese", 1, true},
                           {"English", "english", 0, true},
                           {"全角输入", "width", 1, true},
                           {"-", "", 0, true},
                           {"中文标点", "chinese-punctuation", 0, true},
                           {"英文标点", "english-punctuation", 1, true},
                           {"-", "", 0, true},
                           {"重置位置", "reset-position", 0, true},
                           {"macOS 键盘设置", "system-settings", 0, true},
                           {"隐藏状态栏", "hide-status", 0, true}});
  for (const auto& item : menu->items()) {
    if (item->isSeparatorItem()) continue;
    EXPECT_EQ(item->tag(), 1234567) << item->title();
    EXPECT_EQ(item->keyEquivalent(), "");
  }
  // Not visible: the session's items are off, the bar's own stay on; hidden: "show".
  bar_->execute("hide-status");
  bar_->update(metadata(1234567, 2, false));
  expectRows(rows(*bar_->inputMenu()), {{"符号与表情", "symbols", 0, false},
                                        {"剪贴板", "clipboard", 0, false},
                                        {"-", "", 0, true},
                                        {"中文", "chinese", 0, false},
                                        {"English", "english", 1, false},
                                        {"全角输入", "width", 0, false},
                                        {"-", "", 0, true},
                                        {"中文标点", "chinese-punctuation", 1, false},
                                        {"英文标点", "english-punctuation", 0, false},
                                        {"-", "", 0, true},
                                        {"重置位置", "reset-position", 0, true},
                                        {"macOS 键盘设置", "system-settings", 0, true},
                                        {"显示状态栏", "show-status", 0, true}});
}

TEST_F(StatusUpdate, MenuItemsOfAnOldActivationAreDropped) {
  bar_->update(metadata(77, 0));
  const auto old = bar_->inputMenu();
  bar_->update(metadata(78, 0));
  old->itemWithTitle("剪贴板")->perform();
  EXPECT_TRUE(dispatched_.empty());
  bar_->inputMenu()->itemWithTitle("剪贴板")->perform();
  EXPECT_EQ(dispatched_, (Dispatched{{"clipboard", 78}}));
}

TEST_F(StatusUpdate, ShowMenuPopsUpAtTheMouseAndRunsTheChosenItem) {
  bar_->update(metadata(77, 1));
  platform::testing::setMouseLocation({700, 30});
  platform::testing::setPopUpMenuResponder([](const appkit::Menu& menu) { return menu.itemWithTitle("English"); });
  bar_->execute("mode-menu");
  const auto popUp = platform::testing::lastPopUpMenu();
  ASSERT_TRUE(popUp);
  EXPECT_EQ(popUp->location.x, 700);
  EXPECT_EQ(popUp->location.y, 30);
  EXPECT_FALSE(popUp->positioningItem);
  EXPECT_FALSE(popUp->view);
  EXPECT_EQ(dispatched_, (Dispatched{{"mode", 77}}));
}

TEST_F(StatusUpdate, SystemInputMenu) {
  std::vector<std::string> chosen;
  const auto meta = metadata(500, 1);
  const auto menu = bar_->systemInputMenuForController(
      [&chosen](const std::shared_ptr<appkit::MenuItem>& item) { chosen.push_back(item->title()); }, meta);
  EXPECT_FALSE(menu->itemWithTitle("macOS 键盘设置")) << "the system menu never offers it";
  EXPECT_EQ(menu->numberOfItems(), 12u);
  menu->itemWithTitle("剪贴板")->perform();
  EXPECT_EQ(chosen, std::vector<std::string>{"剪贴板"}) << "the controller's action gets the item";

  struct Case {
    const char* name;
    std::function<std::shared_ptr<appkit::MenuItem>()> item;
    nlohmann::json metadata;
    Dispatched expected;
  };
  auto itemOf = [&](const char* title) { return [&menu, title] { return menu->itemWithTitle(title); }; };
  const Case cases[] = {
      {"clipboard", itemOf("剪贴板"), meta, {{"clipboard", 500}}},
      {"english while Chinese", itemOf("English"), meta, {{"mode", 500}}},
      {"stale tag", itemOf("剪贴板"), metadata(501, 1), {}},
      {"system-settings refused",
       [] {
         auto item = appkit::MenuItem::create("macOS 键盘设置");
         item->setRepresentedObject("system-settings");
         item->setTag(500);
         return item;
       },
       meta,
       {}},
      {"disabled",
       [&] {
         auto item = menu->itemWithTitle("剪贴板");
         item->setEnabled(false);
         return item;
       },
       meta,
       {}},
      {"not a string",
       [] {
         auto item = appkit::MenuItem::create("x");
         item->setRepresentedObject(5);
         item->setTag(500);
         return item;
       },
       meta,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatched_.clear();
    bar_->performSystemMenuItem(*c.item(), c.metadata);
    EXPECT_EQ(dispatched_, c.expected);
  }
}

TEST_F(StatusUpdate, SystemMenuItemOfANewActivationShowsAHiddenBar) {
  bar_->update(metadata(10, 1));
  bar_->execute("hide-status");
  const auto meta = metadata(11, 1);
  const auto menu = bar_->systemInputMenuForController(nullptr, meta);
  bar_->performSystemMenuItem(*menu->itemWithTitle("剪贴板"), meta);
  EXPECT_EQ(bar_->context(), 11u);
  EXPECT_FALSE(bar_->hiddenByUser());
  EXPECT_EQ(dispatched_, (Dispatched{{"clipboard", 11}}));
}

TEST_F(StatusUpdate, AContextThatIsNoUnsignedNumberIsNone) {
  struct Case {
    const char* name;
    nlohmann::json context;
    std::uint64_t read;
  };
  // Neither -1 wrapped around to 2^64 - 1 nor 1.5 cut down to 1: either would pass for an activation.
  const Case cases[] = {{"negative", -1, 0}, {"fractional", 1.5, 0}, {"huge", 1e300, 0}, {"whole double", 12.0, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = metadata(77, 1);
    meta["context"] = c.context;
    bar_->update(meta);
    EXPECT_EQ(bar_->context(), c.read);
    const auto menu = bar_->inputMenu();
    for (const auto& item : menu->items()) {
      if (!item->isSeparatorItem()) {
        EXPECT_EQ(item->tag(), static_cast<std::int64_t>(c.read)) << item->title();
      }
    }
  }
}

}  // namespace
}  // namespace orvane
