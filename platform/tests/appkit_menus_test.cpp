// The AppKit stand-in's menus and pop-ups, the event-tracking queue, the window delegate and
// window drags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/appkit.h"
#include "platform/testing.h"

namespace platform::appkit {
namespace {

class AppKitMenus : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::resetAppKit(); }
  void TearDown() override { platform::testing::resetAppKit(); }
};

TEST_F(AppKitMenus, ItemsBelongToOneMenuAndPerformOnlyWhenEnabled) {
  std::vector<std::string> performed;
  auto item = MenuItem::create("One", "o");
  item->setAction([&performed](const std::shared_ptr<MenuItem>& sender) { performed.push_back(sender->title()); });
  auto first = Menu::create("First");
  auto second = Menu::create("Second");
  first->addItem(item);
  first->addItem(MenuItem::separator());
  EXPECT_EQ(item->menu(), first);
  second->addItem(item);
  EXPECT_EQ(item->menu(), second);
  EXPECT_EQ(first->numberOfItems(), 1u) << "moved, not copied";
  EXPECT_TRUE(first->items()[0]->isSeparatorItem());
  EXPECT_EQ(second->itemWithTitle("One"), item);
  EXPECT_FALSE(second->itemWithTitle("Two"));
  EXPECT_EQ(item->keyEquivalent(), "o");
  EXPECT_TRUE(first->autoenablesItems());

  item->perform();
  item->setEnabled(false);
  item->perform();
  EXPECT_EQ(performed, std::vector<std::string>{"One"});
  second->removeAllItems();
  EXPECT_FALSE(item->menu());
}

TEST_F(AppKitMenus, PopUpIsRecordedAndTheResponderChooses) {
  EXPECT_FALSE(platform::testing::lastPopUpMenu());
  int runs = 0;
  auto menu = Menu::create("M");
  auto item = MenuItem::create("A");
  item->setAction([&runs](const std::shared_ptr<MenuItem>&) { ++runs; });
  menu->addItem(item);
  auto view = View::create();
  EXPECT_FALSE(menu->popUp(item, Point{3, 4}, view)) << "no responder: dismissed";
  auto record = platform::testing::lastPopUpMenu();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->menu, menu);
  EXPECT_EQ(record->positioningItem, item);
  EXPECT_EQ(record->view, view);
  EXPECT_EQ(record->location.x, 3);
  EXPECT_EQ(record->location.y, 4);
  EXPECT_EQ(runs, 0);

  struct Case {
    const char* name;
    std::function<std::shared_ptr<MenuItem>(const Menu&)> responder;
    bool chosen;
  };
  auto stranger = MenuItem::create("B");
  stranger->setAction([&runs](const std::shared_ptr<MenuItem>&) { runs += 100; });
  for (const auto& c : {Case{"its own item", [&](const Menu&) { return item; }, true},
                        Case{"nothing", [](const Menu&) { return std::shared_ptr<MenuItem>(); }, false},
                        Case{"an item of no menu", [&](const Menu&) { return stranger; }, false}}) {
    SCOPED_TRACE(c.name);
    runs = 0;
    platform::testing::setPopUpMenuResponder(c.responder);
    EXPECT_EQ(menu->popUp(nullptr, Point{}, nullptr), c.chosen);
    EXPECT_EQ(runs, c.chosen ? 1 : 0);
  }
  EXPECT_EQ(platform::testing::popUpMenuCount(), 4u);
  platform::testing::resetAppKit();
  EXPECT_FALSE(platform::testing::lastPopUpMenu());
  EXPECT_EQ(platform::testing::popUpMenuCount(), 0u);
}

TEST_F(AppKitMenus, TrackingQueueTakesMatchingEventsAndNeverBlocks) {
  EXPECT_FALSE(nextTrackingEvent(~std::uint64_t{0})) << "empty: nothing, at once";
  const auto dragged = platform::testing::mouseEventAt(event::leftMouseDragged, {10, 20});
  const auto key = platform::testing::mouseEventAt(event::keyDown, {0, 0});
  const auto up = platform::testing::mouseEventAt(event::leftMouseUp, {30, 40});
  platform::testing::feedTrackingEvents({key, dragged, up});
  const std::uint64_t mask = event::maskOf(event::leftMouseDragged) | event::maskOf(event::leftMouseUp);
  EXPECT_EQ(mask, 68u);
  auto first = nextTrackingEvent(mask);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, event::leftMouseDragged);
  EXPECT_EQ(eventScreenLocation(*first).x, 10);
  EXPECT_EQ(eventScreenLocation(*first).y, 20);
  auto second = nextTrackingEvent(mask);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, event::leftMouseUp);
  EXPECT_FALSE(nextTrackingEvent(mask)) << "the key event does not match";
  EXPECT_EQ(platform::testing::trackingQueueLength(), 1u) << "and stays queued";
  // The Quartz location is y down from the primary screen's top (900 high).
  EXPECT_EQ(dragged.quartzLocation->y, 880);
  Event noQuartz;
  platform::testing::setMouseLocation({7, 8});
  EXPECT_EQ(eventScreenLocation(noQuartz).x, 7);
  EXPECT_EQ(eventScreenLocation(noQuartz).y, 8);
}

