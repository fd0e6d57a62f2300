// The "varpage" selector on the real engine and data, reached the way a host would: through
// librime's module lookup. Paging without a resolver is compared with librime's own selector;
// with one, pages come from the resolver and the decisions show in the context properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rime/component.h>
#include <rime/composition.h>
#include <rime/context.h>
#include <rime/engine.h>
#include <rime/key_event.h>
#include <rime/menu.h>
#include <rime/processor.h>
#include <rime/registry.h>
#include <rime/schema.h>
#include <rime/service.h>
#include <rime/switcher.h>
#include <rime/ticket.h>

#include "base/keysyms.h"
#include "engine_fixture.h"
#include "engine_protocol_fixture.h"
#include "varpage_module.h"

namespace orvane::testing {
namespace {

using namespace nivola::keysym;

// Pages of a resolver: consecutive sizes from candidate 0; indexes past them are refused.
struct Pages {
  std::vector<uint64_t> sizes;
  bool refuse = false;
  int calls = 0;
};

bool resolvePages(void* userData, uint64_t /*session*/, uint64_t index, rime_varpage_page* page) {
  auto* pages = static_cast<Pages*>(userData);
  ++pages->calls;
  if (pages->refuse) return false;
  uint64_t start = 0;
  for (uint64_t size : pages->sizes) {
    if (index < start + size) {
      page->start = start;
      page->size = size;
      return true;
    }
    start += size;
  }
  return false;
}

class VarPageTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    RimeModule* module = rime_get_api()->find_module("varpage");
    ASSERT_NE(module, nullptr);
    ASSERT_NE(module->get_api, nullptr);
    api = reinterpret_cast<const rime_varpage_api*>(module->get_api());
    owned = engine().openSession();
    session = owned.id();
    context = rime::Service::instance().GetSession(session)->context();
    ASSERT_NE(context, nullptr);
    counter = context->property_update_notifier().connect(
        [this](rime::Context*, const std::string& name) { ++notifications[name]; });
  }
  void TearDown() override {
    counter.disconnect();
    api->clear_resolver(session);
    owned = Engine::Session();
  }

  // Composes `input` and checks that at least `count` candidates exist.
  void composeWithCandidates(const std::string& input, size_t count) {
    context->set_input(input);
    ASSERT_FALSE(context->composition().empty());
    ASSERT_TRUE(context->composition().back().menu);
    ASSERT_GE(context->composition().back().menu->Prepare(count), count);
  }

  size_t selected() const { return context->composition().back().selected_index; }
  void select(size_t index) { context->composition().back().selected_index = index; }
  bool pressed(int keycode) { return rime_get_api()->process_key(session, keycode, 0); }
  std::string property(const char* name) const { return context->get_property(name); }

  const rime_varpage_api* api = nullptr;
  Engine::Session owned;
  RimeSessionId session = 0;
  rime::Context* context = nullptr;
  rime::connection counter;
  std::map<std::string, int> notifications;
};

TEST_F(VarPageTest, ModuleAndApiRecordsHaveTheirSizes) {
  RimeModule* module = RimeFindModule("varpage");
  ASSERT_EQ(module, rime_get_api()->find_module("varpage"));
  EXPECT_EQ(module->data_size, 36);
  EXPECT_STREQ(module->module_name, "varpage");
  EXPECT_EQ(api->data_size, 20);
  EXPECT_EQ(reinterpret_cast<const rime_varpage_api*>(module->get_api()), api);
}

// Reaches the processors of librime's schema switcher.
struct SwitcherProbe : rime::Switcher {
  using rime::Switcher::Switcher;
  const std::vector<rime::of<rime::Processor>>& processors() const { return processors_; }
};

TEST_F(VarPageTest, EveryEngineAndTheSchemaSwitcherGetTheSelector) {
  std::unique_ptr<rime::Engine> host(rime::Engine::Create());
  host->ApplySchema(new rime::Schema("orvane"));
  auto* component = rime::Processor::Require("selector");
  ASSERT_NE(component, nullptr);
  std::unique_ptr<rime::Processor> made(component->Create(rime::Ticket(host.get(), "selector")));
  EXPECT_NE(dynamic_cast<rime::VarPageSelector*>(made.get()), nullptr);

  SwitcherProbe switcher{rime::Ticket(host.get())};
  int selectors = 0;
  for (const auto& processor : switcher.processors()) {
    if (dynamic_cast<rime::VarPageSelector*>(processor.get())) ++selectors;
  }
  EXPECT_EQ(selectors, 1);
  // The switcher's menu turns fixed pages of the page size.
  switcher.Activate();
  rime::Composition& menu = switcher.context()->composition();
  ASSERT_FALSE(menu.empty());
  ASSERT_TRUE(menu.back().menu);
  const size_t entries = menu.back().menu->Prepare(100);
  ASSERT_GT(entries, 5u);
  EXPECT_TRUE(switcher.ProcessKey(rime::KeyEvent(kPageDown, 0)));
  EXPECT_EQ(menu.back().selected_index, 5u);
  EXPECT_TRUE(menu.back().HasTag("paging"));

  // The session's own engine: its page keys reach the resolver.
  Pages pages{{4, 8}};
  ASSERT_TRUE(api->set_resolver(session, resolvePages, &pages));
  composeWithCandidates("shi", 12);
  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_GT(pages.calls, 0);
}

