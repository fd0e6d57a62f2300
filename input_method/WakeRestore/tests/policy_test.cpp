// The wake restore's decisions, step by step through whole lock, sleep and display cycles.
#include <gtest/gtest.h>

#include "wake_restore/wake_restore.h"

namespace orvane {
namespace {

using Event = QKWakeRestorePolicy::Event;
using Source = QKWakeRestorePolicy::Source;

constexpr std::int32_t kDesk = 4242;

TEST(WakeRestorePolicy, ClassifiesSources) {
  EXPECT_EQ(QKWakeRestorePolicy::classify(""), Source::none);
  EXPECT_EQ(QKWakeRestorePolicy::classify("com.orvane.nivola.inputmethod.Orvane.Hans"), Source::own);
  EXPECT_EQ(QKWakeRestorePolicy::classify("com.apple.keylayout.ABC"), Source::abc);
  EXPECT_EQ(QKWakeRestorePolicy::classify("com.apple.keylayout.French"), Source::other);
  EXPECT_EQ(QKWakeRestorePolicy::classify("com.orvane.nivola.inputmethod.Orvane"), Source::other);
}

// A lock while on the own mode, unlocked at t = 10.
QKWakeRestorePolicy armedAfterLock() {
  QKWakeRestorePolicy p;
  p.suspend(Event::lock, Source::own, kDesk, 5, 0);
  EXPECT_TRUE(p.pendingLock);
  EXPECT_TRUE(p.restoreWanted);
  EXPECT_EQ(p.desktopPid, kDesk);
  EXPECT_TRUE(p.resume(Event::lock, 10));
  return p;
}

TEST(WakeRestorePolicy, LockOnOwnModeRestoresTwiceAtMostAQuarterSecondApart) {
  auto p = armedAfterLock();
  // The first check starts the clock; ABC is restored once 0.1 s have passed.
  EXPECT_FALSE(p.shouldRestore(10.2, true, kDesk, Source::abc, 100));
  EXPECT_DOUBLE_EQ(p.firstCheck, 10.2);
  EXPECT_FALSE(p.shouldRestore(10.25, true, kDesk, Source::abc, 100));
  ASSERT_TRUE(p.shouldRestore(10.3, true, kDesk, Source::abc, 100));
  p.restored(10.3);
  // ABC came back: not before 0.25 s after the last restore, not even 1/1024 s earlier
  // (10.55 - 10.3 is exactly 0.25 in doubles).
  EXPECT_FALSE(p.shouldRestore(10.55 - 1.0 / 1024, true, kDesk, Source::abc, 100));
  ASSERT_TRUE(p.shouldRestore(10.55, true, kDesk, Source::abc, 100));
  p.restored(10.55);
  // No third.
  EXPECT_FALSE(p.shouldRestore(11.0, true, kDesk, Source::abc, 100));
  EXPECT_TRUE(p.armed());
}

TEST(WakeRestorePolicy, InputAfterTheFirstCheckDisarms) {
  auto p = armedAfterLock();
  EXPECT_FALSE(p.shouldRestore(10.2, true, kDesk, Source::abc, 100));
  // A key 0.05 s later: at 10.3 the user has been idle 0.05 s, less than the 0.1 s elapsed.
  EXPECT_FALSE(p.shouldRestore(10.3, true, kDesk, Source::abc, 0.05));
  EXPECT_FALSE(p.armed());
  EXPECT_FALSE(p.shouldRestore(10.4, true, kDesk, Source::abc, 100));
}

TEST(WakeRestorePolicy, EndsOfTheRestoreWindow) {
  struct Case {
    const char* name;
    double firstCheck;  // -1: none before the call
    double now;
    Source source;
    double ownSince;
    bool armedAfter;
  };
  const Case cases[] = {
      {"6 s after the resume", -1, 16.0, Source::abc, -1, false},
      {"just under 6 s, first check now", -1, 15.99, Source::abc, -1, true},
      {"1.5 s after the first check", 10.1, 11.6, Source::abc, -1, false},
      {"own mode held 0.65 s", 10.1, 10.8, Source::own, 10.15, false},
      {"own mode held 0.6 s", 10.1, 10.7, Source::own, 10.1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = armedAfterLock();
    p.firstCheck = c.firstCheck;
    p.ownSince = c.ownSince;
    EXPECT_FALSE(p.shouldRestore(c.now, true, kDesk, c.source, 100));
    EXPECT_EQ(p.armed(), c.armedAfter);
  }
}

TEST(WakeRestorePolicy, DesktopNotReadyWaitsArmed) {
  auto p = armedAfterLock();
  EXPECT_FALSE(p.shouldRestore(10.5, false, kDesk, Source::abc, 100));
  EXPECT_FALSE(p.shouldRestore(10.6, true, 0, Source::abc, 100));
  EXPECT_TRUE(p.armed());
  EXPECT_LT(p.firstCheck, 0) << "the clock starts only when the desktop is ready";
}

TEST(WakeRestorePolicy, OwnModeSeenResetsTheOwnSinceClock) {
  auto p = armedAfterLock();
  EXPECT_FALSE(p.shouldRestore(10.2, true, kDesk, Source::own, 100));
  EXPECT_DOUBLE_EQ(p.ownSince, 10.2);
  EXPECT_TRUE(p.shouldRestore(10.4, true, kDesk, Source::abc, 100));
  EXPECT_LT(p.ownSince, 0);
}

TEST(WakeRestorePolicy, SourcesAndCycles) {
  struct Case {
    const char* name;
    Event event;
    Source at;     // source at suspend
    Source after;  // source at the check
    std::int32_t pidAfter;
    double elapsed;
    bool restore;
  };
  const Case cases[] = {
      {"lock, ABC after 0.1 s", Event::lock, Source::own, Source::abc, kDesk, 0.1, true},
      {"lock, ABC after 0.05 s", Event::lock, Source::own, Source::abc, kDesk, 0.05, false},
      {"lock, ABC, another application", Event::lock, Source::own, Source::abc, 777, 0.1, true},
      {"lock, other layout after 0.35 s", Event::lock, Source::own, Source::other, kDesk, 0.35, true},
      {"lock, other layout after 0.3 s", Event::lock, Source::own, Source::other, kDesk, 0.3, false},
      {"lock, other layout, another application", Event::lock, Source::own, Source::other, 777, 0.4, false},
      {"lock, no source", Event::lock, Source::own, Source::none, kDesk, 0.4, false},
      {"display, ABC, same application", Event::display, Source::own, Source::abc, kDesk, 0.1, true},
      {"display, ABC, another application", Event::display, Source::own, Source::abc, 777, 0.1, false},
      {"display, other layout", Event::display, Source::own, Source::other, kDesk, 0.4, false},
      {"sleep, ABC", Event::sleep, Source::own, Source::abc, kDesk, 0.1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QKWakeRestorePolicy p;
    p.suspend(c.event, c.at, kDesk, 5, 0);
    ASSERT_TRUE(p.resume(c.event, 10));
    EXPECT_FALSE(p.shouldRestore(10.0, true, c.pidAfter, c.after, 100));
    EXPECT_EQ(p.shouldRestore(10.0 + c.elapsed + 1e-9, true, c.pidAfter, c.after, 100), c.restore);
  }
}

TEST(WakeRestorePolicy, WhetherASuspendWantsARestore) {
  struct Case {
    const char* name;
    Event event;
    Source source;
    std::int32_t pid;
    double sinceOwn;  // seconds since the own mode was seen; < 0: never
    std::int32_t lastOwnPid;
    double idle;
    bool wanted;
    std::int32_t desktopPid;
  };
  const Case cases[] = {
      {"on the own mode", Event::lock, Source::own, kDesk, -1, 0, 0, true, kDesk},
      {"display on ABC, own 1 s ago, idle 3 s, same app", Event::display, Source::abc, kDesk, 1, kDesk, 3, true, kDesk},
      {"display on ABC, own 1 s ago, idle 3 s, other app", Event::display, Source::abc, kDesk, 1, 777, 3, false, 0},
      {"display on ABC, own 2 s ago", Event::display, Source::abc, kDesk, 2, kDesk, 3, false, 0},
      {"display on ABC, idle 1.9 s", Event::display, Source::abc, kDesk, 1, kDesk, 1.9, false, 0},
      {"display on another layout", Event::display, Source::other, kDesk, 0.1, kDesk, 3, false, 0},
      {"display, no desktop app, own 0.5 s ago, ABC", Event::display, Source::abc, 0, 0.5, kDesk, 3, true, kDesk},
      {"display, no desktop app, own 1 s ago", Event::display, Source::abc, 0, 1, kDesk, 3, false, 0},
      {"display, no desktop app, idle 1 s", Event::display, Source::abc, 0, 0.5, kDesk, 1, false, 0},
      {"display, no desktop app, own 0.85 s ago, idle 2 s", Event::display, Source::abc, 0, 0.85, kDesk, 2, true,
       kDesk},
      {"display, no desktop app, own 0.95 s ago", Event::display, Source::abc, 0, 0.95, kDesk, 3, false, 0},
      {"display, no desktop app, idle 1.9 s", Event::display, Source::abc, 0, 0.5, kDesk, 1.9, false, 0},
      {"display, no desktop app, another layout", Event::display, Source::other, 0, 0.5, kDesk, 3, false, 0},
      {"lock, no desktop app, own 0.5 s ago", Event::lock, Source::abc, 0, 0.5, kDesk, 0, true, kDesk},
      {"sleep, no desktop app, own 0.5 s ago, unknown app", Event::sleep, Source::other, 0, 0.5, 0, 0, true, 0},
      {"lock, no desktop app, own 0.95 s ago", Event::lock, Source::abc, 0, 0.95, kDesk, 0, false, 0},
      {"lock on ABC with a desktop app", Event::lock, Source::abc, kDesk, 0.1, kDesk, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QKWakeRestorePolicy p;
    const double now = 50;
    if (c.sinceOwn >= 0) {
      p.lastOwnTime = now - c.sinceOwn;
      p.lastOwnPid = c.lastOwnPid;
    }
    p.suspend(c.event, c.source, c.pid, now, c.idle);
    EXPECT_EQ(p.restoreWanted, c.wanted);
    EXPECT_EQ(p.desktopPid, c.desktopPid);
    EXPECT_EQ(p.displayCycle, c.event == Event::display);
    // The sighting is used up by the cycle.
    EXPECT_EQ(p.lastOwnPid, 0);
    EXPECT_DOUBLE_EQ(p.lastOwnTime, -100);
    EXPECT_TRUE(p.pending(c.event));
  }
}

TEST(WakeRestorePolicy, NestedEventsArmOnlyAfterTheLastWake) {
  QKWakeRestorePolicy p;
  p.suspend(Event::display, Source::own, kDesk, 5, 0);
  EXPECT_TRUE(p.displayCycle);
  // A sleep inside the display sleep: an ordinary cycle, the restore stays wanted.
  p.suspend(Event::sleep, Source::abc, 0, 6, 0);
  EXPECT_FALSE(p.displayCycle);
  EXPECT_TRUE(p.restoreWanted);
  EXPECT_TRUE(p.pendingSleep);
  // A second display sleep changes nothing.
  p.suspend(Event::display, Source::abc, 0, 6.5, 0);
  EXPECT_TRUE(p.restoreWanted);
  EXPECT_FALSE(p.resume(Event::display, 7));
  EXPECT_TRUE(p.resume(Event::sleep, 8));
  EXPECT_DOUBLE_EQ(p.resumeTime, 8);
}

TEST(WakeRestorePolicy, DisplaySleepInsideALockOnlyAddsItsFlag) {
  QKWakeRestorePolicy p;
  p.suspend(Event::lock, Source::own, kDesk, 5, 0);
  p.suspend(Event::display, Source::other, 0, 6, 0);
  EXPECT_FALSE(p.displayCycle);
  EXPECT_EQ(p.desktopPid, kDesk);
  EXPECT_TRUE(p.pendingDisplay);
}

TEST(WakeRestorePolicy, WakeWithoutSuspendChangesNothing) {
  QKWakeRestorePolicy p;
  p.restoreWanted = true;  // as left by nothing in particular
  EXPECT_FALSE(p.resume(Event::sleep, 3));
  EXPECT_LT(p.resumeTime, 0);
}

TEST(WakeRestorePolicy, UnwantedCycleNeverArms) {
  QKWakeRestorePolicy p;
  p.suspend(Event::lock, Source::abc, kDesk, 5, 0);
  EXPECT_FALSE(p.restoreWanted);
  EXPECT_FALSE(p.resume(Event::lock, 6));
  EXPECT_FALSE(p.pendingLock);
}

TEST(WakeRestorePolicy, NewCycleDisarmsTheOldOne) {
  auto p = armedAfterLock();
  p.restored(10.3);
  p.repairTried = true;
  p.suspend(Event::sleep, Source::abc, kDesk, 12, 0);
  EXPECT_FALSE(p.armed());
  EXPECT_EQ(p.restoreCount, 0);
  EXPECT_FALSE(p.repairTried);
  EXPECT_DOUBLE_EQ(p.lastRestore, -100);
}

TEST(WakeRestorePolicy, OwnSightings) {
  struct Case {
    const char* name;
    Source source;
    std::int32_t pid;
    double after;  // seconds after the own mode was seen
    double idle;
    bool kept;
  };
  const Case cases[] = {
      {"another layout 0.4 s later", Source::other, kDesk, 0.4, 0, true},
      {"another layout 0.5 s later", Source::other, kDesk, 0.5, 0, false},
      {"ABC 1.5 s later, same app, idle", Source::abc, kDesk, 1.5, 2, true},
      {"ABC 1.5 s later, same app, typing", Source::abc, kDesk, 1.5, 1, false},
      {"ABC 1.5 s later, another app, idle", Source::abc, 777, 1.5, 2, false},
      {"ABC 2 s later, same app, idle", Source::abc, kDesk, 2, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QKWakeRestorePolicy p;
    p.observe(Source::own, kDesk, 20, 0);
    ASSERT_DOUBLE_EQ(p.lastOwnTime, 20);
    ASSERT_EQ(p.lastOwnPid, kDesk);
    p.observe(c.source, c.pid, 20 + c.after, c.idle);
    EXPECT_EQ(p.lastOwnPid == kDesk && p.lastOwnTime == 20, c.kept);
  }
}

TEST(WakeRestorePolicy, SwitchingToAbcByHandForgetsTheSightingSoALockDoesNotRestore) {
  QKWakeRestorePolicy p;
  p.observe(Source::own, kDesk, 20, 0);
  p.observe(Source::abc, kDesk, 20.5, 0);  // typing on ABC
  p.suspend(Event::lock, Source::abc, 0, 21, 0);
  EXPECT_FALSE(p.restoreWanted);
}

TEST(WakeRestorePolicy, SightingsAreLearntOnlyOutsideACycle) {
  QKWakeRestorePolicy p;
  p.observe(Source::own, 0, 20, 0);
  EXPECT_LT(p.lastOwnTime, 0) << "no desktop application";
  p.suspend(Event::lock, Source::abc, kDesk, 21, 0);
  p.observe(Source::own, kDesk, 22, 0);
  EXPECT_LT(p.lastOwnTime, 0) << "an event is pending";
  auto armed = armedAfterLock();
  armed.observe(Source::own, kDesk, 11, 0);
  EXPECT_LT(armed.lastOwnTime, 0) << "armed";
}

}  // namespace
}  // namespace orvane
