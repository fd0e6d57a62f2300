// The candidate window driven by a real session on the real engine.
#include <gtest/gtest.h>

#include "../../InputSession/tests/session_fixture.h"
#include "build_paths.h"
#include "candidate_window/candidate_window.h"
#include "platform/graphics.h"

namespace orvane::testing {
namespace {

namespace appkit = platform::appkit;
namespace graphics = platform::graphics;

class CandidateWindowTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    platform::testing::resetAppKit();
    QKResetSkinCaches();
    shared_ = fs::path(preferencesPath_).parent_path();
    std::error_code ignored;
    fs::remove(shared_ / "skin-selection.json", ignored);
  }

  // A session with its window, active at a client whose caret is at (x, y).
  void start(double caretX = 300, double caretY = 500) {
    session_ = makeSession();
    panel_ = QKCandidatePanel::attach(session_, shared_.string(), CANDIDATE_RESOURCES);
    client_ = makeClient();
    client_->declare(Ability::caretRect);
    client_->setCaretRect({caretX, caretY, 1, 20});
    session_->activate(client_);
  }

  std::shared_ptr<QKCandidateSurface> surface() const { return panel_->surface(); }

  // The surface's buttons (cells included), in order.
  std::vector<std::shared_ptr<appkit::Button>> buttons() const {
    std::vector<std::shared_ptr<appkit::Button>> list;
    for (const auto& view : surface()->subviews())
      if (auto b = std::dynamic_pointer_cast<appkit::Button>(view)) list.push_back(b);
    return list;
  }
  std::vector<std::shared_ptr<QKCandidateCell>> cells() const {
    std::vector<std::shared_ptr<QKCandidateCell>> list;
    for (const auto& view : surface()->subviews())
      if (auto c = std::dynamic_pointer_cast<QKCandidateCell>(view)) list.push_back(c);
    return list;
  }
  std::shared_ptr<appkit::Button> button(const std::string& title) const {
    for (const auto& b : buttons())
      if (b->title() == title) return b;
    return nullptr;
  }
  std::string candidateText(std::size_t index) const {
    const auto& list = session_->expanded() ? session_->gridCandidates() : session_->engineView().candidates;
    return list.at(index);
  }

  fs::path shared_;
  std::shared_ptr<QKInputSession> session_;
  std::shared_ptr<QKCandidatePanel> panel_;
  std::shared_ptr<TextClient> client_;
};

TEST_F(CandidateWindowTest, TypingShowsThePanelWithItsProperties) {
  start();
  type(*session_, client_, "nihao");
  const auto window = panel_->window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->level(), 101);
  EXPECT_EQ(window->collectionBehavior(), 257u);
  EXPECT_EQ(window->styleMask(), appkit::style::nonactivatingPanel);
  EXPECT_FALSE(window->canBecomeKeyWindow());
  EXPECT_FALSE(window->canBecomeMainWindow());
  EXPECT_FALSE(window->hidesOnDeactivate());
  EXPECT_TRUE(window->hasShadow());
  EXPECT_FALSE(window->isOpaque());
  EXPECT_EQ(window->accessibilityLabel(), "Orvane输入候选词");

  const auto surface = this->surface();
  ASSERT_TRUE(surface);
  const auto& view = session_->view();
  const auto count = view["candidates"].size();
  ASSERT_GT(count, 0u);
  const auto cellList = cells();
  ASSERT_EQ(cellList.size(), count);
  const std::string identifier = std::to_string(session_->revision()) + ":" + std::to_string(session_->context());
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(cellList[i]->title(), std::to_string(i + 1) + " " + candidateText(i));
    EXPECT_EQ(cellList[i]->tag(), static_cast<std::int64_t>(i));
    EXPECT_EQ(cellList[i]->identifier(), identifier);
    EXPECT_EQ(cellList[i]->accessibilityLabel(), cellList[i]->title());
  }
  EXPECT_EQ(surface->inkLayer->subviews().size(), count);
  EXPECT_EQ(surface->subviews().back(), surface->inkLayer) << "labels above the cells and buttons";
  EXPECT_EQ(surface->preeditText, view.value("preedit", std::string()));
  // Many candidates for "nihao": the first page of more.
  ASSERT_FALSE(view.value("isLastPage", true));
  EXPECT_EQ(surface->pageText, "1 / …");
  EXPECT_FALSE(button("‹")->isEnabled());
  EXPECT_TRUE(button("›")->isEnabled());
  EXPECT_EQ(button("‹")->accessibilityLabel(), "上一页候选词");
  EXPECT_EQ(button("⌄")->accessibilityLabel(), "展开更多候选词");
  EXPECT_EQ(button("⌄")->frame().x, surface->candidateLayout.expand.x);
  EXPECT_EQ(*button("›")->contentTintColor(), graphics::Color::rgb255(115, 123, 139));
}

