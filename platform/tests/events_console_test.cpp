// The console session dictionary and the idle time, shared by every process through the state
// folder.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/events.h"
#include "platform/files.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "sim_runner.h"

namespace {

namespace events = platform::events;
namespace state = platform::state;
using nlohmann::json;

TEST(ConsoleSession, DefaultsToThisUserLoggedInOnTheConsole) {
  platform::testing::resetSessionDictionary();
  const auto d = events::copyCurrentSessionDictionary();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, json({{"kCGSSessionOnConsoleKey", true},
                      {"kCGSessionLoginDoneKey", true},
                      {"kCGSSessionUserIDKey", static_cast<std::int64_t>(::getuid())}}));
}

TEST(ConsoleSession, AnotherProcessLocksTheScreenAndChangesTheSession) {
  platform::testing::resetSessionDictionary();
  ASSERT_EQ(sim({"set", "session", "screenLocked", "true"}).code, 0);
  auto d = events::copyCurrentSessionDictionary();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["CGSSessionScreenIsLocked"], true);

  ASSERT_EQ(sim({"set", "session", "onConsole", "false"}).code, 0);
  ASSERT_EQ(sim({"set", "session", "userID", "501"}).code, 0);
  d = events::copyCurrentSessionDictionary();
  EXPECT_EQ((*d)["kCGSSessionOnConsoleKey"], false);
  EXPECT_EQ((*d)["kCGSSessionUserIDKey"], 501);

  ASSERT_EQ(sim({"set", "session", "present", "false"}).code, 0);
  EXPECT_FALSE(events::copyCurrentSessionDictionary()) << "no session at all";
}

TEST(ConsoleSession, AProcessOwnDictionaryWins) {
  state::setValue("session", "screenLocked", true);
  platform::testing::setSessionDictionary(json{{"kCGSSessionOnConsoleKey", false}});
  EXPECT_EQ(*events::copyCurrentSessionDictionary(), json({{"kCGSSessionOnConsoleKey", false}}));
  platform::testing::resetSessionDictionary();
  EXPECT_EQ((*events::copyCurrentSessionDictionary())["CGSSessionScreenIsLocked"], true);
}

TEST(IdleTime, PerEventTypeAndTheSmallestOfTheUserInputs) {
  platform::testing::setUptime(1000);
  EXPECT_DOUBLE_EQ(events::secondsSinceLastEventType(events::inputEvent::keyDown), 1000) << "none since start-up";
  events::recordInputEvent(events::inputEvent::keyDown, 990);
  events::recordInputEvent(events::inputEvent::scrollWheel, 997);
  events::recordInputEvent(events::inputEvent::leftMouseDown, 995);
  EXPECT_DOUBLE_EQ(events::secondsSinceLastEventType(events::inputEvent::keyDown), 10);
  EXPECT_DOUBLE_EQ(events::secondsSinceLastEventType(events::inputEvent::scrollWheel), 3);
  EXPECT_DOUBLE_EQ(events::secondsSinceLastInput(), 3);
  // An event type that is not user input does not count.
  events::recordInputEvent(5 /* mouse moved */, 999.5);
  EXPECT_DOUBLE_EQ(events::secondsSinceLastInput(), 3);
  platform::testing::advanceClock(2);
  EXPECT_DOUBLE_EQ(events::secondsSinceLastInput(), 5);
  events::recordInputEvent(events::inputEvent::flagsChanged, 1001.5);
  EXPECT_DOUBLE_EQ(events::secondsSinceLastInput(), 0.5);
  platform::testing::resetClock();
}

// The idle time reads the same area once per input type but looks at the folder once per call;
// a change written by hand, as another process would, is seen by the next call.
TEST(IdleTime, OneLookAtTheFolderPerCallAndTheNextCallSeesAChange) {
  platform::testing::setUptime(1000);
  events::recordInputEvent(events::inputEvent::keyDown, 990);
  EXPECT_DOUBLE_EQ(events::secondsSinceLastInput(), 10);
  const auto polls = platform::testing::stateWatchPolls();
  EXPECT_DOUBLE_EQ(events::secondsSinceLastInput(), 10);
  EXPECT_EQ(platform::testing::stateWatchPolls(), polls + 1);
  platform::files::writeFileAtomic(state::directory() + "/events.json", R"({"lastInput":{"10":998}})", {.mode = 0600});
  EXPECT_DOUBLE_EQ(events::secondsSinceLastInput(), 2);
  platform::testing::resetClock();
}

TEST(IdleTime, PlatformSimRecordsInput) {
  ASSERT_EQ(sim({"events", "input", "10"}).code, 0);
  EXPECT_LT(events::secondsSinceLastEventType(events::inputEvent::keyDown), 5);
  const auto idle = sim({"events", "idle"});
  EXPECT_EQ(idle.code, 0);
  EXPECT_LT(std::stod(idle.out), 5);
  EXPECT_EQ(sim({"events", "input", "x"}).code, 2);
}

}  // namespace
