#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/appkit.h"
#include "platform/graphics.h"
#include "platform/testing.h"

namespace platform::appkit {
namespace {

using graphics::Color;

// A view that fills its bounds with one colour.
class Swatch : public View {
 public:
  Swatch(Color colour, bool flipped) : colour_(colour), flipped_(flipped) {}
  bool isFlipped() const override { return flipped_; }
  void draw(graphics::Canvas& canvas) override {
    canvas.fillRect({0, 0, bounds().width, bounds().height}, colour_);
    // A marker in the view's first quarter of height, from its own origin.
    canvas.fillRect({0, 0, 2, 2}, Color::rgb255(0, 0, 255));
  }

 private:
  Color colour_;
  bool flipped_;
};

// A view that says whether it paints, and paints a dot when it does.
class Quiet : public View {
 public:
  explicit Quiet(bool paints) : paints_(paints) {}
  bool drawsContent() const override { return paints_; }
  void draw(graphics::Canvas& canvas) override {
    if (paints_) canvas.fillRect({0, 0, 1, 1}, Color::white(1));
  }

 private:
  bool paints_;
};

std::array<int, 4> at(const graphics::Bitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  const auto* p = bitmap.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

std::shared_ptr<Window> windowOf(const Rect& frame) {
  Window::Options options;
  options.frame = frame;
  return Window::create(options);
}

class AppKitViews : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::resetAppKit(); }
};

TEST_F(AppKitViews, RenderPlacesViewsByTheirSuperviewsOrientation) {
  auto window = windowOf({0, 0, 100, 50});
  window->setBackgroundColor(Color::clear());
  struct Case {
    const char* name;
    bool contentFlipped;
    bool childFlipped;
    std::uint32_t childTop;   // pixel row of the child's top edge
    std::uint32_t markerRow;  // where the child's own origin lands
  };
  // The child's frame is (10, 5, 20, 10) in the content view's coordinates.
  for (const Case c :
       {Case{"flipped in flipped", true, true, 5, 5}, Case{"unflipped in flipped", true, false, 5, 13},
        Case{"flipped in unflipped", false, true, 35, 35}, Case{"unflipped in unflipped", false, false, 35, 43}}) {
    SCOPED_TRACE(c.name);
    auto content = View::make<Swatch>(Color::white(1), c.contentFlipped);
    content->setFrame({0, 0, 100, 50});
    auto child = View::make<Swatch>(Color::rgb255(255, 0, 0), c.childFlipped);
    child->setFrame({10, 5, 20, 10});
    content->addSubview(child);
    window->setContentView(content);
    EXPECT_EQ(child->window(), window);
    const auto bitmap = window->render(1);
    EXPECT_EQ(at(bitmap, 20, c.childTop + 4), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(bitmap, 20, c.childTop == 5 ? 3 : 33), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(at(bitmap, 10, c.markerRow)[2], 255) << "the child's origin";
    child->setHidden(true);
    EXPECT_EQ(at(window->render(1), 20, c.childTop + 4), (std::array<int, 4>{255, 255, 255, 255}));
  }
}

TEST_F(AppKitViews, LeavesThatDrawNothingArePassedOver) {
  struct Case {
    const char* name;
    bool paints;
    bool paintingChild;
    std::size_t operations;
  };
  // save, translate, clip, then the view's own and its subviews' operations, restore.
  for (const Case c : {Case{"painting leaf", true, false, 5}, Case{"quiet leaf", false, false, 0},
                       Case{"quiet view with a painting subview", false, true, 9}}) {
    SCOPED_TRACE(c.name);
    auto view = View::make<Quiet>(c.paints);
    view->setFrame({1, 2, 10, 10});
    if (c.paintingChild) {
      auto child = View::make<Quiet>(true);
      child->setFrame({0, 0, 5, 5});
      view->addSubview(child);
    }
    graphics::RecordingCanvas canvas;
    view->drawTree(canvas, false);
    EXPECT_EQ(canvas.operations().size(), c.operations) << canvas.describe();
  }
}

TEST_F(AppKitViews, RenderAtScaleTwoAndTheBackground) {
  auto window = windowOf({0, 0, 30, 20});
  window->setBackgroundColor(Color::rgb255(10, 20, 30));
  const auto bitmap = window->render(2);
  EXPECT_EQ(bitmap.width, 60u);
  EXPECT_EQ(bitmap.height, 40u);
  EXPECT_EQ(at(bitmap, 59, 39), (std::array<int, 4>{10, 20, 30, 255}));
}

TEST_F(AppKitViews, SubviewOrderAndRemoval) {
  auto parent = View::create();
  auto a = View::create(), b = View::create(), c = View::create();
  parent->addSubview(a);
  parent->addSubview(b);
  parent->addSubview(c, b);
  EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>>{a, c, b}));
  c->removeFromSuperview();
  EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>>{a, b}));
  EXPECT_EQ(c->superview(), nullptr);
  // Moving a view takes it out of its old superview.
  auto other = View::create();
  other->addSubview(a);
  EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<View>>{b}));
  EXPECT_EQ(a->superview(), other);
}