TEST_F(CandidateWindowTest, PlacedBelowTheCaretOrAboveWhenNoRoom) {
  // One 1440 × 900 screen, visible frame (0, 0, 1440, 875).
  struct Case {
    const char* name;
    double caretY;
    bool above;
  };
  for (const Case c : {Case{"middle", 500, false}, Case{"10 above the bottom", 10, true}}) {
    SCOPED_TRACE(c.name);
    start(300, c.caretY);
    type(*session_, client_, "ni");
    const auto frame = panel_->window()->frame();
    EXPECT_EQ(frame.x, 300);
    EXPECT_EQ(frame.y, c.above ? c.caretY + 20 + 4 : c.caretY - frame.height - 4);
    session_->clear(client_);
  }
  // Near the right edge the window is pulled back onto the screen.
  start(1430, 500);
  type(*session_, client_, "ni");
  EXPECT_EQ(panel_->window()->frame().x, 1440 - panel_->window()->frame().width);
}

TEST_F(CandidateWindowTest, CaretFallsBackToTheMouseAndScreenChoice) {
  platform::testing::setScreens({appkit::Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2},
                                 appkit::Screen{{1440, 0, 1000, 800}, {1440, 0, 1000, 780}, 1}});
  platform::testing::setMouseLocation({1600, 400});
  session_ = makeSession();
  panel_ = QKCandidatePanel::attach(session_, shared_.string(), CANDIDATE_RESOURCES);
  client_ = makeClient();  // no caret rectangle: the mouse
  session_->activate(client_);
  type(*session_, client_, "ni");
  const auto frame = panel_->window()->frame();
  EXPECT_EQ(frame.x, 1600);
  EXPECT_EQ(frame.y, 400 - frame.height - 4);
}

TEST_F(CandidateWindowTest, LastPageAndDisabledNext) {
  start();
  type(*session_, client_, "nihao");
  // Page to the end with the "›" button.
  for (int i = 0; i < 200 && !session_->view().value("isLastPage", true); ++i) button("›")->performClick();
  ASSERT_TRUE(session_->view().value("isLastPage", false));
  const auto page = session_->view().value("page", 0) + 1;
  EXPECT_EQ(surface()->pageText, std::to_string(page) + " / " + std::to_string(page));
  EXPECT_FALSE(button("›")->isEnabled());
  EXPECT_TRUE(button("‹")->isEnabled());
  button("‹")->performClick();
  EXPECT_EQ(session_->view().value("page", 0), page - 2);

  // A reply without "isLastPage" is the last page: nothing to page forward to.
  json view = session_->view();
  view.erase("isLastPage");
  view["page"] = 0;
  QKInputSessionTestPeer::setView(*session_, view);
  session_->deliver(client_);
  EXPECT_EQ(surface()->pageText, "1 / 1");
  EXPECT_FALSE(button("›")->isEnabled());
  std::vector<json> sent;
  script_ = [&sent](const json& request) -> std::optional<json> {
    sent.push_back(request);
    return std::nullopt;
  };
  session_->page(false);
  script_ = nullptr;
  EXPECT_TRUE(sent.empty()) << sent.front().dump();
}

