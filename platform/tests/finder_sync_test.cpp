// The Finder Sync area: the controller's facts shared through the state folder, the menu text
// the Finder stand-in prints, and reaching an item by its titles.
#include <gtest/gtest.h>

#include "platform/finder_sync.h"
#include "platform/state.h"

namespace finder_sync = platform::finder_sync;
using platform::appkit::Image;
using platform::appkit::Menu;
using platform::appkit::MenuItem;

TEST(FinderSyncController, FactsComeFromTheSharedState) {
  auto& controller = finder_sync::FinderSyncController::defaultController();
  platform::state::remove("finder");
  EXPECT_FALSE(controller.targetedURL());
  EXPECT_FALSE(controller.selectedItemURLs());
  EXPECT_TRUE(controller.directoryURLs().empty());
  EXPECT_FALSE(finder_sync::FinderSyncController::isExtensionEnabled());

  platform::state::setValue("finder", "target", "/Users/me");
  platform::state::setValue("finder", "selection", nlohmann::json::array({"/a", "", "/b"}));
  platform::state::setValue("finder", "enabled", true);
  controller.setDirectoryURLs({"/"});
  EXPECT_EQ(controller.targetedURL(), "/Users/me");
  EXPECT_EQ(controller.selectedItemURLs(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(controller.directoryURLs(), std::vector<std::string>{"/"});
  EXPECT_TRUE(finder_sync::FinderSyncController::isExtensionEnabled());

  // Values of the wrong type read as the defaults: nothing shown, nothing selected, not enabled.
  platform::state::write("finder", {{"target", 3}, {"selection", "/a"}, {"enabled", "yes"}});
  EXPECT_FALSE(controller.targetedURL());
  EXPECT_FALSE(controller.selectedItemURLs());
  EXPECT_FALSE(finder_sync::FinderSyncController::isExtensionEnabled());
  platform::state::setValue("finder", "selection", nlohmann::json::array());
  EXPECT_FALSE(controller.selectedItemURLs());
}

TEST(FinderSyncMenus, DumpShowsEveryItemAndPathsReachThem) {
  auto root = Menu::create("Root");
  auto plain = MenuItem::create("Plain");
  plain->setTag(7);
  root->addItem(plain);
  root->addItem(MenuItem::separator());
  auto holder = MenuItem::create("Holder");
  holder->setImage(Image::systemSymbol("folder", std::nullopt));
  holder->setPreferredImageVisibility(2);
  auto sub = Menu::create("Holder");
  auto inner = MenuItem::create("Inner");
  inner->setEnabled(false);
  inner->setRepresentedObject({{"note", "x"}});
  sub->addItem(inner);
  holder->setSubmenu(sub);
  root->addItem(holder);

  EXPECT_EQ(finder_sync::dumpMenu(*root),
            "Root\n  Plain #7\n  ---\n  Holder [folder] (visibility 2)\n    Inner (disabled)\n");
  EXPECT_EQ(finder_sync::dumpMenu(*root,
                                  [](const MenuItem& item) {
                                    return item.representedObject().is_null() ? std::string()
                                                                              : item.representedObject().dump();
                                  }),
            "Root\n  Plain #7\n  ---\n  Holder [folder] (visibility 2)\n    Inner {\"note\":\"x\"} (disabled)\n");

  EXPECT_EQ(finder_sync::itemAtPath(*root, {"Holder", "Inner"}), inner);
  EXPECT_EQ(finder_sync::itemAtPath(*root, {"Holder"}), holder);
  EXPECT_FALSE(finder_sync::itemAtPath(*root, {"Plain", "Inner"}));
  EXPECT_FALSE(finder_sync::itemAtPath(*root, {"Inner"}));
  EXPECT_FALSE(finder_sync::itemAtPath(*root, {"---"}));
}

TEST(FinderSyncMenus, ItemsHoldTheirTargetWeaklyAndSymbolsKeepTheirNames) {
  auto item = MenuItem::create("x");
  EXPECT_FALSE(item->image());
  EXPECT_FALSE(item->preferredImageVisibility());
  {
    auto target = std::make_shared<int>(1);
    item->setTarget(target);
    EXPECT_EQ(item->target(), target);
  }
  EXPECT_FALSE(item->target());
  const auto image = Image::systemSymbol("gearshape", "Settings");
  EXPECT_EQ(image->symbolName(), "gearshape");
  EXPECT_EQ(image->accessibilityDescription(), "Settings");
}
