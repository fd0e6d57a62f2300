#include "platform/appkit.h"

#include <gtest/gtest.h>

#include "platform/accessibility.h"
#include "platform/events.h"
#include "platform/images.h"
#include "platform/runloop.h"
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

// A holder of the screen list reads it again only when the change count has moved: every way the
// screens change moves it, and reading them does not.
TEST(AppKit, EveryChangeOfTheScreensMovesTheirChangeCount) {
  auto before = appkit::screenListChangeCount();
  const auto list = appkit::screenList();
  EXPECT_EQ(appkit::screenListChangeCount(), before) << "reading is no change";
  platform::testing::setScreens({appkit::Screen{{0, 0, 800, 600}, {0, 0, 800, 575}}});
  EXPECT_GT(appkit::screenListChangeCount(), before);
  EXPECT_EQ(appkit::screenList()->front().frame, (appkit::Rect{0, 0, 800, 600}));
  before = appkit::screenListChangeCount();
  platform::testing::resetAppKit();
  EXPECT_GT(appkit::screenListChangeCount(), before) << "a reset brings the default screen back";
  EXPECT_EQ(list->size(), 1u) << "a list already handed out stays as it was";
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

TEST(AppKit, MonitorsSeeTheirOwnSideAndMask) {
  std::vector<std::string> seen;
  const auto mask = appkit::event::maskOf(appkit::event::leftMouseDown);
  auto global = appkit::addGlobalMonitor(mask, [&](const appkit::Event&) { seen.push_back("global"); });
  auto local = appkit::addLocalMonitor(mask, [&](const appkit::Event&) { seen.push_back("local"); });
  platform::testing::postEvent({appkit::event::leftMouseDown}, false);
  platform::testing::postEvent({appkit::event::leftMouseDown}, true, 2);
  platform::testing::postEvent({appkit::event::rightMouseDown}, true);
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "local", "local"}));
  appkit::removeMonitor(global);
  appkit::removeMonitor(local);
  platform::testing::postEvent({appkit::event::leftMouseDown}, false);
  EXPECT_EQ(seen.size(), 3u);

  platform::testing::failMonitorInstalls(true, false);
  EXPECT_EQ(appkit::addGlobalMonitor(mask, [](const appkit::Event&) {}), 0u);
  auto stillLocal = appkit::addLocalMonitor(mask, [](const appkit::Event&) {});
  EXPECT_NE(stillLocal, 0u);
  appkit::removeMonitor(stillLocal);
  platform::testing::failMonitorInstalls(false, false);
}

TEST(AppKit, AMonitorRemovedDuringADispatchIsNotCalledAgain) {
  const auto mask = appkit::event::maskOf(appkit::event::mouseMoved);
  int second = 0;
  appkit::MonitorId later = 0;
  auto first = appkit::addGlobalMonitor(mask, [&](const appkit::Event&) { appkit::removeMonitor(later); });
  later = appkit::addGlobalMonitor(mask, [&](const appkit::Event&) { ++second; });
  platform::testing::postEvent({appkit::event::mouseMoved}, false, 3);
  EXPECT_EQ(second, 0);
  appkit::removeMonitor(first);
}