TEST_F(CandidateWindowTest, StaleClicksAreIgnored) {
  start();
  type(*session_, client_, "ni");
  const auto oldCell = cells().at(0);
  const auto oldNext = button("›");
  type(*session_, client_, "h");  // a new revision and a new window build
  const std::string input = session_->view().value("input", std::string());
  const std::u16string text = client_->text();
  oldCell->performClick();
  oldNext->performClick();
  EXPECT_EQ(session_->view().value("input", std::string()), input);
  EXPECT_EQ(session_->view().value("page", 0), 0);
  EXPECT_EQ(client_->text(), text);
  // A control of the current build with a forged identifier.
  const auto cell = cells().at(0);
  cell->setIdentifier("1:1");
  cell->performClick();
  EXPECT_EQ(client_->text(), text);
  EXPECT_FALSE(panel_->validPanelSender(cell));
  EXPECT_TRUE(panel_->validPanelSender(nullptr));
  // The current cell chooses.
  const std::string second = candidateText(1);
  cells().at(1)->performClick();
  EXPECT_TRUE(u8(client_->text()).starts_with(second)) << u8(client_->text());
  EXPECT_NE(client_->text(), text);
}

TEST_F(CandidateWindowTest, ScrollThresholds) {
  start();
  type(*session_, client_, "nihao");
  ASSERT_EQ(session_->view().value("page", -1), 0) << session_->view().dump();
  // Trackpad: 10 then 7 points in one gesture page once, after the second event. Negative: forward.
  surface()->scrollWheel({-10, true, 1});
  EXPECT_EQ(session_->view().value("page", 0), 0);
  surface()->scrollWheel({-7, true, 0});
  EXPECT_EQ(session_->view().value("page", 0), 1);
  // A mouse notch of one line pages at once; up (positive) goes back.
  surface()->scrollWheel({1, false, 0});
  EXPECT_EQ(session_->view().value("page", 0), 0);
  surface()->scrollWheel({-1, false, 0});
  EXPECT_EQ(session_->view().value("page", 0), 1);
  // A new gesture starts from zero: 10 + 10 across its start is no page.
  surface()->scrollWheel({-10, true, 0});
  surface()->scrollWheel({-10, true, 1});
  EXPECT_EQ(session_->view().value("page", 0), 1);
  EXPECT_EQ(surface()->wheelRemainder, -10);
  // A surface that is no longer the window's content does nothing.
  const auto old = surface();
  panel_->orderOut();
  old->scrollWheel({-1, false, 0});
  EXPECT_EQ(session_->view().value("page", 0), 1);
}

TEST_F(CandidateWindowTest, ExpandThenChooseSendsAnAbsoluteIndex) {
  start();
  type(*session_, client_, "nihao");
  button("›")->performClick();  // page 1 of pageSize 5
  button("›")->performClick();  // page 2
  ASSERT_EQ(session_->view().value("page", 0), 2);
  button("⌄")->performClick();
  ASSERT_TRUE(session_->expanded());
  EXPECT_EQ(session_->expandedOffset(), 10u);
  EXPECT_EQ(surface()->pageText, "1 / …");  // offset 10 is within the first grid page
  EXPECT_TRUE(surface()->expandedCandidate);
  ASSERT_TRUE(button("Esc 收起"));
  EXPECT_EQ(button("Esc 收起")->accessibilityLabel(), "收起候选词");
  EXPECT_EQ(cells().size(), 15u);
  button("›")->performClick();
  EXPECT_EQ(session_->expandedOffset(), 25u);
  EXPECT_EQ(surface()->pageText, "2 / …");
  EXPECT_TRUE(button("‹")->isEnabled());
  // The 3rd cell of the grid is absolute candidate 27, whichever page the engine shows.
  const std::string chosen = candidateText(2);
  std::vector<json> sent;
  const std::uint64_t revision = session_->revision();
  script_ = [&sent](const json& request) -> std::optional<json> {
    sent.push_back(request);
    return std::nullopt;
  };
  cells().at(2)->performClick();
  script_ = nullptr;
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().value("method", ""), "select-absolute");
  EXPECT_EQ(sent.front().value("index", -1), 27);
  EXPECT_EQ(sent.front().value("revision", std::uint64_t{0}), revision) << sent.front().dump();
  EXPECT_TRUE(u8(client_->text()).starts_with(chosen)) << u8(client_->text());
  EXPECT_FALSE(session_->expanded());
}

