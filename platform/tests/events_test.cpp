// Quartz event services stand-in: the window list, event taps and their life, the session and
// the key-down counter.
#include "platform/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/testing.h"

namespace events = platform::events;
namespace hooks = platform::testing;

namespace {

struct Seen {
  std::vector<std::uint32_t> types;
  std::vector<std::int64_t> keyCodes;
};

std::shared_ptr<events::EventTap> makeTap(Seen& seen, std::uint64_t mask = 0x1C00) {
  return events::EventTap::create(events::TapLocation::session, events::TapPlacement::tailAppend,
                                  events::TapOptions::listenOnly, mask,
                                  [&seen](std::uint32_t type, const events::TapEvent* event) {
                                    seen.types.push_back(type);
                                    seen.keyCodes.push_back(event ? event->keyCode : -1);
                                  });
}

}  // namespace

TEST(Events, WindowListIsWhatTheWindowServerShows) {
  auto changes = events::windowListChangeCount();
  hooks::setWindowList(std::vector<events::WindowInfo>{{7, -20, 42, 1.0, {0, 0, 10, 10}}});
  EXPECT_GT(events::windowListChangeCount(), changes);
  changes = events::windowListChangeCount();
  auto list = events::copyOnScreenWindowList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().number, 7);
  EXPECT_EQ(events::windowListChangeCount(), changes) << "reading is no change";
  // A holder of a list reads it again only when the count has moved: going away is a change too.
  hooks::setWindowList(std::nullopt);
  EXPECT_GT(events::windowListChangeCount(), changes);
  changes = events::windowListChangeCount();
  EXPECT_FALSE(events::copyOnScreenWindowList());
  hooks::setWindowList(std::vector<events::WindowInfo>{});
  EXPECT_GT(events::windowListChangeCount(), changes);
  EXPECT_EQ(list->front().number, 7) << "a list already handed out stays as it was";
}

TEST(Events, ATapCallsBackOnlyWhileValidEnabledAndScheduled) {
  Seen seen;
  auto tap = makeTap(seen);
  ASSERT_NE(tap, nullptr);
  EXPECT_TRUE(tap->isEnabled());
  hooks::postTapEvent({events::tapEvent::keyDown, 1, 0, 0});
  EXPECT_TRUE(seen.types.empty()) << "no run-loop source yet";
  ASSERT_TRUE(tap->createRunLoopSource());
  tap->addSourceToMainRunLoop();
  hooks::postTapEvent({events::tapEvent::keyDown, 2, 0, 0});
  hooks::postTapEvent({7, 3, 0, 0});  // not in the mask
  tap->enable(false);
  hooks::postTapEvent({events::tapEvent::keyUp, 4, 0, 0});
  tap->enable(true);
  hooks::postTapEvent({events::tapEvent::flagsChanged, 5, 0, 0});
  EXPECT_EQ(seen.keyCodes, (std::vector<std::int64_t>{2, 5}));

  hooks::recordJournal(true);
  EXPECT_EQ(hooks::liveEventTaps(), 1u);
  tap->invalidate();
  tap->invalidate();
  EXPECT_FALSE(tap->isValid());
  EXPECT_FALSE(tap->isEnabled());
  tap->enable(true);
  EXPECT_FALSE(tap->isEnabled()) << "an invalid tap cannot be enabled again";
  hooks::postTapEvent({events::tapEvent::keyDown, 6, 0, 0});
  EXPECT_EQ(seen.keyCodes.size(), 2u);
  EXPECT_EQ(hooks::journal(), (std::vector<std::string>{"tap-invalidated 0x1C00"}));
  hooks::recordJournal(false);
  EXPECT_EQ(hooks::liveEventTaps(), 0u);
}

TEST(Events, TheSystemDisablesTapsAndSaysWhy) {
  Seen seen;
  auto tap = makeTap(seen);
  tap->createRunLoopSource();
  tap->addSourceToMainRunLoop();
  hooks::disableEventTaps(events::tapEvent::tapDisabledByTimeout);
  EXPECT_FALSE(tap->isEnabled());
  EXPECT_EQ(seen.types, (std::vector<std::uint32_t>{events::tapEvent::tapDisabledByTimeout}));
  EXPECT_EQ(seen.keyCodes, (std::vector<std::int64_t>{-1}));
  // Already disabled: not told again.
  hooks::disableEventTaps(events::tapEvent::tapDisabledByUserInput);
  EXPECT_EQ(seen.types.size(), 1u);
}

TEST(Events, TapsThatFailToComeUp) {
  Seen seen;
  hooks::failNextEventTap(true, false);
  EXPECT_EQ(makeTap(seen), nullptr);
  EXPECT_NE(makeTap(seen), nullptr) << "only the next one fails";
  hooks::failNextEventTap(false, true);
  auto off = makeTap(seen);
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(off->isEnabled());
}

TEST(Events, KeyDownsCountWithOrWithoutATap) {
  hooks::setHidKeyDownCounter(0xFFFFFFFE);
  hooks::postTapEvent({events::tapEvent::keyDown, 0, 0, 0});
  hooks::postTapEvent({events::tapEvent::keyUp, 0, 0, 0});
  EXPECT_EQ(events::hidKeyDownCounter(), 0xFFFFFFFFu);
  hooks::postTapEvent({events::tapEvent::keyDown, 0, 0, 0});
  EXPECT_EQ(events::hidKeyDownCounter(), 0u) << "wraps as the system's 32-bit counter";
}

TEST(Events, SessionAndAccessRequest) {
  auto session = events::copyCurrentSessionDictionary();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ((*session)["kCGSSessionUserIDKey"], static_cast<std::int64_t>(getuid()));
  EXPECT_EQ((*session)["kCGSSessionOnConsoleKey"], true);
  EXPECT_FALSE(session->contains("CGSSessionScreenIsLocked"));
  hooks::setSessionDictionary(std::nullopt);
  EXPECT_FALSE(events::copyCurrentSessionDictionary().has_value());
  hooks::resetSessionDictionary();
  EXPECT_TRUE(events::copyCurrentSessionDictionary().has_value());

  hooks::setListenEventAccess(false);
  const auto before = hooks::listenEventAccessRequests();
  EXPECT_FALSE(events::requestListenEventAccess());
  EXPECT_FALSE(events::preflightListenEventAccess());
  hooks::setListenEventAccessRequestAnswer(true);
  EXPECT_TRUE(events::requestListenEventAccess());
  EXPECT_TRUE(events::preflightListenEventAccess());
  EXPECT_EQ(hooks::listenEventAccessRequests(), before + 2);
}
