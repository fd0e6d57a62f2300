// The status bar's panel: layout, placement on a 1440x900 screen, collapsing, the drag button,
// the debounced position save, the icons and the drawing.
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>

#include "build_paths.h"
#include "platform/images.h"
#include "status_fixture.h"

namespace orvane {
namespace {

using appkit::Point;
using appkit::Rect;
using platform::testing::mouseEventAt;
namespace event = appkit::event;

class StatusPanel : public StatusBarFixture {};

TEST_F(StatusPanel, CreatedLazilyWithTheButtonsInOrder) {
  EXPECT_FALSE(bar_->panel()) << "no panel before the bar first shows";
  bar_->update(metadata());
  ASSERT_TRUE(panelShown());
  const auto panel = bar_->panel();
  EXPECT_EQ(panel->level(), 3);
  EXPECT_EQ(panel->collectionBehavior(), 257u);
  EXPECT_EQ(panel->styleMask() & appkit::style::nonactivatingPanel, appkit::style::nonactivatingPanel);
  EXPECT_FALSE(panel->canBecomeKeyWindow());
  EXPECT_FALSE(panel->canBecomeMainWindow());
  EXPECT_FALSE(panel->isOpaque());
  EXPECT_FALSE(panel->hidesOnDeactivate());
  EXPECT_TRUE(panel->isMovableByWindowBackground());
  EXPECT_EQ(panel->accessibilityLabel(), "Orvane输入状态栏");

  struct Expected {
    const char* id;
    Rect frame;
    bool image;
  };
  const Expected expected[] = {
      {"brand", {6, 7, 24, 24}, true},         {"mode", {34, 5, 24, 28}, false},
      {"mode-menu", {58, 5, 17, 28}, true},    {"punctuation", {77, 5, 29, 28}, false},
      {"width", {107, 5, 28, 28}, true},       {"keyboard", {142, 5, 28, 28}, true},
      {"menu", {205, 5, 28, 28}, true},        {"grip", {236, 14, 12, 10}, true},
      {"toggle-size", {250, 5, 24, 28}, true},
  };
  const auto& subviews = bar_->background()->subviews();
  ASSERT_EQ(subviews.size(), std::size(expected));
  for (std::size_t i = 0; i < subviews.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    expectFrame(subviews[i]->frame(), expected[i].frame);
    if (std::string(expected[i].id) == "grip") {
      EXPECT_EQ(subviews[i], bar_->grip());
      EXPECT_TRUE(bar_->grip()->image());
      continue;
    }
    auto button = bar_->button(expected[i].id);
    ASSERT_TRUE(button);
    EXPECT_EQ(subviews[i], button);
    EXPECT_EQ(button->identifier(), expected[i].id);
    EXPECT_EQ(button->draggable(), std::string(expected[i].id) == "brand");
    EXPECT_FALSE(button->isBordered());
    EXPECT_EQ(static_cast<bool>(button->image()), expected[i].image);
  }
  EXPECT_EQ(bar_->button("keyboard")->toolTip(), "屏幕键盘");
  EXPECT_EQ(bar_->background()->brandImage(), bar_->button("brand")->image());
  EXPECT_EQ(bar_->button("toggle-size")->accessibilityLabel(), "收起状态栏");
}

TEST_F(StatusPanel, DefaultCornerExpandedAndCollapsed) {
  bar_->update(metadata());
  // 16 points from the right and bottom edges of the visible frame (0, 0, 1440, 875).
  expectFrame(frame(), {1440 - 280 - 16, 16, 280, 38});
  EXPECT_FALSE(std::filesystem::exists(positionPath())) << "the first placement saves nothing";
  bar_->toggleCollapsed();
  expectFrame(frame(), {1440 - 16 - 35, 16, 35, 30});
  // Placed again from scratch while collapsed: the badge's right edge is the expanded bar's.
  bar_->execute("reset-position");
  expectFrame(frame(), {1440 - 16 - 35, 16, 35, 30});
}

TEST_F(StatusPanel, SavedPositionsAndTheirClamp) {
  struct Case {
    const char* name;
    std::vector<appkit::Screen> screens;
    Point mouse;
    std::string file;  // empty: none
    bool collapsed;
    Rect expected;
  };
  const appkit::Screen main{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
  const appkit::Screen right{{1440, 100, 1024, 768}, {1440, 100, 1024, 743}};
  const Case cases[] = {
      {"saved inside", {main}, {10, 10}, R"({"version":1,"x":100,"y":200})", false, {100, 200, 280, 38}},
      {"version 7 still honoured", {main}, {10, 10}, R"({"version":7,"x":100,"y":200})", false, {100, 200, 280, 38}},
      {"collapsed keeps the saved right edge", {main}, {10, 10}, R"({"x":100,"y":200})", true, {345, 200, 35, 30}},
      {"past the right edge", {main}, {10, 10}, R"({"x":1300,"y":860})", false, {1160, 837, 280, 38}},
      {"outside every screen: nearest screen",
       {main, right},
       {10, 10},
       R"({"x":3000,"y":-500})",
       false,
       {2464 - 280, 100, 280, 38}},
      {"on the second screen", {main, right}, {10, 10}, R"({"x":1500,"y":300})", false, {1500, 300, 280, 38}},
      {"no file, mouse on the second screen", {main, right}, {1600, 400}, "", false, {2464 - 296, 116, 280, 38}},
      {"not JSON", {main}, {10, 10}, R"({"x":1)", false, {1144, 16, 280, 38}},
      {"x as text", {main}, {10, 10}, R"({"x":"100","y":200})", false, {1144, 16, 280, 38}},
      {"oversized", {main}, {10, 10}, R"({"x":100,"y":200})" + std::string(1024, ' '), false, {1144, 16, 280, 38}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::setScreens(c.screens);
    platform::testing::setMouseLocation(c.mouse);
    std::filesystem::remove(positionPath());
    if (!c.file.empty()) writePosition(c.file);
    bar_ = std::make_unique<QKNativeStatusBar>(folder_.string(), nullptr, STATUS_RESOURCES);
    if (c.collapsed) {
      // Collapsed before its first placement.
      bar_->createPanel();
      bar_->toggleCollapsed();
    }
    bar_->update(metadata());
    expectFrame(frame(), c.expected);
  }
}

TEST_F(StatusPanel, CollapsingKeepsTheRightEdgeAndExpandingClampsInside) {
  bar_->update(metadata());
  const Rect expanded = frame();
  bar_->toggleCollapsed();
  EXPECT_TRUE(bar_->collapsed());
  EXPECT_DOUBLE_EQ(frame().maxX(), expanded.maxX());
  for (const auto& id : {"brand", "mode", "width", "menu"}) EXPECT_TRUE(bar_->button(id)->isHidden()) << id;
  EXPECT_TRUE(bar_->grip()->isHidden());
  EXPECT_FALSE(bar_->button("toggle-size")->isHidden());
  expectFrame(bar_->button("toggle-size")->frame(), {0, 0, 35, 30});
  EXPECT_TRUE(bar_->button("toggle-size")->draggable());
  EXPECT_EQ(bar_->button("toggle-size")->toolTip(), "展开状态栏");
  EXPECT_TRUE(bar_->background()->collapsed());

  // Near the left edge: the expanded bar would start at 2 + 35 - 280 = -243.
  bar_->panel()->setFrameOrigin({2, 300});
  bar_->toggleCollapsed();
  expectFrame(frame(), {0, 300, 280, 38});
  expectFrame(bar_->background()->frame(), {0, 0, 280, 38});
  EXPECT_FALSE(bar_->button("mode")->isHidden());
  EXPECT_EQ(bar_->button("toggle-size")->toolTip(), "收起状态栏");
  EXPECT_FALSE(bar_->button("toggle-size")->draggable());
}

TEST_F(StatusPanel, ScreenForPosition) {
  const appkit::Screen main{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
  const appkit::Screen left{{-1000, 0, 1000, 900}, {-1000, 0, 1000, 875}};
  const appkit::Screen above{{0, 900, 1440, 900}, {0, 900, 1440, 875}};
  platform::testing::setScreens({main, left, above});
  struct Case {
    const char* name;
    Point point;
    double expectedX, expectedY;  // the chosen screen's visible origin
  };
  const Case cases[] = {
      {"inside main", {100, 100}, 0, 0},
      {"inside left", {-5, 100}, -1000, 0},
      {"right edge is outside main, nearest is main", {1440, 10}, 0, 0},
      {"in the gap below the top screen's visible frame: equally near main and above, main wins", {100, 887.5}, 0, 0},
      {"above the top screen", {10, 3000}, 0, 900},
      {"far left", {-5000, 10}, -1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto screen = bar_->screenForPosition(c.point);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->visibleFrame.x, c.expectedX);
    EXPECT_EQ(screen->visibleFrame.y, c.expectedY);
  }
  platform::testing::setScreens({});
  EXPECT_FALSE(bar_->screenForPosition({0, 0}));
}

TEST_F(StatusPanel, BrandPressClicksBelowFourPointsAndDragsFromFour) {
  struct Case {
    const char* name;
    std::vector<Point> moves;  // offsets of the dragged events from the press
    Point release;             // offset of the release
    bool clicks;
    Point moved;  // how far the panel moved
  };
  const Case cases[] = {
      {"3 points and back inside", {{3, 0}}, {3, 0}, true, {0, 0}},
      {"4 points: a drag", {{4, 0}}, {4, 0}, false, {4, 0}},
      {"diagonal 3,3 (4.24 points): a drag", {{3, 3}}, {3, 3}, false, {3, 3}},
      {"drag, then back to the press point", {{0, 5}, {10, 10}}, {0, 0}, false, {0, 0}},
      {"no move at all", {}, {0, 0}, true, {0, 0}},
      {"released outside without a drag", {{3, 0}}, {3, 0}, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::clearTrackingEvents();
    bar_ = std::make_unique<QKNativeStatusBar>(folder_.string(), nullptr, STATUS_RESOURCES);
    bar_->update(metadata());
    auto brand = bar_->button("brand");
    int clicks = 0;
    brand->setAction([&clicks](const std::shared_ptr<appkit::View>&) { ++clicks; });
    const Rect start = frame();
    // "brand" is at (6, 7, 24, 24) in the flipped background: (6, 38 - 31) from the bottom.
    const bool outside = std::string(c.name).find("outside") != std::string::npos;
    const Point press{start.x + (outside ? 28.5 : 12), start.y + 19};
    std::vector<appkit::Event> events;
    for (const auto& m : c.moves)
      events.push_back(mouseEventAt(event::leftMouseDragged, {press.x + m.x, press.y + m.y}));
    events.push_back(mouseEventAt(event::leftMouseUp, {press.x + c.release.x, press.y + c.release.y}));
    platform::testing::feedTrackingEvents(events);
    platform::testing::mouseDown(brand, press);
    EXPECT_EQ(clicks, c.clicks ? 1 : 0);
    EXPECT_DOUBLE_EQ(frame().x, start.x + c.moved.x);
    EXPECT_DOUBLE_EQ(frame().y, start.y + c.moved.y);
    EXPECT_EQ(platform::testing::trackingQueueLength(), 0u);
  }
}

TEST_F(StatusPanel, CollapsedBadgeClickExpandsAndDragMoves) {
  bar_->update(metadata());
  bar_->toggleCollapsed();
  auto toggle = bar_->button("toggle-size");
  const Rect badge = frame();
  const Point press{badge.x + 17, badge.y + 15};
  platform::testing::feedTrackingEvents({mouseEventAt(event::leftMouseDragged, {press.x - 40, press.y + 50}),
                                         mouseEventAt(event::leftMouseUp, {press.x - 40, press.y + 50})});
  platform::testing::mouseDown(toggle, press);
  EXPECT_TRUE(bar_->collapsed()) << "a drag does not expand";
  expectFrame(frame(), {badge.x - 40, badge.y + 50, 35, 30});
  const Rect moved = frame();
  platform::testing::feedTrackingEvents({mouseEventAt(event::leftMouseUp, {moved.x + 17, moved.y + 15})});
  platform::testing::mouseDown(toggle, {moved.x + 17, moved.y + 15});
  EXPECT_FALSE(bar_->collapsed()) << "a click expands";
  EXPECT_DOUBLE_EQ(frame().maxX(), moved.maxX());
}

TEST_F(StatusPanel, MovesWithinAFifthOfASecondSaveOnceWithMode0600) {
  bar_->update(metadata());
  run(1);
  EXPECT_FALSE(std::filesystem::exists(positionPath()));
  const Rect start = frame();
  for (int i = 1; i <= 5; ++i) {
    bar_->panel()->setFrameOrigin({start.x - 10 * i, start.y + 5 * i});
    run(0.15);
    EXPECT_FALSE(std::filesystem::exists(positionPath())) << "move " << i;
  }
  run(0.1);
  ASSERT_TRUE(std::filesystem::exists(positionPath()));
  EXPECT_EQ(nivola::testing::fileMode(positionPath()), 0600);
  const auto saved = nlohmann::json::parse(nivola::testing::readFile(positionPath()));
  EXPECT_EQ(saved, (nlohmann::json{{"version", 1}, {"x", start.x - 50}, {"y", start.y + 25}}));
  // Read back by a new bar, the same place.
  bar_ = std::make_unique<QKNativeStatusBar>(folder_.string(), nullptr, STATUS_RESOURCES);
  bar_->update(metadata());
  expectFrame(frame(), {start.x - 50, start.y + 25, 280, 38});
}

// The modes the position file had at each atomic write, seen just before the rename.
std::vector<mode_t> gTemporaryModes;

TEST_F(StatusPanel, PositionFileIsPrivateFromTheStart) {
  // Whatever the umask, and over an older file that others could read.
  const mode_t previous = ::umask(0);
  writePosition(R"({"version":1,"x":100,"y":100})");
  std::filesystem::permissions(positionPath(), std::filesystem::perms(0644));
  bar_->update(metadata());
  gTemporaryModes.clear();
  platform::testing::setAtomicWriteHook(
      [](const std::string& temp) { gTemporaryModes.push_back(nivola::testing::fileMode(temp)); });
  bar_->panel()->setFrameOrigin({300, 300});
  run(0.3);
  platform::testing::setAtomicWriteHook(nullptr);
  ::umask(previous);
  EXPECT_EQ(gTemporaryModes, std::vector<mode_t>{0600});
  EXPECT_EQ(nivola::testing::fileMode(positionPath()), 0600);
  EXPECT_EQ(nlohmann::json::parse(nivola::testing::readFile(positionPath()))["x"], 300);
}

TEST_F(StatusPanel, CollapsedBarSavesTheExpandedOrigin) {
  bar_->update(metadata());
  bar_->toggleCollapsed();
  run(0.3);
  bar_->panel()->setFrameOrigin({500, 400});
  run(0.3);
  const auto saved = nlohmann::json::parse(nivola::testing::readFile(positionPath()));
  EXPECT_EQ(saved["x"], 500 + 35 - 280);
  EXPECT_EQ(saved["y"], 400);
}

TEST_F(StatusPanel, DraggingThePanelBackgroundSaves) {
  bar_->update(metadata());
  const Rect start = frame();
  // On the grip (236, 14 in the flipped background) the press moves the window.
  EXPECT_TRUE(platform::testing::dragWindow(bar_->panel(), {start.x + 240, start.y + 19}, {-100, 50}, 5));
  expectFrame(frame(), {start.x - 100, start.y + 50, 280, 38});
  // On a button it does not.
  EXPECT_FALSE(platform::testing::dragWindow(bar_->panel(), {start.x - 100 + 150, start.y + 50 + 19}, {10, 10}));
  run(0.3);
  const auto saved = nlohmann::json::parse(nivola::testing::readFile(positionPath()));
  EXPECT_EQ(saved["x"], start.x - 100);
}

TEST_F(StatusPanel, SaveFailureIsSilentAndRetriedOnTheNextMove) {
  bar_->update(metadata());
  nivola::testing::makeFolder(positionPath(), 0700);  // a folder where the file goes
  bar_->panel()->setFrameOrigin({300, 300});
  run(0.3);
  EXPECT_TRUE(std::filesystem::is_directory(positionPath()));
  std::filesystem::remove(positionPath());
  bar_->panel()->setFrameOrigin({310, 300});
  run(0.3);
  EXPECT_EQ(nlohmann::json::parse(nivola::testing::readFile(positionPath()))["x"], 310);
}

TEST_F(StatusPanel, IconsComeFromTheIcoFilesAndAreCached) {
  struct Case {
    const char* name;
    double side;
  };
  for (const Case c : {Case{"brand", 24}, Case{"chevron", 10}, Case{"grip", 10}, Case{"half", 15}, Case{"full", 15},
                       Case{"keyboard", 15}, Case{"more", 15}}) {
    SCOPED_TRACE(c.name);
    const auto image = bar_->image(c.name);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pointWidth, c.side);
    EXPECT_EQ(image->pointHeight, c.side);
    EXPECT_EQ(image->width, 2 * c.side) << "the sharper of the two entries";
    EXPECT_EQ(bar_->image(c.name), image) << "cached";
  }
  // A resource folder without icons: nothing, and nothing cached, so a file appearing later loads.
  const auto resources = nivola::testing::makeTemporaryFolder();
  QKNativeStatusBar bare(folder_.string(), nullptr, resources.string());
  EXPECT_FALSE(bare.image("brand"));
  nivola::testing::writeFile(resources / "status-icons/status-brand-light.ico", "not an icon");
  EXPECT_FALSE(bare.image("brand"));
  std::filesystem::copy_file(std::filesystem::path(STATUS_RESOURCES) / "status-icons/status-brand-light.ico",
                             resources / "status-icons/status-brand-light.ico",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(bare.image("brand"));
  // Without icons the bar still builds, its buttons without images.
  bare.update(metadata());
  ASSERT_TRUE(bare.button("keyboard"));
  EXPECT_FALSE(bare.button("keyboard")->image());
}

TEST_F(StatusPanel, IconsComeFromTheMainBundlesResources) {
  platform::testing::setMainBundlePath((nivola::testing::distDirectory() / "OrvaneInput.app").string());
  QKNativeStatusBar bundled(folder_.string(), nullptr);
  const auto image = bundled.image("keyboard");
  platform::testing::setMainBundlePath(std::nullopt);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pointWidth, 15);
}

std::array<int, 4> at(const platform::graphics::Bitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  const auto* p = bitmap.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

void expectNear(const std::array<int, 4>& actual, const std::array<int, 4>& expected, const char* what,
                int tolerance = 2) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << ", channel " << i;
}

TEST_F(StatusPanel, DrawsTheBarExpandedAndCollapsed) {
  bar_->update(metadata(77, 1));
  const auto expanded = bar_->panel()->render(1);
  std::filesystem::path out(STATUS_BUILD_DIR);
  std::filesystem::create_directories(out);
  {
    std::ofstream file(out / "status-bar-expanded.png", std::ios::binary);
    file << platform::images::encodePng(expanded);
  }
  ASSERT_EQ(expanded.width, 280u);
  ASSERT_EQ(expanded.height, 38u);
  expectNear(at(expanded, 0, 0), {0, 0, 0, 0}, "outside the rounded ends");
  expectNear(at(expanded, 190, 19), {255, 255, 255, 255}, "the white body");
  expectNear(at(expanded, 36, 19), {238, 241, 246, 255}, "the pill behind mode");
  expectNear(at(expanded, 139, 19), {241, 241, 241, 255}, "the first separator");
  expectNear(at(expanded, 172, 19), {241, 241, 241, 255}, "the second separator");
  // Something dark is drawn for the mode title and the icons.
  auto darkIn = [&](const platform::graphics::Bitmap& b, int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (b.pixel(x, y)[3] == 255 && b.pixel(x, y)[0] < 128) return true;
    return false;
  };
  EXPECT_TRUE(darkIn(expanded, 34, 5, 58, 33)) << "the mode title";
  EXPECT_TRUE(darkIn(expanded, 142, 5, 170, 33)) << "the keyboard icon";

  bar_->toggleCollapsed();
  const auto collapsed = bar_->panel()->render(1);
  {
    std::ofstream file(out / "status-bar-collapsed.png", std::ios::binary);
    file << platform::images::encodePng(collapsed);
  }
  ASSERT_EQ(collapsed.width, 35u);
  ASSERT_EQ(collapsed.height, 30u);
  expectNear(at(collapsed, 15, 15), {47, 201, 245, 255}, "the badge's blue under the brand", 6);
  expectNear(at(collapsed, 31, 15), {105, 105, 105, 255}, "the small triangle", 6);
  expectNear(at(collapsed, 31, 5), {255, 255, 255, 255}, "the white body");
}

}  // namespace
}  // namespace orvane