// librime's selector and this one, each on an engine of its own composing the same input, get
// the same keys; after each key both have the same selection and both consume it or neither.
struct StockCase {
  const char* name;
  const char* schema;
  std::vector<int> keys;
};

void PrintTo(const StockCase& c, std::ostream* out) { *out << c.name; }

class MatchesStockSelector : public VarPageTest, public ::testing::WithParamInterface<StockCase> {};

TEST_P(MatchesStockSelector, SameSelectionAfterEveryKey) {
  const StockCase& c = GetParam();
  struct Side {
    std::unique_ptr<rime::Engine> engine;
    std::unique_ptr<rime::Processor> selector;
  };
  auto open = [&](rime::Processor* (*make)(const rime::Ticket&)) {
    Side side{std::unique_ptr<rime::Engine>(rime::Engine::Create()), nullptr};
    side.engine->ApplySchema(new rime::Schema(c.schema));
    side.selector.reset(make(rime::Ticket(side.engine.get(), "selector")));
    side.engine->context()->set_input("shi");
    return side;
  };
  Side stock = open([](const rime::Ticket& t) -> rime::Processor* { return new rime::Selector(t); });
  Side ours =
      open([](const rime::Ticket& t) -> rime::Processor* { return rime::Processor::Require("selector")->Create(t); });
  ASSERT_NE(dynamic_cast<rime::VarPageSelector*>(ours.selector.get()), nullptr);
  ASSERT_EQ(dynamic_cast<rime::VarPageSelector*>(stock.selector.get()), nullptr);
  for (size_t i = 0; i < c.keys.size(); ++i) {
    SCOPED_TRACE("key " + std::to_string(i));
    const rime::KeyEvent key(c.keys[i], 0);
    EXPECT_EQ(ours.selector->ProcessKeyEvent(key), stock.selector->ProcessKeyEvent(key));
    rime::Composition& a = ours.engine->context()->composition();
    rime::Composition& b = stock.engine->context()->composition();
    ASSERT_EQ(a.empty(), b.empty());
    if (a.empty()) continue;
    EXPECT_EQ(a.back().selected_index, b.back().selected_index);
    EXPECT_EQ(a.back().HasTag("paging"), b.back().HasTag("paging"));
    EXPECT_EQ(ours.engine->context()->GetCommitText(), stock.engine->context()->GetCommitText());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchesStockSelector,
    ::testing::Values(
        StockCase{"PageDownThenUp", "orvane", {kPageDown, kPageDown, kPageDown, kPageUp, kPageUp, kPageUp, kPageUp}},
        StockCase{"PagesOfSeven", "orvane_7", {kPageDown, kPageDown, kPageUp, kPageDown}},
        StockCase{"ArrowsThenPages", "orvane", {kDown, kDown, kDown, kPageDown, kPageUp, kUp, kPageUp}},
        StockCase{"DigitsPickOnThePage", "orvane", {kPageDown, '3', kPageDown, '0', '1'}},
        StockCase{"KeypadDigits", "orvane", {kPageDown, kKeypad0 + 2, kPageUp}}),
    [](const auto& info) { return info.param.name; });

TEST_F(VarPageTest, ResolverPagesKeepTheOffsetInsideThePage) {
  Pages pages{{4, 8}};
  ASSERT_TRUE(api->set_resolver(session, resolvePages, &pages));
  composeWithCandidates("shi", 13);
  select(2);
  notifications.clear();

  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_EQ(selected(), 6u);  // page [4, 12), offset 2
  EXPECT_TRUE(context->composition().back().HasTag("paging"));
  EXPECT_EQ(property(rime::varpage::kIndexProperty), "6");
  EXPECT_EQ(property(rime::varpage::kSourceProperty), "client");
  EXPECT_EQ(notifications[rime::varpage::kIndexProperty], 1);
  EXPECT_EQ(notifications[rime::varpage::kSourceProperty], 1);

  EXPECT_TRUE(pressed(kPageUp));
  EXPECT_EQ(selected(), 2u);
  EXPECT_EQ(property(rime::varpage::kIndexProperty), "2");
  // "client" again: not written a second time.
  EXPECT_EQ(notifications[rime::varpage::kIndexProperty], 2);
  EXPECT_EQ(notifications[rime::varpage::kSourceProperty], 1);

  // Previous page on the first page goes to its start.
  EXPECT_TRUE(pressed(kPageUp));
  EXPECT_EQ(selected(), 0u);
  EXPECT_EQ(property(rime::varpage::kIndexProperty), "0");

  // A page of 8 then one of 4: the offset 6 is cut to the next page's last candidate.
  pages.sizes = {8, 4};
  select(6);
  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_EQ(selected(), 11u);
  EXPECT_TRUE(pressed(kPageUp));
  EXPECT_EQ(selected(), 3u);  // offset 3 on page [0, 8)

  // Digit 2 takes the second candidate of the resolver's page.
  const std::string second = context->composition().back().menu->GetCandidateAt(1)->text();
  EXPECT_TRUE(pressed('2'));
  RIME_STRUCT(RimeCommit, commit);
  ASSERT_TRUE(rime_get_api()->get_commit(session, &commit));
  EXPECT_EQ(std::string(commit.text).rfind(second, 0), 0u) << commit.text;
  rime_get_api()->free_commit(&commit);
}

// A schema holding only the menu settings, for the operations that take the schema directly.
rime::Schema* menuSchema(const std::string& id, bool cycle) {
  writeFile(nivola::testing::testHome() / "user-data" / "build" / (id + ".schema.yaml"),
            "schema:\n  schema_id: " + id +
                "\nmenu:\n  page_size: 5\n  page_down_cycle: " + (cycle ? "true" : "false") + "\n");
  return new rime::Schema(id);
}

TEST_F(VarPageTest, LastResolverPageCyclesOnlyWhenTheSchemaSaysSo) {
  std::unique_ptr<rime::Schema> cycling(menuSchema("varpage_cycling", true));
  std::unique_ptr<rime::Schema> plain(menuSchema("varpage_plain", false));
  ASSERT_TRUE(cycling->page_down_cycle());
  ASSERT_FALSE(plain->page_down_cycle());

  Pages pages{{4, 4}};  // the candidates past 8 have no page
  ASSERT_TRUE(api->set_resolver(session, resolvePages, &pages));
  composeWithCandidates("shi", 9);
  select(5);
  EXPECT_TRUE(rime::varpage::NextPage(plain.get(), context, true));
  EXPECT_EQ(selected(), 5u);  // the page after [4, 8) is refused
  pages.sizes = {4, 4, 1000000};
  EXPECT_TRUE(rime::varpage::NextPage(plain.get(), context, true));
  EXPECT_EQ(selected(), 5u);  // the next page reaches beyond the candidates

  const size_t count = context->composition().back().menu->Prepare(100000);
  ASSERT_LT(count, 100000u);
  pages.sizes = {count - 3, 3};
  select(count - 2);
  EXPECT_TRUE(rime::varpage::NextPage(plain.get(), context, true));
  EXPECT_EQ(selected(), count - 2);
  EXPECT_TRUE(rime::varpage::NextPage(cycling.get(), context, true));
  EXPECT_EQ(selected(), 0u);
  EXPECT_EQ(property(rime::varpage::kIndexProperty), "0");
  EXPECT_EQ(property(rime::varpage::kSourceProperty), "client");
}

TEST_F(VarPageTest, FixedPagesWithoutAResolver) {
  std::unique_ptr<rime::Schema> cycling(menuSchema("varpage_cycling", true));
  std::unique_ptr<rime::Schema> plain(menuSchema("varpage_plain", false));
  composeWithCandidates("shi", 12);
  const size_t count = context->composition().back().menu->Prepare(100000);
  select(count - 1);
  EXPECT_TRUE(rime::varpage::NextPage(plain.get(), context, true));
  EXPECT_EQ(selected(), count - 1);
  EXPECT_TRUE(rime::varpage::NextPage(cycling.get(), context, true));
  EXPECT_EQ(selected(), 0u);
  select(8);
  EXPECT_TRUE(rime::varpage::PreviousPage(plain.get(), context, true));
  EXPECT_EQ(selected(), 3u);
  EXPECT_TRUE(rime::varpage::PreviousPage(plain.get(), context, true));
  EXPECT_EQ(selected(), 0u);
  // Slot 9 ("0") lies past a page of five.
  EXPECT_FALSE(rime::varpage::SelectCandidateAt(plain.get(), context, 9, true));
  // Nothing bound: nothing published.
  EXPECT_EQ(property(rime::varpage::kIndexProperty), "");
  EXPECT_EQ(notifications.size(), 0u);
}

TEST_F(VarPageTest, RefusedPagesConsumeTheKeysAndMoveNothing) {
  Pages pages{{4, 8}, /*refuse=*/true};
  ASSERT_TRUE(api->set_resolver(session, resolvePages, &pages));
  composeWithCandidates("shi", 12);
  select(2);
  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_TRUE(pressed(kPageUp));
  EXPECT_TRUE(pressed('1'));
  EXPECT_EQ(selected(), 2u);
  EXPECT_EQ(context->input(), "shi");  // nothing selected
  EXPECT_EQ(property(rime::varpage::kSourceProperty), "");
}

TEST_F(VarPageTest, BindingIsRefusedForUnknownSessionsAndNullResolvers) {
  Pages pages{{4}};
  EXPECT_FALSE(api->set_resolver(session + 0x10000, resolvePages, &pages));
  EXPECT_FALSE(api->set_resolver(session, nullptr, &pages));
  EXPECT_FALSE(api->clear_resolver(session));
  EXPECT_TRUE(api->set_resolver(session, resolvePages, &pages));
  EXPECT_TRUE(api->clear_resolver(session));
  EXPECT_FALSE(api->clear_resolver(session));
}

TEST_F(VarPageTest, ClearedResolverIsNeverCalledAgain) {
  Pages pages{{4, 8}};
  ASSERT_TRUE(api->set_resolver(session, resolvePages, &pages));
  composeWithCandidates("shi", 12);
  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_EQ(selected(), 4u);
  EXPECT_EQ(property(rime::varpage::kSourceProperty), "client");

  ASSERT_TRUE(api->clear_resolver(session));
  EXPECT_EQ(property(rime::varpage::kIndexProperty), "");
  EXPECT_EQ(property(rime::varpage::kSourceProperty), "");
  const int calls = pages.calls;
  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_EQ(selected(), 9u);  // fixed pages of five again
  EXPECT_TRUE(pressed(kPageUp));
  EXPECT_TRUE(pressed('2'));
  context->set_input("ma");
  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_EQ(pages.calls, calls);
  EXPECT_EQ(property(rime::varpage::kIndexProperty), "");
}

// Records the engine of the session whose schema lists it, so a switcher can be attached to it.
struct EngineProbe : rime::Processor {
  explicit EngineProbe(const rime::Ticket& ticket) : rime::Processor(ticket) { seen = ticket.engine; }
  rime::ProcessResult ProcessKeyEvent(const rime::KeyEvent&) override { return rime::kNoop; }
  static inline rime::Engine* seen = nullptr;
};

TEST_F(VarPageTest, ResolverBoundWhileTheSwitcherIsShownAttachesToTheEngineBehindIt) {
  rime::Registry::instance().Register("varpage_probe", new rime::Component<EngineProbe>);
  writeFile(nivola::testing::testHome() / "user-data" / "build" / "varpage_probe.schema.yaml",
            "schema:\n  schema_id: varpage_probe\nengine:\n  processors:\n    - varpage_probe\n");
  Engine::Session opened = engine().openSession();
  const RimeSessionId other = opened.id();
  EngineProbe::seen = nullptr;
  ASSERT_TRUE(rime_get_api()->select_schema(other, "varpage_probe"));
  ASSERT_NE(EngineProbe::seen, nullptr);
  rime::Context* behind = EngineProbe::seen->context();
  behind->set_property(rime::varpage::kIndexProperty, "7");

  Pages pages{{2, 3}};
  {
    SwitcherProbe switcher{rime::Ticket(EngineProbe::seen)};
    switcher.Activate();
    EXPECT_EQ(rime::Service::instance().GetSession(other)->context(), switcher.context());
    EXPECT_TRUE(api->set_resolver(other, resolvePages, &pages));
    // The switcher's menu keeps fixed pages.
    EXPECT_TRUE(switcher.ProcessKey(rime::KeyEvent(kPageDown, 0)));
    EXPECT_EQ(switcher.context()->composition().back().selected_index, 5u);
    switcher.Deactivate();
  }
  EXPECT_EQ(pages.calls, 0);
  // Clearing unpublishes the context the binding went to: the engine's.
  EXPECT_TRUE(api->clear_resolver(other));
  EXPECT_EQ(behind->get_property(rime::varpage::kIndexProperty), "");
  opened = Engine::Session();
  rime::Registry::instance().Unregister("varpage_probe");
}

// A resolver that unbinds itself while answering: no lock is held around it, so no deadlock, and
// the page after it is a fixed one again.
struct SelfClearing {
  const rime_varpage_api* api;
  RimeSessionId session;
  int calls = 0;
};

bool clearItselfAndAnswer(void* userData, uint64_t session, uint64_t /*index*/, rime_varpage_page* page) {
  auto* self = static_cast<SelfClearing*>(userData);
  ++self->calls;
  EXPECT_TRUE(self->api->clear_resolver(session));
  page->start = 0;
  page->size = 2;
  return true;
}

TEST_F(VarPageTest, ResolverMayClearItsOwnBinding) {
  SelfClearing self{api, session};
  ASSERT_TRUE(api->set_resolver(session, clearItselfAndAnswer, &self));
  composeWithCandidates("shi", 12);
  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(selected(), 0u);  // the page after [0, 2) has no resolver any more
  EXPECT_TRUE(pressed(kPageDown));
  EXPECT_EQ(selected(), 5u);  // fixed pages of five
  EXPECT_EQ(self.calls, 1);
  EXPECT_FALSE(api->clear_resolver(session));
}

TEST_F(VarPageTest, EmptiedCompositionUnpublishesOnce) {
  Pages pages{{4, 8}};
  ASSERT_TRUE(api->set_resolver(session, resolvePages, &pages));
  composeWithCandidates("shi", 12);
  ASSERT_TRUE(pressed(kPageDown));
  ASSERT_EQ(property(rime::varpage::kSourceProperty), "client");
  notifications.clear();
  context->Clear();
  EXPECT_EQ(property(rime::varpage::kIndexProperty), "");
  EXPECT_EQ(property(rime::varpage::kSourceProperty), "");
  context->Clear();
  EXPECT_EQ(notifications[rime::varpage::kIndexProperty], 1);
  EXPECT_EQ(notifications[rime::varpage::kSourceProperty], 1);
}

// Keys the selector leaves to the next processor, whatever is bound.
TEST_F(VarPageTest, ModifiedReleasedAndRawKeysAreNotConsumed) {
  std::unique_ptr<rime::Engine> host(rime::Engine::Create());
  host->ApplySchema(new rime::Schema("orvane"));
  std::unique_ptr<rime::Processor> selector(
      rime::Processor::Require("selector")->Create(rime::Ticket(host.get(), "selector")));
  host->context()->set_input("shi");
  rime::Composition& composition = host->context()->composition();
  ASSERT_FALSE(composition.empty());
  struct Case {
    int code;
    int mask;
  };
  for (const Case& c : {Case{kPageDown, kAltMask}, Case{'2', kAltMask}, Case{kPageDown, kSuperMask},
                        Case{'2', kSuperMask}, Case{kPageDown, kReleaseMask}, Case{'2', kReleaseMask}}) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.mask));
    EXPECT_EQ(selector->ProcessKeyEvent(rime::KeyEvent(c.code, c.mask)), rime::kNoop);
    ASSERT_EQ(host->context()->input(), "shi");  // nothing selected
    ASSERT_FALSE(composition.empty());
    EXPECT_EQ(composition.back().selected_index, 0u);
  }
  composition.back().tags.insert("raw");
  EXPECT_EQ(selector->ProcessKeyEvent(rime::KeyEvent(kPageDown, 0)), rime::kNoop);
  EXPECT_EQ(selector->ProcessKeyEvent(rime::KeyEvent('2', 0)), rime::kNoop);
  EXPECT_EQ(composition.back().selected_index, 0u);
  EXPECT_EQ(host->context()->input(), "shi");
}

TEST_F(VarPageTest, DestroyedSessionIsDroppedAndCannotBeBound) {
  Pages pages{{4, 8}};
  Engine::Session opened = engine().openSession();
  const RimeSessionId other = opened.id();
  ASSERT_TRUE(api->set_resolver(other, resolvePages, &pages));
  opened = Engine::Session();
  EXPECT_FALSE(api->set_resolver(other, resolvePages, &pages));
  // Binding another session drops the dead one, row and all.
  ASSERT_TRUE(api->set_resolver(session, resolvePages, &pages));
  EXPECT_FALSE(api->clear_resolver(other));
}

}  // namespace
}  // namespace orvane::testing
