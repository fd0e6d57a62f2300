#include "platform/input_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace tis = platform::input_sources;
using nivola::json::Value;

namespace {

std::string home() { return nivola::testing::testHome().string(); }

constexpr const char* kBundleId = "org.nivola.im";
constexpr const char* kModeId = "org.nivola.im.Hans";

std::string makeInputMethod(const std::string& name, const Value& modes) {
  std::string bundle = home() + "/" + name + ".app";
  fs::create_directories(bundle + "/Contents/MacOS");
  Value info = {{"CFBundleIdentifier", kBundleId}, {"CFBundleExecutable", name}, {"CFBundleName", "Nivola IM"}};
  if (!modes.is_null()) info["ComponentInputModeDict"] = modes;
  platform::bundle::writePropertyList(bundle + "/Contents/Info.plist", info, platform::bundle::PlistFormat::xml,
                                      {.mode = 0644});
  return bundle;
}

Value hansModes() {
  return {{"tsInputModeListKey", {{kModeId, {{"tsInputModeIsVisibleKey", true}}}}},
          {"tsVisibleInputModeOrderedArrayKey", Value::array({kModeId})}};
}

std::vector<tis::InputSource> all() {
  auto sources = tis::list({}, true);
  EXPECT_TRUE(sources);
  return sources.value_or(std::vector<tis::InputSource>{});
}

const tis::InputSource* byId(const std::vector<tis::InputSource>& sources, const std::string& id) {
  for (const auto& s : sources)
    if (s.id == id) return &s;
  return nullptr;
}

class InputSources : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::seedInputSources(Value::array()); }
};

}  // namespace

TEST_F(InputSources, AFreshRegistryHoldsTheEnabledABCLayoutAsCurrent) {
  auto sources = all();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].id, tis::kABCLayoutID);
  EXPECT_EQ(sources[0].enabled, true);
  EXPECT_EQ(sources[0].selected, true);
  EXPECT_EQ(tis::currentKeyboardInputSource()->id, tis::kABCLayoutID);
  // It cannot be disabled away.
  EXPECT_EQ(tis::disable(tis::kABCLayoutID), tis::paramErr);
}

TEST_F(InputSources, RegisteringABundleAddsItsParentAndModesDisabled) {
  std::string bundle = makeInputMethod("IM", hansModes());
  EXPECT_EQ(tis::registerInputSource(bundle), tis::noErr);
  auto sources = tis::list({.id = std::nullopt, .bundleId = kBundleId, .selectCapable = std::nullopt}, true);
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 2u);
  const auto& parent = (*sources)[0];
  const auto& mode = (*sources)[1];
  EXPECT_EQ(parent.id, kBundleId);
  EXPECT_EQ(parent.selectCapable, false);
  EXPECT_EQ(parent.enabled, false);
  EXPECT_EQ(parent.bundlePath, std::optional<std::string>(bundle));
  EXPECT_EQ(mode.id, kModeId);
  EXPECT_EQ(mode.bundleId, std::optional<std::string>(kBundleId));
  EXPECT_EQ(mode.selectCapable, true);
  EXPECT_EQ(mode.enabled, false);
  EXPECT_EQ(mode.selected, false);
  EXPECT_EQ(mode.localizedName, std::optional<std::string>("Nivola IM"));
  // Without includeAllInstalled only enabled sources are listed.
  EXPECT_TRUE(tis::list({.id = std::nullopt, .bundleId = kBundleId, .selectCapable = std::nullopt}, false)->empty());

  // Registering again keeps what was enabled.
  ASSERT_EQ(tis::enable(kModeId), tis::noErr);
  EXPECT_EQ(tis::registerInputSource(bundle), tis::noErr);
  EXPECT_EQ(byId(all(), kModeId)->enabled, true);
  EXPECT_EQ(byId(all(), kBundleId)->enabled, false);
  EXPECT_EQ(all().size(), 3u);
}

TEST_F(InputSources, ABundleWithItsInfoPlistReadBeforeIsRegisteredAsRead) {
  std::string bundle = makeInputMethod("Read", hansModes());
  auto read = platform::bundle::Bundle::atPath(bundle);
  ASSERT_TRUE(read);
  // Another list renamed over it afterwards is not read.
  platform::bundle::writePropertyList(
      bundle + "/Contents/Info.plist",
      {{"CFBundleIdentifier", "org.nivola.swapped"},
       {"ComponentInputModeDict", {{"tsInputModeListKey", {{"org.nivola.swapped.X", Value::object()}}}}}},
      platform::bundle::PlistFormat::xml, {.mode = 0644});
  ASSERT_EQ(tis::registerInputSource(*read), tis::noErr);
  auto sources = all();
  EXPECT_TRUE(byId(sources, kBundleId));
  EXPECT_TRUE(byId(sources, kModeId));
  EXPECT_FALSE(byId(sources, "org.nivola.swapped"));
  EXPECT_FALSE(byId(sources, "org.nivola.swapped.X"));
  EXPECT_EQ(byId(sources, kModeId)->bundlePath, std::optional<std::string>(bundle));
  EXPECT_EQ(tis::registerInputSource(*platform::bundle::Bundle::withInfo(bundle, Value::object())), tis::paramErr);
}