class MoveCounter : public WindowDelegate {
 public:
  void windowDidMove(Window& window) override { origins.push_back({window.frame().x, window.frame().y}); }
  std::vector<Point> origins;
};

TEST_F(AppKitMenus, DelegateHearsMovesOnlyWhenTheOriginChanges) {
  Window::Options options;
  options.frame = {10, 10, 100, 50};
  auto window = Window::create(options);
  auto delegate = std::make_shared<MoveCounter>();
  window->setDelegate(delegate);
  window->setFrame({10, 10, 200, 80}, true);
  EXPECT_TRUE(delegate->origins.empty()) << "a resize in place is no move";
  window->setFrameOrigin({20, 30});
  window->setFrame({25, 30, 200, 80}, false);
  ASSERT_EQ(delegate->origins.size(), 2u);
  EXPECT_EQ(delegate->origins[1].x, 25);
  EXPECT_EQ(window->frame().width, 200);
  EXPECT_EQ(window->convertPointToScreen({1, 2}).x, 26);
  // Held weakly.
  delegate.reset();
  window->setFrameOrigin({0, 0});
  EXPECT_FALSE(window->delegate());
}

TEST_F(AppKitMenus, DragWindowMovesByTheBackgroundOnly) {
  Window::Options options;
  options.frame = {100, 100, 200, 50};
  auto window = Window::create(options);
  window->contentView()->setFrame({0, 0, 200, 50});
  auto button = Button::create("b");
  button->setFrame({0, 0, 50, 50});
  window->contentView()->addSubview(button);
  auto delegate = std::make_shared<MoveCounter>();
  window->setDelegate(delegate);

  EXPECT_FALSE(platform::testing::dragWindow(window, {150, 120}, {10, 0})) << "not movable by its background";
  window->setMovableByWindowBackground(true);
  EXPECT_FALSE(platform::testing::dragWindow(window, {110, 120}, {10, 0})) << "pressed on the button";
  EXPECT_TRUE(platform::testing::dragWindow(window, {250, 120}, {30, -20}, 3));
  EXPECT_EQ(window->frame().x, 130);
  EXPECT_EQ(window->frame().y, 80);
  EXPECT_EQ(delegate->origins.size(), 3u);
  EXPECT_EQ(mouseLocation().x, 280) << "the mouse went along";
  window->orderOut();
  EXPECT_FALSE(platform::testing::dragWindow(window, {250, 100}, {1, 1})) << "not visible";
}

TEST_F(AppKitMenus, MouseDownOnAPlainButtonClicks) {
  int clicks = 0;
  auto button = Button::create("b");
  button->setAction([&clicks](const std::shared_ptr<View>&) { ++clicks; });
  platform::testing::mouseDown(button, {5, 6});
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(mouseLocation().x, 5);
}

TEST_F(AppKitMenus, ButtonImagesDrawUprightAndCentred) {
  // 4 x 4 points: the top half red, the bottom half blue.
  auto image = std::make_shared<graphics::Bitmap>(graphics::Bitmap::blank(4, 4));
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      auto* p = image->pixel(x, y);
      p[0] = y < 2 ? 255 : 0;
      p[2] = y < 2 ? 0 : 255;
      p[3] = 255;
    }
  for (const bool flippedContent : {false, true}) {
    SCOPED_TRACE(flippedContent ? "in a flipped view" : "in an unflipped view");
    Window::Options options;
    options.frame = {0, 0, 20, 20};
    auto window = Window::create(options);
    window->setBackgroundColor(graphics::Color::white(1));
    class Content : public View {
     public:
      explicit Content(bool flipped) : flipped_(flipped) {}
      bool isFlipped() const override { return flipped_; }

     private:
      bool flipped_;
    };
    auto content = View::make<Content>(flippedContent);
    content->setFrame({0, 0, 20, 20});
    window->setContentView(content);
    auto button = Button::create("title");
    button->setFrame({0, 0, 20, 20});
    button->setImage(image);
    button->setImageOnly(true);
    content->addSubview(button);
    const auto pixels = window->render(1);
    // Centred: rows 8-9 red, 10-11 blue, columns 8-11.
    EXPECT_EQ(pixels.pixel(9, 8)[0], 255);
    EXPECT_EQ(pixels.pixel(9, 11)[2], 255);
    EXPECT_EQ(pixels.pixel(9, 11)[0], 0);
    EXPECT_EQ(pixels.pixel(5, 9)[1], 255) << "white outside the image: the title is not drawn";
  }
}

}  // namespace
}  // namespace platform::appkit