TEST_F(AppKitViews, ButtonsCallTheirActionOnlyWhenEnabled) {
  auto button = Button::create("›");
  std::vector<std::shared_ptr<View>> senders;
  button->setAction([&](const std::shared_ptr<View>& sender) { senders.push_back(sender); });
  button->performClick();
  button->setEnabled(false);
  button->performClick();
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_EQ(senders[0], button);
  EXPECT_EQ(View::fromHandle(button.get()), button);
}

TEST_F(AppKitViews, HitTestingFollowsFramesAndOrder) {
  auto content = View::make<Swatch>(Color::white(1), true);
  content->setFrame({0, 0, 100, 50});
  auto below = Button::create("a");
  below->setFrame({10, 10, 30, 20});
  auto above = View::make<Swatch>(Color::white(1), true);
  above->setFrame({20, 10, 30, 20});
  content->addSubview(below);
  content->addSubview(above);
  // The content view sits in the window (y up): window point (15, 50 - 15) is (15, 15) flipped.
  EXPECT_EQ(content->hitTest({15, 35}), below);
  EXPECT_EQ(content->hitTest({25, 35}), above);
  EXPECT_EQ(content->hitTest({80, 45}), content);
  EXPECT_EQ(content->hitTest({120, 10}), nullptr);
}

TEST_F(AppKitViews, ReplacedAnimationsCompleteLater) {
  auto view = View::create();
  int first = 0, second = 0;
  view->addAnimation("fade", {{{"opacity", {0, 1}}}, 0.2, "easeOut"}, [&] { ++first; });
  view->addAnimation("fade", {{{"opacity", {0.5, 1}}}, 0.2, "easeOut"}, [&] { ++second; });
  EXPECT_EQ(first, 0) << "Core Animation calls completions later";
  EXPECT_EQ(platform::testing::runAnimationCompletions(), 1u);
  EXPECT_EQ(first, 1);
  ASSERT_TRUE(view->animation("fade"));
  EXPECT_EQ(view->animation("fade")->values.at("opacity").first, 0.5);
  EXPECT_EQ(platform::testing::completeAnimations(), 1u);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(view->animationNames().empty());
}

TEST_F(AppKitViews, BackingScaleOfTheWindowsScreen) {
  platform::testing::setScreens(
      {Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}, Screen{{1440, 0, 800, 600}, {1440, 0, 800, 600}, 1}});
  auto window = windowOf({100, 100, 50, 50});
  EXPECT_EQ(window->backingScaleFactor(), 2);
  window->setFrame({1500, 100, 50, 50}, false);
  EXPECT_EQ(window->backingScaleFactor(), 1);
  window->setFrame({-500, -500, 50, 50}, false);
  EXPECT_EQ(window->backingScaleFactor(), 2) << "off every screen: the main one";
  platform::testing::setScreens({});
  EXPECT_EQ(window->backingScaleFactor(), 1);
}