TEST_F(InputSources, ABundleWithoutModesIsItselfSelectable) {
  std::string bundle = makeInputMethod("Plain", Value());
  ASSERT_EQ(tis::registerInputSource(bundle), tis::noErr);
  auto sources = all();
  const auto* parent = byId(sources, kBundleId);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->selectCapable, true);
  EXPECT_EQ(parent->type, std::optional<std::string>(tis::kTISTypeKeyboardInputMethodWithoutModes));
}

TEST_F(InputSources, RegisteringSomethingElseFails) {
  fs::create_directories(home() + "/empty-folder");
  EXPECT_EQ(tis::registerInputSource(home() + "/empty-folder"), tis::paramErr);
  EXPECT_EQ(tis::registerInputSource(home() + "/missing.app"), tis::paramErr);
  EXPECT_EQ(all().size(), 1u);
}

TEST_F(InputSources, EnableDisableSelectAndTheCurrentSource) {
  ASSERT_EQ(tis::registerInputSource(makeInputMethod("IM", hansModes())), tis::noErr);
  // Only an enabled, selectable source is selected.
  EXPECT_EQ(tis::select(kModeId), tis::paramErr);
  ASSERT_EQ(tis::enable(kBundleId), tis::noErr);
  EXPECT_EQ(tis::select(kBundleId), tis::paramErr);
  ASSERT_EQ(tis::enable(kModeId), tis::noErr);
  ASSERT_EQ(tis::select(kModeId), tis::noErr);
  EXPECT_EQ(tis::currentKeyboardInputSource()->id, kModeId);
  EXPECT_EQ(byId(all(), kModeId)->selected, true);
  EXPECT_EQ(byId(all(), tis::kABCLayoutID)->selected, false);
  // Disabling the selected mode moves the selection back to the layout.
  ASSERT_EQ(tis::disable(kModeId), tis::noErr);
  EXPECT_EQ(tis::currentKeyboardInputSource()->id, tis::kABCLayoutID);
  EXPECT_EQ(tis::enable("no.such.source"), tis::paramErr);
  EXPECT_EQ(tis::disable("no.such.source"), tis::paramErr);
  EXPECT_EQ(tis::select("no.such.source"), tis::paramErr);
}

TEST_F(InputSources, InjectedFaultsFailOneCall) {
  ASSERT_EQ(tis::registerInputSource(makeInputMethod("IM", hansModes())), tis::noErr);
  platform::testing::failNextInputSourceCall("enable", std::string(kModeId), -25);
  EXPECT_EQ(tis::enable(kBundleId), tis::noErr);  // another source: not this fault
  EXPECT_EQ(tis::enable(kModeId), -25);
  EXPECT_EQ(byId(all(), kModeId)->enabled, false);
  EXPECT_EQ(tis::enable(kModeId), tis::noErr);

  platform::testing::failNextInputSourceCall("list", std::nullopt, -1);
  EXPECT_FALSE(tis::list({}, true));
  EXPECT_TRUE(tis::list({}, true));

  platform::testing::failNextInputSourceCall("disable", std::nullopt, -7);
  EXPECT_EQ(tis::disable(kModeId), -7);
  platform::testing::failNextInputSourceCall("register", std::string(kBundleId), -9);
  EXPECT_EQ(tis::registerInputSource(home() + "/IM.app"), -9);
}

TEST_F(InputSources, SeededSourcesKeepTheirMissingProperties) {
  platform::testing::seedInputSources(Value::array({
      {{"id", kModeId}, {"bundleId", kBundleId}},
      {{"id", "x"}, {"enabled", "yes"}, {"selectCapable", 1}, {"selected", nullptr}},
      {{"no-id", true}},
  }));
  auto sources = all();
  ASSERT_EQ(sources.size(), 3u);  // the ABC layout, then the two with an id
  const auto* mode = byId(sources, kModeId);
  ASSERT_TRUE(mode);
  EXPECT_FALSE(mode->selectCapable);
  EXPECT_FALSE(mode->enabled);
  EXPECT_EQ(mode->selected, false);
  const auto* x = byId(sources, "x");
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->enabled);
  EXPECT_FALSE(x->selectCapable);
  EXPECT_FALSE(x->selected);
  EXPECT_FALSE(x->bundleId);
}