TEST_F(CandidateWindowTest, CollapseButtonClosesTheGrid) {
  start();
  type(*session_, client_, "nihao");
  button("⌄")->performClick();
  ASSERT_TRUE(session_->expanded());
  button("Esc 收起")->performClick();
  EXPECT_FALSE(session_->expanded());
  EXPECT_TRUE(button("⌄"));
}

TEST_F(CandidateWindowTest, EntranceOncePerComposition) {
  start();
  type(*session_, client_, "n");
  const auto ink = surface()->inkLayer;
  EXPECT_TRUE(ink->animation(QKCandidateInkLayer::kEntrance));
  const auto generation = ink->entranceGeneration();
  type(*session_, client_, "i");
  EXPECT_EQ(ink->entranceGeneration(), generation) << "not replayed within the composition";
  EXPECT_EQ(platform::testing::completeAnimations(), 1u);
  EXPECT_FALSE(ink->animation(QKCandidateInkLayer::kEntrance));
  // A commit starts a new composition: it plays again.
  session_->handleEvent(special(key_code::space), client_);
  type(*session_, client_, "n");
  EXPECT_TRUE(surface()->inkLayer->animation(QKCandidateInkLayer::kEntrance));
}

TEST_F(CandidateWindowTest, ReduceMotionNeverPlaysTheEntrance) {
  platform::testing::setReduceMotion(true);
  start();
  type(*session_, client_, "ni");
  EXPECT_FALSE(surface()->inkLayer->animation(QKCandidateInkLayer::kEntrance));
  EXPECT_TRUE(session_->candidateEntrancePlayed());
}

TEST_F(CandidateWindowTest, DisplayPreferences) {
  struct Case {
    const char* name;
    json preferences;
    appkit::Appearance system;
    bool dark;
    int columns;
    double fontSize;
  };
  const Case cases[] = {
      {"defaults", json::object(), appkit::Appearance::aqua, false, 5, 18},
      {"system follows the system", {{"theme", "system"}}, appkit::Appearance::darkAqua, true, 5, 18},
      {"light over a dark system", {{"theme", "light"}}, appkit::Appearance::darkAqua, false, 5, 18},
      {"vertical", {{"orientation", "vertical"}}, appkit::Appearance::aqua, false, 1, 18},
      {"font size 22", {{"fontSize", 22}}, appkit::Appearance::aqua, false, 5, 22},
      {"font size 30 is 18", {{"fontSize", 30}}, appkit::Appearance::aqua, false, 5, 18},
      {"wrong types are defaults",
       {{"theme", 1}, {"orientation", true}, {"fontSize", "20"}},
       appkit::Appearance::aqua,
       false,
       5,
       18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::setSystemAppearance(c.system);
    writePreferences(c.preferences);
    start();
    type(*session_, client_, "nihao");
    ASSERT_TRUE(surface());
    EXPECT_EQ(surface()->darkCandidate, c.dark);
    EXPECT_EQ(surface()->candidateLayout.columns, c.columns);
    const auto ink = std::dynamic_pointer_cast<QKCandidateInk>(surface()->inkLayer->subviews().at(0));
    EXPECT_EQ(ink->font.size, c.fontSize);
    session_->clear(client_);
  }
}

TEST_F(CandidateWindowTest, RememberedLayoutsFollowTheSettingsAndTheCandidates) {
  // One window shows the same candidates under changing settings, and other candidates of the
  // same count: each time its layout and label heights are those a window new to them computes.
  start();
  type(*session_, client_, "ni");
  const json base = session_->view();
  const auto candidates = [](const std::string& word) {
    json list = json::array();
    for (int i = 0; i < 5; ++i) list.push_back({{"text", word + std::to_string(i)}});
    return list;
  };
  const std::string longWord = "pneumonoultramicroscopicsilico";
  struct Case {
    const char* name;
    json preferences;
    std::string word;
  };
  const Case cases[] = {
      {"first", {{"fontSize", 16}}, longWord},
      {"larger font", {{"fontSize", 24}}, longWord},
      {"vertical", {{"fontSize", 24}, {"orientation", "vertical"}}, longWord},
      {"short words", {{"fontSize", 24}}, "ab"},
      {"first again", {{"fontSize", 16}}, longWord},
  };
  const auto firstLabel = [](const std::shared_ptr<QKCandidatePanel>& panel) {
    const auto surface = panel->surface();
    return std::dynamic_pointer_cast<QKCandidateInk>(surface->inkLayer->subviews().at(0))->measured;
  };
  std::vector<QKCandidateLayout> layouts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePreferences(c.preferences);
    session_->settings();
    json view = base;
    view["candidates"] = candidates(c.word);
    QKInputSessionTestPeer::setView(*session_, view);
    session_->deliver(client_);
    ASSERT_TRUE(surface());
    layouts.push_back(surface()->candidateLayout);
    const auto label = firstLabel(panel_);
    const auto fresh = QKCandidatePanel::attach(session_, shared_.string(), CANDIDATE_RESOURCES);
    session_->deliver(client_);
    ASSERT_TRUE(fresh->surface());
    EXPECT_EQ(layouts.back(), fresh->surface()->candidateLayout);
    EXPECT_EQ(label, firstLabel(fresh));
    session_->setCandidateWindow(panel_);
  }
  EXPECT_NE(layouts[0], layouts[1]);
  EXPECT_NE(layouts[1], layouts[2]);
  EXPECT_NE(layouts[1], layouts[3]);
  EXPECT_EQ(layouts[4], layouts[0]);
}