TEST(AppKit, TheMainQueueRunsBlocksInOrderWhenDrained) {
  std::vector<int> order;
  appkit::dispatchToMainQueue([&] {
    order.push_back(1);
    appkit::dispatchToMainQueue([&] { order.push_back(3); });
  });
  appkit::dispatchToMainQueue([&] { order.push_back(2); });
  EXPECT_EQ(platform::testing::mainQueueLength(), 2u);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(platform::testing::drainMainQueue(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(AppKit, DisplayBoundsHaveATopLeftOrigin) {
  platform::testing::resetAppKit();
  platform::testing::setScreens(
      {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}, {{1440, 100, 800, 600}, {1440, 100, 800, 600}}});
  EXPECT_EQ(appkit::activeDisplayCount(), 2u);
  auto bounds = appkit::activeDisplayBounds(2);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ((*bounds)[1], (appkit::Rect{1440, 200, 800, 600}));
  EXPECT_EQ(appkit::activeDisplayBounds(1)->size(), 1u);
  platform::testing::failDisplayQueries(true, false);
  EXPECT_FALSE(appkit::activeDisplayCount().has_value());
  platform::testing::resetAppKit();
}

// Images come from PNG data that decodes completely, and from no other format.
TEST(AppKit, ImagesComeFromCompletePngData) {
  namespace images = platform::images;
  const images::Bitmap bitmap = images::Bitmap::blank(3, 2);
  const std::string png = images::encodePng(bitmap);
  const auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const auto image = appkit::Image::fromPngData(bytes(png));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelsWide(), 3u);
  EXPECT_EQ(image->pixelsHigh(), 2u);
  EXPECT_EQ(image->width(), 3);
  EXPECT_EQ(image->height(), 2);
  EXPECT_FALSE(appkit::Image::fromPngData(bytes(png.substr(0, png.size() - 20)))) << "cut short";
  EXPECT_FALSE(appkit::Image::fromPngData(bytes(images::encode(bitmap, images::kJpegType)))) << "not a PNG";
  std::string damaged = png;
  damaged[damaged.size() / 2 + 10] ^= 0x55;
  EXPECT_FALSE(appkit::Image::fromPngData(bytes(damaged))) << "broken data";
}

TEST(AppKit, CursorsAreKnownByIdentity) {
  EXPECT_FALSE(appkit::Image::fromPngData({}));
  EXPECT_FALSE(appkit::Image::fromPngData({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}));
  auto arrow = appkit::Cursor::arrow();
  platform::testing::resetCurrentCursor();
  EXPECT_EQ(appkit::Cursor::current(), arrow);
  EXPECT_EQ(appkit::Cursor::create(nullptr, {}), nullptr);
}

namespace {

struct ClosingDelegate : appkit::WindowDelegate {
  int closes = 0;
  void windowWillClose(appkit::Window&) override {
    ++closes;
    appkit::stopModal();
  }
};

}  // namespace

TEST(AppKit, AModalLoopRunsUntilItsWindowsDelegateStopsIt) {
  platform::testing::resetAppKit();
  auto window = appkit::Window::create({.frame = {10, 10, 100, 80}, .visible = false});
  auto delegate = std::make_shared<ClosingDelegate>();
  window->setDelegate(delegate);

  // Headless: closed at once, which ends the loop.
  appkit::runModalForWindow(window);
  EXPECT_EQ(delegate->closes, 1);
  EXPECT_TRUE(window->isClosed());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(appkit::keyWindow(), nullptr);

  // A user who looks at it first: the loop keeps running (timers fire) until the close.
  auto second = appkit::Window::create({.frame = {10, 10, 100, 80}, .visible = false});
  second->setDelegate(delegate);
  int ticks = 0;
  bool keyWhileShown = false;
  platform::testing::setModalWindowResponder([&](const std::shared_ptr<appkit::Window>& shown) {
    keyWhileShown = appkit::keyWindow() == shown && shown->isVisible();
    platform::runloop::RunLoop::main().addTimer(0.01, true, [&, shown] {
      if (++ticks == 3) shown->close();
    });
  });
  appkit::runModalForWindow(second);
  platform::testing::setModalWindowResponder(nullptr);
  EXPECT_TRUE(keyWhileShown);
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(delegate->closes, 2);
}

TEST(AppKit, AnImageViewFitsItsImageAsItsScalingSays) {
  auto image = std::make_shared<platform::images::Bitmap>(platform::images::Bitmap::blank(40, 10));
  auto view = appkit::ImageView::create(image);
  view->setFrame({0, 0, 200, 100});
  struct Case {
    appkit::ImageView::Scaling scaling;
    appkit::Rect expected;
  };
  const Case cases[] = {
      {appkit::ImageView::Scaling::proportionallyDown, {80, 45, 40, 10}},
      {appkit::ImageView::Scaling::none, {80, 45, 40, 10}},
      {appkit::ImageView::Scaling::proportionallyUpOrDown, {0, 25, 200, 50}},
  };
  for (const Case& c : cases) {
    view->setImageScaling(c.scaling);
    const appkit::Rect rect = view->imageRect();
    EXPECT_EQ(rect.x, c.expected.x);
    EXPECT_EQ(rect.y, c.expected.y);
    EXPECT_EQ(rect.width, c.expected.width);
    EXPECT_EQ(rect.height, c.expected.height);
  }
  view->setFrame({0, 0, 20, 20});
  view->setImageScaling(appkit::ImageView::Scaling::proportionallyDown);
  EXPECT_EQ(view->imageRect().width, 20);
  EXPECT_EQ(view->imageRect().height, 5);
}
