#include "platform/appkit.h"

#include <gtest/gtest.h>

#include "platform/accessibility.h"
#include "platform/events.h"
#include "platform/testing.h"

namespace appkit = platform::appkit;

TEST(AppKit, HandlesResolveOnlyToLiveViews) {
  auto window = appkit::Window::create({});
  auto view = window->contentView();
  const void* handle = view.get();
  EXPECT_EQ(appkit::View::fromHandle(handle), view);
  EXPECT_EQ(appkit::View::fromHandle(handle)->window(), window);
  EXPECT_EQ(appkit::View::fromHandle(nullptr), nullptr);
  EXPECT_EQ(appkit::View::fromHandle(static_cast<const char*>(handle) + 1), nullptr);

  auto lone = appkit::View::create();
  EXPECT_EQ(appkit::View::fromHandle(lone.get())->window(), nullptr);

  // The window keeps its content view; once both are gone the handle names nothing.
  view.reset();
  EXPECT_NE(appkit::View::fromHandle(handle), nullptr);
  window.reset();
  EXPECT_EQ(appkit::View::fromHandle(handle), nullptr);
}

TEST(AppKit, AViewOutlivingItsWindowHasNoWindow) {
  auto window = appkit::Window::create({});
  auto view = window->contentView();
  window.reset();
  EXPECT_EQ(appkit::View::fromHandle(view.get()), view);
  EXPECT_EQ(view->window(), nullptr);
}

TEST(AppKit, WindowOrderFollowsOrderingCalls) {
  platform::testing::resetAppKit();
  auto a = appkit::Window::create({});
  auto b = appkit::Window::create({});
  appkit::Window::Options hidden;
  hidden.visible = false;
  auto c = appkit::Window::create(hidden);
  using Order = std::vector<std::int64_t>;
  EXPECT_EQ(platform::testing::windowOrder(), (Order{b->windowNumber(), a->windowNumber()}));
  b->orderBack();
  EXPECT_EQ(platform::testing::windowOrder(), (Order{a->windowNumber(), b->windowNumber()}));
  c->orderBack();
  EXPECT_TRUE(c->isVisible());
  a->orderOut();
  EXPECT_FALSE(a->isVisible());
  EXPECT_EQ(platform::testing::windowOrder(), (Order{b->windowNumber(), c->windowNumber()}));
  b.reset();
  EXPECT_EQ(platform::testing::windowOrder(), (Order{c->windowNumber()}));
  EXPECT_NE(a->windowNumber(), c->windowNumber());
}

TEST(AppKit, PrivateSelectorsRunOnlyWhereImplemented) {
  appkit::Window::Options options;
  options.privateSelectors = {"_setPreventsActivation:"};
  auto with = appkit::Window::create(options);
  auto without = appkit::Window::create({});
  EXPECT_TRUE(with->respondsToSelector("_setPreventsActivation:"));
  EXPECT_FALSE(without->respondsToSelector("_setPreventsActivation:"));
  with->performBoolSelector("_setPreventsActivation:", true);
  without->performBoolSelector("_setPreventsActivation:", true);
  EXPECT_EQ(with->record().boolSelectorCalls.at("_setPreventsActivation:"), true);
  EXPECT_TRUE(without->record().boolSelectorCalls.empty());
}

TEST(AppKit, MachineFactsStartFreshAndCanBeSet) {
  platform::testing::resetAppKit();
  ASSERT_EQ(appkit::screens().size(), 1u);
  EXPECT_EQ(appkit::screens()[0].frame, (appkit::Rect{0, 0, 1440, 900}));
  EXPECT_EQ(appkit::pressedMouseButtons(), 0u);
  platform::testing::setScreens({});
  EXPECT_TRUE(appkit::screens().empty());

  EXPECT_FALSE(platform::accessibility::isProcessTrusted());
  EXPECT_FALSE(platform::events::preflightListenEventAccess());
  platform::testing::setProcessTrusted(true);
  platform::testing::setListenEventAccess(true);
  EXPECT_TRUE(platform::accessibility::isProcessTrusted());
  EXPECT_TRUE(platform::events::preflightListenEventAccess());
}

TEST(AppKit, DesktopLevelSitsBelowNormalWindows) {
  using platform::events::WindowLevelKey;
  const auto desktop = platform::events::windowLevelForKey(WindowLevelKey::desktop);
  EXPECT_LT(platform::events::windowLevelForKey(WindowLevelKey::minimum), desktop);
  EXPECT_LT(desktop + 1, platform::events::windowLevelForKey(WindowLevelKey::normal));
  EXPECT_EQ(platform::events::windowLevelForKey(WindowLevelKey::normal), appkit::normalWindowLevel);
  // The numbers a macOS window server reports, which callers may compare against.
  EXPECT_EQ(platform::events::windowLevelForKey(WindowLevelKey::base), -2147483647 - 1);
  EXPECT_EQ(platform::events::windowLevelForKey(WindowLevelKey::minimum), -2147483643);
  EXPECT_EQ(desktop, -2147483623);
}