TEST_F(CandidateWindowTest, WrongTypedCandidateTextReachesTheCaller) {
  start();
  type(*session_, client_, "ni");
  json view = session_->view();
  view["candidates"] = json::array({{{"text", 5}}});
  QKInputSessionTestPeer::setView(*session_, view);
  EXPECT_THROW(session_->deliver(client_), json::type_error);
  // Absent or invalid UTF-8 text is an empty label.
  view["candidates"] = json::array({json::object(), {{"text", "\xff"}}});
  QKInputSessionTestPeer::setView(*session_, view);
  session_->deliver(client_);
  ASSERT_EQ(cells().size(), 2u);
  EXPECT_EQ(cells()[1]->title(), "2 ");
}

// The window and the session read one reply the same way, however odd its members: the caret
// shown is the client's, a paging button is enabled exactly when paging that way asks the engine,
// and the grid opens at the page the label shows.
TEST_F(CandidateWindowTest, WindowAndSessionReadAnOddViewAlike) {
  start();
  type(*session_, client_, "ni");
  const json base = session_->view();
  ASSERT_FALSE(base.value("isLastPage", true));
  ASSERT_EQ(base.value("pageSize", 0), 5);
  struct Case {
    const char* name;
    json members;
  };
  const Case cases[] = {
      {"negative caret", {{"caret", -3}}},
      {"fractional caret", {{"caret", 1.5}}},
      {"caret as text", {{"caret", "1"}}},
      {"caret past the end", {{"caret", 99}}},
      {"second page", {{"page", 1}}},
      {"second page written 1.0", {{"page", 1.0}}},
      {"negative page", {{"page", -1}}},
      {"fractional page", {{"page", 1.5}}},
      {"page as text", {{"page", "1"}}},
      {"isLastPage as a number", {{"isLastPage", 0}}},
      {"isLastPage as text", {{"isLastPage", "no"}}},
      {"negative pageSize", {{"page", 1}, {"pageSize", -5}}},
      {"pageSize as text", {{"page", 1}, {"pageSize", "5"}}},
  };
  std::vector<json> sent;
  const auto show = [&](const json& view) {
    QKInputSessionTestPeer::setView(*session_, view);
    session_->deliver(client_);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json view = base;
    view.update(c.members);
    show(view);
    ASSERT_TRUE(panel_->window()->isVisible());
    EXPECT_EQ(surface()->preeditText, u8(client_->markedText()));
    EXPECT_EQ(static_cast<std::int64_t>(surface()->preeditCaret),
              client_->selection().location - client_->markedRange().location);
    const std::uint64_t shownPage = std::stoull(surface()->pageText) - 1;

    for (const bool backward : {true, false}) {
      const bool enabled = button(backward ? "‹" : "›")->isEnabled();
      sent.clear();
      script_ = [&](const json& request) -> std::optional<json> {
        sent.push_back(request);
        return base;
      };
      session_->page(backward);
      script_ = nullptr;
      ASSERT_EQ(sent.size(), enabled ? 1u : 0u) << (backward ? "backward" : "forward");
      if (enabled) {
        EXPECT_EQ(sent[0].value("method", ""), "page");
      }
      show(view);
    }

    session_->expand();
    EXPECT_TRUE(session_->expanded());
    EXPECT_EQ(session_->expandedOffset(), shownPage * 5);
    session_->expand();
    ASSERT_FALSE(session_->expanded());
  }
}