TEST_F(AppKitViews, AppearanceAndReduceMotion) {
  auto window = windowOf({0, 0, 10, 10});
  EXPECT_EQ(window->effectiveAppearance(), Appearance::aqua);
  platform::testing::setSystemAppearance(Appearance::darkAqua);
  EXPECT_EQ(window->effectiveAppearance(), Appearance::darkAqua);
  window->setAppearance(Appearance::aqua);
  EXPECT_EQ(window->effectiveAppearance(), Appearance::aqua);
  EXPECT_FALSE(reduceMotion());
  platform::testing::setReduceMotion(true);
  EXPECT_TRUE(reduceMotion());
  platform::testing::resetAppKit();
  EXPECT_FALSE(reduceMotion());
  EXPECT_EQ(systemAppearance(), Appearance::aqua);
}

TEST_F(AppKitViews, PressButtonFindsTheFrontmostShownEnabledButton) {
  std::vector<std::string> clicks;
  auto addButton = [&](const std::shared_ptr<Window>& window, const std::string& id, const std::string& who) {
    auto button = Button::create();
    button->setIdentifier(id);
    button->setAction([&clicks, who](const std::shared_ptr<View>&) { clicks.push_back(who); });
    window->contentView()->addSubview(button);
    return button;
  };
  auto back = windowOf({0, 0, 10, 10});
  auto front = windowOf({0, 0, 10, 10});
  addButton(back, "go", "back");
  auto frontGo = addButton(front, "go", "front");
  // Nested one level down: depth first still finds it.
  auto holder = View::create();
  front->contentView()->addSubview(holder);
  auto nested = Button::create();
  nested->setIdentifier("deep");
  nested->setAction([&clicks](const std::shared_ptr<View>&) { clicks.push_back("deep"); });
  holder->addSubview(nested);

  EXPECT_TRUE(platform::testing::pressButton("go"));
  EXPECT_TRUE(platform::testing::pressButton("deep"));
  EXPECT_FALSE(platform::testing::pressButton("absent"));
  EXPECT_EQ(clicks, (std::vector<std::string>{"front", "deep"}));

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* expected;  // who clicks "go" afterwards; empty: nobody
  };
  for (const Case& c : {Case{"hidden front button", [&] { frontGo->setHidden(true); }, "back"},
                        Case{"disabled front button", [&] { frontGo->setEnabled(false); }, "back"},
                        Case{"front window ordered out", [&] { front->orderOut(); }, "back"},
                        Case{"both windows out", [&] { front->orderOut(), back->orderOut(); }, ""}}) {
    SCOPED_TRACE(c.name);
    front->orderFront();
    frontGo->setHidden(false);
    frontGo->setEnabled(true);
    back->orderBack();
    c.change();
    clicks.clear();
    EXPECT_EQ(platform::testing::pressButton("go"), *c.expected != 0);
    EXPECT_EQ(clicks, *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{});
  }
}

// ---- labels and scroll views ----

TEST_F(AppKitViews, LabelsDrawTheirLayerThenTheirText) {
  auto label = Label::create("你好 hello");
  label->setFrame({4, 6, 120, 30});
  label->setFont(graphics::Font::system(11));
  label->setTextColor(Color::rgb255(115, 123, 139));
  EXPECT_FALSE(label->isEditable());
  EXPECT_TRUE(label->wraps());
  graphics::RecordingCanvas plain;
  label->draw(plain);
  ASSERT_EQ(plain.operations().size(), 1u) << "no layer, no fill";
  EXPECT_EQ(plain.operations()[0].kind, graphics::Operation::Kind::text);
  EXPECT_EQ(plain.operations()[0].text, "你好 hello");
  EXPECT_EQ(plain.operations()[0].rect, (Rect{2, 0, 116, 30}));
  EXPECT_EQ(plain.operations()[0].style.font, graphics::Font::system(11));
  EXPECT_EQ(plain.operations()[0].style.colour, Color::rgb255(115, 123, 139));
  EXPECT_EQ(plain.operations()[0].style.lineBreak, graphics::LineBreak::wordWrap);

  label->setWraps(false);
  label->setLayerBackgroundColor(Color::rgb255(247, 250, 252));
  label->setLayerCornerRadius(7);
  graphics::RecordingCanvas layered;
  label->draw(layered);
  ASSERT_EQ(layered.operations().size(), 2u);
  EXPECT_EQ(layered.operations()[0].describe(), "fill roundedRect(0,0,120,30,7,7) rgba(247,250,252,255)");
  EXPECT_EQ(layered.operations()[1].style.lineBreak, graphics::LineBreak::truncateTail);

  // An empty label draws its layer only.
  label->setStringValue("");
  graphics::RecordingCanvas empty;
  label->draw(empty);
  EXPECT_EQ(empty.operations().size(), 1u);
}