TEST_F(InputSources, ChangesArePostedToOtherProcesses) {
  ASSERT_EQ(tis::registerInputSource(makeInputMethod("IM", hansModes())), tis::noErr);
  std::vector<std::string> names;
  auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
  auto id = center.addObserver("", [&](const platform::notifications::Notification& n) { names.push_back(n.name); });
  ASSERT_EQ(tis::enable(kModeId), tis::noErr);
  ASSERT_EQ(tis::select(kModeId), tis::noErr);
  platform::runloop::RunLoop::main().runUntil([&] { return names.size() >= 2; }, 5, 0.02);
  center.removeObserver(id);
  EXPECT_EQ(names, (std::vector<std::string>{tis::kTISNotifyEnabledKeyboardInputSourcesChanged,
                                             tis::kTISNotifySelectedKeyboardInputSourceChanged}));
}

TEST_F(InputSources, PlatformSimSeedsAndInspectsTheSameRegistry) {
  auto sim = [](std::vector<std::string> args) {
    args.insert(args.begin(), nivola::testing::platformSimPath());
    return nivola::testing::runProgram(args);
  };
  auto r =
      sim({"input-sources", "seed", R"([{"id":"a.b","bundleId":"a","selectCapable":true,"enabled":true}])", "a.b"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(tis::currentKeyboardInputSource()->id, "a.b");
  r = sim({"input-sources", "fail", "enable", "a.b", "-3"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(tis::enable("a.b"), -3);
  ASSERT_EQ(tis::disable("a.b"), 0);
  r = sim({"input-sources", "list"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find(R"("enabled":false,"id":"a.b")"), std::string::npos) << r.out;
  r = sim({"input-sources", "enable", "nothing"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "-50\n");
}

TEST_F(InputSources, ChangesFromManyProcessesAtOnceAreAllKept) {
  // Every change reads, changes and writes the one registry under its lock: none is lost.
  constexpr int kCount = 24;
  Value seeded = Value::array();
  for (int i = 0; i < kCount; ++i) seeded.push_back({{"id", "s" + std::to_string(i)}, {"enabled", false}});
  platform::testing::seedInputSources(seeded);
  std::vector<platform::process::Process> changers;
  for (int i = 1; i < kCount; i += 2) {
    platform::process::SpawnOptions options;
    options.arguments = {"input-sources", "enable", "s" + std::to_string(i)};
    options.output = options.error = platform::process::Stdio::null;
    changers.push_back(platform::process::Process::spawn(nivola::testing::platformSimPath(), options));
  }
  // This process changes the registry meanwhile too.
  for (int i = 0; i < kCount; i += 2) EXPECT_EQ(tis::enable("s" + std::to_string(i)), tis::noErr);
  for (auto& p : changers) p.wait();
  auto sources = all();
  for (int i = 0; i < kCount; ++i) {
    const tis::InputSource* s = byId(sources, "s" + std::to_string(i));
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->enabled, std::optional<bool>(true)) << i;
  }
}

TEST_F(InputSources, ASourceWhoseSelectionDoesNotTakeAnswersNoErrAndStaysUnselected) {
  platform::testing::seedInputSources(Value::array({
      {{"id", kModeId}, {"bundleId", kBundleId}, {"enabled", true}, {"selectCapable", true}, {"selectTakes", false}},
      {{"id", "other"}, {"enabled", true}, {"selectCapable", true}},
  }));
  EXPECT_EQ(tis::select(kModeId), tis::noErr);
  EXPECT_EQ(tis::currentKeyboardInputSource()->id, tis::kABCLayoutID);
  EXPECT_EQ(byId(all(), kModeId)->selected, false);
  // The system switching by itself later is no selection call.
  platform::testing::setCurrentInputSource(kModeId);
  EXPECT_EQ(tis::currentKeyboardInputSource()->id, kModeId);
  EXPECT_EQ(tis::select("other"), tis::noErr);
  EXPECT_EQ(tis::currentKeyboardInputSource()->id, "other");
}

TEST_F(InputSources, EverySelectionCallIsRecordedInOrderWhateverItAnswers) {
  ASSERT_EQ(tis::registerInputSource(makeInputMethod("IM", hansModes())), tis::noErr);
  EXPECT_EQ(tis::select(kModeId), tis::paramErr);  // not enabled yet
  ASSERT_EQ(tis::enable(kModeId), tis::noErr);
  EXPECT_EQ(tis::select(kModeId), tis::noErr);
  EXPECT_EQ(tis::select("no.such.source"), tis::paramErr);
  EXPECT_EQ(tis::select(tis::kABCLayoutID), tis::noErr);
  EXPECT_EQ(platform::testing::inputSourceSelectCalls(),
            (std::vector<std::string>{kModeId, kModeId, "no.such.source", tis::kABCLayoutID}));
  // Only the latest are kept; a new seed starts the record again.
  for (int i = 0; i < 70; ++i) tis::select(i % 2 ? kModeId : tis::kABCLayoutID);
  const auto calls = platform::testing::inputSourceSelectCalls();
  ASSERT_EQ(calls.size(), 64u);
  EXPECT_EQ(calls.back(), kModeId);
  EXPECT_EQ(calls.front(), tis::kABCLayoutID);
  platform::testing::seedInputSources(Value::array());
  EXPECT_TRUE(platform::testing::inputSourceSelectCalls().empty());
}

TEST_F(InputSources, TheSystemSwitchingByItselfPostsTheSelectionChangeOnce) {
  std::vector<std::string> names;
  auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
  auto id = center.addObserver(tis::kTISNotifySelectedKeyboardInputSourceChanged,
                               [&](const platform::notifications::Notification& n) { names.push_back(n.name); });
  platform::testing::setCurrentInputSource(tis::kABCLayoutID);  // already current: no change
  platform::testing::setCurrentInputSource("x");
  platform::runloop::RunLoop::main().runUntil([&] { return !names.empty(); }, 5, 0.02);
  platform::runloop::RunLoop::main().runFor(0.05);
  center.removeObserver(id);
  EXPECT_EQ(names, (std::vector<std::string>{tis::kTISNotifySelectedKeyboardInputSourceChanged}));
}

// The same question asked again gets the same answer, and a change made in between, by this
// process, by another one or by hand, is in the next answer.
TEST_F(InputSources, AQuestionAskedAgainSeesEveryChangeMadeSince) {
  const Value seeded = Value::array({
      {{"id", kBundleId}, {"bundleId", kBundleId}, {"enabled", true}, {"selectCapable", false}},
      {{"id", kModeId}, {"bundleId", kBundleId}, {"enabled", true}, {"selectCapable", true}},
  });
  auto sim = [](std::vector<std::string> args) {
    args.insert(args.begin(), nivola::testing::platformSimPath());
    return nivola::testing::runProgram(args);
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    bool modeEnabled;
    std::string current;
  };
  const Change changes[] = {
      {"selected here", [] { ASSERT_EQ(tis::select(kModeId), tis::noErr); }, true, kModeId},
      {"disabled here", [] { ASSERT_EQ(tis::disable(kModeId), tis::noErr); }, false, tis::kABCLayoutID},
      {"selected by another process",
       [&] {
         ASSERT_EQ(sim({"input-sources", "select", kModeId}).exitStatus, 0);
       },
       true, kModeId},
      {"disabled by another process",
       [&] {
         ASSERT_EQ(sim({"input-sources", "disable", kModeId}).exitStatus, 0);
       },
       false, tis::kABCLayoutID},
      {"replaced by hand",
       [] {
         Value registry = {
             {"sources",
              Value::array({{{"id", kModeId}, {"bundleId", kBundleId}, {"enabled", true}, {"selectCapable", true}}})},
             {"current", kModeId}};
         platform::files::writeFileAtomic(platform::state::directory() + "/input-sources.json", registry.dump(),
                                          {.mode = 0600});
       },
       true, kModeId},
  };
  const tis::Filter mode{.id = kModeId, .bundleId = std::nullopt, .selectCapable = true};
  const tis::Filter own{.id = std::nullopt, .bundleId = kBundleId, .selectCapable = std::nullopt};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    platform::testing::seedInputSources(seeded);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(tis::currentKeyboardInputSource()->id, tis::kABCLayoutID);
      ASSERT_EQ(tis::list(mode, false)->size(), 1u);
      ASSERT_EQ(tis::list(own, true)->size(), 2u);
      EXPECT_EQ(byId(*tis::list(own, true), kModeId)->selected, false);
    }
    c.make();
    EXPECT_EQ(tis::currentKeyboardInputSource()->id, c.current);
    EXPECT_EQ(tis::list(mode, false)->size(), c.modeEnabled ? 1u : 0u);
    const auto sources = tis::list(own, true);
    const auto* found = byId(*sources, kModeId);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->enabled, c.modeEnabled);
    EXPECT_EQ(found->selected, c.current == kModeId);
  }
}