TEST_F(CandidateWindowTest, SecureInputHidesTheWindow) {
  start();
  type(*session_, client_, "ni");
  ASSERT_TRUE(panel_->window()->isVisible());
  setSecureInput(true);
  session_->deliver(client_);
  EXPECT_FALSE(panel_->window()->isVisible());
  EXPECT_FALSE(session_->candidateEntrancePlayed());
}

TEST(CandidateInkLayer, AnOlderCompletionDoesNotStopANewerAnimation) {
  platform::testing::resetAppKit();
  const auto ink = QKCandidateInkLayer::create({0, 0, 100, 40});
  ink->playEntrance();
  ink->playEntrance();
  EXPECT_EQ(ink->entranceGeneration(), 2u);
  // The first animation was replaced: its completion runs now and must leave the second alone.
  EXPECT_EQ(platform::testing::runAnimationCompletions(), 1u);
  const auto* animation = ink->animation(QKCandidateInkLayer::kEntrance);
  ASSERT_TRUE(animation);
  EXPECT_EQ(animation->duration, 0.16);
  EXPECT_EQ(animation->values.at("opacity"), (std::pair<double, double>{0.45, 1}));
  EXPECT_EQ(ink->entranceGeneration(), 2u);
  // The second one finishing stops it (one more generation).
  EXPECT_EQ(platform::testing::completeAnimations(), 1u);
  EXPECT_EQ(ink->entranceGeneration(), 3u);
  EXPECT_FALSE(ink->animation(QKCandidateInkLayer::kEntrance));
}

TEST_F(CandidateWindowTest, HiddenWhenTheCompositionEnds) {
  start();
  type(*session_, client_, "ni");
  ASSERT_TRUE(panel_->window()->isVisible());
  session_->handleEvent(special(key_code::escape), client_);
  EXPECT_FALSE(panel_->window()->isVisible());
  EXPECT_FALSE(panel_->window()->contentView());
}

TEST_F(CandidateWindowTest, DarkThemeDrawsTheDarkBackground) {
  writePreferences(json{{"theme", "dark"}});
  start();
  type(*session_, client_, "nihao");
  EXPECT_TRUE(surface()->darkCandidate);
  EXPECT_EQ(*button("›")->contentTintColor(), graphics::Color::rgb255(167, 170, 182));
  graphics::RecordingCanvas canvas;
  panel_->window()->draw(canvas);
  const std::string text = canvas.describe();
  const std::string background =
      graphics::Path::roundedRect({0, 0, surface()->candidateLayout.width, surface()->candidateLayout.height}, 8, 8)
          .describe();
  EXPECT_NE(text.find("fill " + background + " rgba(41,42,48,255)"), std::string::npos) << text;
  EXPECT_EQ(text.find("空格确认"), std::string::npos) << "no footer outside the grid";
}