TEST_F(AppKitViews, ScrollViewsShowTheirDocumentFromTheScrollOffset) {
  auto window = windowOf({0, 0, 60, 60});
  window->setBackgroundColor(Color::clear());
  auto content = View::make<Swatch>(Color::white(1), true);
  content->setFrame({0, 0, 60, 60});
  window->setContentView(content);
  auto scroll = ScrollView::create();
  scroll->setFrame({10, 10, 40, 20});
  content->addSubview(scroll);
  // A document of two bands: red on top, green below.
  auto document = View::make<Swatch>(Color::rgb255(255, 0, 0), true);
  document->setFrame({5, 5, 40, 50});
  auto lower = View::make<Swatch>(Color::rgb255(0, 255, 0), true);
  lower->setFrame({0, 25, 40, 25});
  document->addSubview(lower);
  scroll->setDocumentView(document);
  EXPECT_EQ(scroll->documentView(), document);
  EXPECT_EQ(document->superview(), scroll);
  EXPECT_EQ(document->frame(), (Rect{0, 0, 40, 50})) << "the document starts at the top left";
  EXPECT_EQ(document->window(), window);

  auto bitmap = window->render(1);
  EXPECT_EQ(at(bitmap, 30, 20), (std::array<int, 4>{255, 0, 0, 255}));
  // Nothing of the document shows outside the scroll view.
  EXPECT_EQ(at(bitmap, 30, 35), (std::array<int, 4>{255, 255, 255, 255}));

  scroll->scrollTo(28);
  EXPECT_EQ(scroll->scrollOffset(), 28);
  EXPECT_EQ(at(window->render(1), 30, 20), (std::array<int, 4>{0, 255, 0, 255}));
  // Never past the last screenful, never above the top.
  scroll->scrollTo(500);
  EXPECT_EQ(scroll->scrollOffset(), 30);
  scroll->scrollTo(-5);
  EXPECT_EQ(scroll->scrollOffset(), 0);

  // A new document replaces the old one and starts at the top again.
  scroll->scrollTo(30);
  auto other = View::make<Swatch>(Color::rgb255(0, 0, 255), true);
  other->setFrame({0, 0, 40, 10});
  scroll->setDocumentView(other);
  EXPECT_EQ(document->superview(), nullptr);
  EXPECT_EQ(scroll->scrollOffset(), 0);
  // Below a short document: the scroll view's own background, or what lies under it without one.
  bitmap = window->render(1);
  EXPECT_EQ(at(bitmap, 30, 25), (std::array<int, 4>{255, 255, 255, 255}));
  scroll->setBackgroundColor(Color::rgb255(9, 9, 9));
  EXPECT_EQ(at(window->render(1), 30, 25), (std::array<int, 4>{9, 9, 9, 255}));
  scroll->setDrawsBackground(false);
  EXPECT_EQ(at(window->render(1), 30, 25), (std::array<int, 4>{255, 255, 255, 255}));
  scroll->setDocumentView(nullptr);
  EXPECT_TRUE(scroll->subviews().empty());
}

}  // namespace
}  // namespace platform::appkit