TEST_F(CandidateWindowTest, SkinnedWindowDrawsTheArtworkAndLosesItsShadow) {
  nivola::testing::writeFile(shared_ / "skin-selection.json", R"({"version":1,"id":"birds"})");
  start();
  type(*session_, client_, "ni");
  EXPECT_TRUE(surface()->skinnedCandidate);
  ASSERT_TRUE(surface()->skinArtwork);
  EXPECT_TRUE(surface()->skinArtwork->decoratedHeader);
  EXPECT_FALSE(panel_->window()->hasShadow());
  EXPECT_EQ(surface()->candidateLayout.headerBottom, 84);
  graphics::RecordingCanvas canvas;
  panel_->window()->draw(canvas);
  int images = 0;
  for (const auto& op : canvas.operations()) images += op.kind == graphics::Operation::Kind::image;
  EXPECT_EQ(images, 9) << "nine slices";
}

TEST_F(CandidateWindowTest, RendersNihaoWithCairo) {
  writePreferences(json{{"theme", "dark"}});
  platform::testing::setScreens({appkit::Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}});
  start();
  type(*session_, client_, "nihao");
  const auto window = panel_->window();
  ASSERT_EQ(window->backingScaleFactor(), 2);
  const graphics::Bitmap bitmap = window->render(window->backingScaleFactor());
  const fs::path png = nivola::testing::buildDirectory() / "candidate-window-nihao.png";
  graphics::CairoCanvas canvas(window->frame().width, window->frame().height, 2);
  window->draw(canvas);
  canvas.writePng(png);
  ASSERT_EQ(bitmap.width, static_cast<std::uint32_t>(std::ceil(window->frame().width * 2)));
  // Inside the rounded rectangle, near the bottom-left corner: the dark background.
  const auto* corner = bitmap.pixel(12, bitmap.height - 12);
  EXPECT_EQ((std::array<int, 4>{corner[0], corner[1], corner[2], corner[3]}), (std::array<int, 4>{41, 42, 48, 255}));
  // Outside the rounded corner: transparent.
  EXPECT_EQ(bitmap.pixel(0, 0)[3], 0);
  // Text in the first cell: light pixels on the dark background.
  const auto cell = surface()->candidateLayout.rows[0];
  int light = 0;
  for (auto y = static_cast<std::uint32_t>(cell.y * 2); y < static_cast<std::uint32_t>((cell.y + cell.height) * 2); ++y)
    for (auto x = static_cast<std::uint32_t>(cell.x * 2); x < static_cast<std::uint32_t>((cell.x + cell.width) * 2);
         ++x)
      light += bitmap.pixel(x, y)[0] > 150;
  EXPECT_GT(light, 50) << "see " << png;
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

// The grid page fetch against scripted "candidate-range" replies: nine candidates a reply, named
// by their absolute index, more following.
class CandidateGridTest : public CandidateWindowTest {
 protected:
  void openGridAt(std::uint64_t page) {
    start();
    type(*session_, client_, "ni");
    script_ = [this](const json& request) -> std::optional<json> {
      if (request.value("method", "") != "candidate-range") return std::nullopt;
      const auto offset = request.at("offset").get<std::uint64_t>();
      offsets_.push_back(offset);
      json list = json::array();
      for (std::uint64_t i = 0; i < 9; ++i) list.push_back({{"text", "c" + std::to_string(offset + i)}});
      return json{{"candidates", list}, {"isLastPage", false}};
    };
    json view = session_->view();
    view["page"] = page;
    view["pageSize"] = 5;
    QKInputSessionTestPeer::setView(*session_, view);
    panel_->expand(nullptr);
    ASSERT_TRUE(session_->expanded());
  }
  std::vector<std::uint64_t> offsets_;
};

TEST_F(CandidateGridTest, OffsetNearTheLastIndexKeepsAtMostUpTo4096) {
  openGridAt(817);  // 817 × 5 = 4085
  EXPECT_EQ(session_->expandedOffset(), 4085u);
  EXPECT_EQ(offsets_, (std::vector<std::uint64_t>{4085, 4094})) << "no probe past 4096";
  ASSERT_EQ(session_->gridCandidates().size(), 12u);
  EXPECT_EQ(candidateText(11), "c4096");
  EXPECT_FALSE(session_->expandedMore());
  EXPECT_EQ(surface()->pageText, "273 / 273");
  EXPECT_FALSE(button("›")->isEnabled());
  EXPECT_TRUE(button("‹")->isEnabled());
  EXPECT_EQ(cells().size(), 12u);
}

TEST_F(CandidateGridTest, LastFullPageProbesAndMovesToTheFinalOne) {
  openGridAt(816);  // offset 4080
  EXPECT_EQ(offsets_, (std::vector<std::uint64_t>{4080, 4089, 4095}));
  EXPECT_EQ(session_->gridCandidates().size(), 15u);
  EXPECT_TRUE(session_->expandedMore());
  EXPECT_EQ(surface()->pageText, "273 / …");
  ASSERT_TRUE(button("›")->isEnabled());
  offsets_.clear();
  button("›")->performClick();
  EXPECT_EQ(session_->expandedOffset(), 4095u);
  EXPECT_EQ(offsets_, (std::vector<std::uint64_t>{4095}));
  EXPECT_EQ(session_->gridCandidates().size(), 2u);
  EXPECT_EQ(surface()->pageText, "274 / 274");
}

TEST_F(CandidateGridTest, FailedExpandRecoversWithClear) {
  start();
  type(*session_, client_, "nihao");
  ASSERT_TRUE(panel_->window()->isVisible());
  script_ = [](const json& request) -> std::optional<json> {
    if (request.value("method", "") == "candidate-range") throw std::runtime_error("stale revision");
    return std::nullopt;
  };
  button("⌄")->performClick();
  EXPECT_FALSE(session_->expanded());
  EXPECT_EQ(session_->view().value("input", std::string()), "");
  EXPECT_FALSE(panel_->window()->isVisible());
  EXPECT_EQ(client_->markedText(), u"");
}

// Characters of the CJK extension blocks are drawn with a glyph, never as boxes: the candidates
// of "jiong" up to the page holding U+2CCF6 as the window lays them out, and one character of
// each block in the candidates' text style.
TEST_F(CandidateWindowTest, CandidatesOfTheExtensionBlocksHaveGlyphs) {
  start();
  type(*session_, client_, "jiong");
  const std::string extensionE = "\U0002CCF6";
  bool seen = false;
  for (int page = 0; page < 40 && !seen; ++page) {
    ASSERT_TRUE(surface());
    for (const auto& view : surface()->inkLayer->subviews()) {
      const auto ink = std::dynamic_pointer_cast<QKCandidateInk>(view);
      ASSERT_TRUE(ink);
      const auto style = QKCandidateTextStyle(ink->font, QKPrimaryColor(false));
      EXPECT_EQ(platform::testing::unknownGlyphCount(ink->text, style, std::max(1.0, ink->frame().width - 40)), 0)
          << ink->text;
      seen = seen || ink->text.find(extensionE) != std::string::npos;
    }
    if (seen || session_->view().value("isLastPage", true)) break;
    button("›")->performClick();
  }
  EXPECT_TRUE(seen) << "no page of jiong shows U+2CCF6";

  const auto style = QKCandidateTextStyle(graphics::Font::system(18), QKPrimaryColor(false));
  const std::pair<const char*, const char*> blocks[] = {
      {"unified (late additions)", "\u9FEB\u9FFD"}, {"extension A", "\u3400\u4DB5"},
      {"extension B", "\U00020000\U0002A6D6"},      {"extension C", "\U0002A700\U0002B734"},
      {"extension D", "\U0002B740\U0002B81D"},      {"extension E", "\U0002B820\U0002CCF6"},
      {"extension F", "\U0002CEB0\U0002EBE0"},      {"extension G", "\U00030EDE"},
  };
  for (const auto& [block, text] : blocks)
    EXPECT_EQ(platform::testing::unknownGlyphCount(text, style, 400), 0) << block;
}

}  // namespace
}  // namespace orvane::testing
