#include "platform/runloop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/testing.h"

using platform::runloop::RunLoop;

namespace {
struct PinnedClock {
  PinnedClock() { platform::testing::setUptime(1000.0); }
  ~PinnedClock() { platform::testing::resetClock(); }
};
}  // namespace

TEST(RunLoopFakeClock, TimersFireInDeadlineOrder) {
  PinnedClock pin;
  auto& loop = RunLoop::main();
  std::vector<std::string> fired;
  int ticks = 0;
  platform::runloop::TimerId tick = loop.addTimer(0.1, true, [&] {
    ++ticks;
    fired.push_back("tick@" +
                    std::to_string(static_cast<int>((platform::clock::uptimeSeconds() - 1000.0) * 100 + 0.5)));
  });
  loop.addTimer(0.25, false, [&] { fired.push_back("once@25"); });
  loop.postAfter(0.35, [&] {
    fired.push_back("after@35");
    loop.cancelTimer(tick);  // cancelled from another callback: no tick at 0.4
  });
  EXPECT_TRUE(loop.runFor(1.0));
  EXPECT_EQ(fired, (std::vector<std::string>{"tick@10", "tick@20", "once@25", "tick@30", "after@35"}));
  EXPECT_DOUBLE_EQ(platform::clock::uptimeSeconds(), 1001.0);
  EXPECT_EQ(ticks, 3);
}

TEST(RunLoopFakeClock, RepeatingTimerCancelsItselfAndNestedRuns) {
  PinnedClock pin;
  auto& loop = RunLoop::main();
  int count = 0;
  platform::runloop::TimerId id = 0;
  id = loop.addTimer(0.05, true, [&] {
    if (++count == 3) loop.cancelTimer(id);
  });
  bool innerRan = false;
  loop.addTimer(0.01, false, [&] {
    // Waiting inside a callback (as the launch waits do) keeps the other timers going.
    innerRan = loop.runUntil([&] { return count >= 2; }, 1.0, 0.05);
  });
  loop.runFor(2.0);
  EXPECT_TRUE(innerRan);
  EXPECT_EQ(count, 3);
}

TEST(RunLoopFakeClock, RunUntilGivesUpAtTheTimeout) {
  PinnedClock pin;
  int slices = 0;
  bool done = RunLoop::main().runUntil(
      [&] {
        ++slices;
        return false;
      },
      8.0, 0.05);
  EXPECT_FALSE(done);
  EXPECT_NEAR(platform::clock::uptimeSeconds(), 1008.0, 1e-6);
  EXPECT_GE(slices, 160);
  EXPECT_LE(slices, 162);
}

TEST(RunLoopFakeClock, StopEndsRunUntil) {
  PinnedClock pin;
  auto& loop = RunLoop::main();
  // From a timer inside a slice.
  loop.addTimer(0.2, false, [&] { loop.stop(); });
  EXPECT_FALSE(loop.runUntil([] { return false; }, 8.0, 0.05));
  EXPECT_NEAR(platform::clock::uptimeSeconds(), 1000.2, 1e-6);
  // Between two slices (as from another thread while done() is tested).
  int tests = 0;
  EXPECT_FALSE(loop.runUntil(
      [&] {
        if (++tests == 3) loop.stop();
        return false;
      },
      8.0, 0.05));
  EXPECT_LE(tests, 4);
  EXPECT_NEAR(platform::clock::uptimeSeconds(), 1000.3, 1e-6);
}

// A stop is the application's quit: once it came while the application's loop runs, no wait
// nested in that loop goes on, whether it started before the stop or after it.
TEST(RunLoopFakeClock, AStopReachesEveryWaitOfTheRunItCameIn) {
  PinnedClock pin;
  using Waited = RunLoop::Waited;
  auto& loop = RunLoop::main();
  const auto waitEnds = [&] { return loop.wait([] { return false; }, 30) == Waited::stopped; };
  const auto runEnds = [&] { return !loop.runFor(30); };
  const auto runUntilEnds = [&] { return !loop.runUntil([] { return false; }, 30); };
  struct Case {
    const char* name;
    bool stopFirst;                // the stop comes before the nested wait starts, between two slices
    std::function<bool()> nested;  // true: it ended early, at the stop
    bool passesOn;                 // a wait leaves the stop for the loop around it; runs take it
    double at;                     // where the pinned clock is when the loop ends
  };
  const std::vector<Case> cases = {
      {"a wait under way", false, waitEnds, true, 1005},
      {"a wait started after the stop", true, waitEnds, true, 1000},
      {"runFor started after the stop", true, runEnds, false, 1000},
      {"runUntil started after the stop", true, runUntilEnds, false, 1000},
  };
  for (const Case& c : cases) {
    platform::testing::setUptime(1000.0);
    bool ended = false;
    bool stuck = false;
    std::vector<platform::runloop::TimerId> timers;
    if (!c.stopFirst) timers.push_back(loop.addTimer(5, false, [&] { loop.stop(); }));
    timers.push_back(loop.addTimer(600, false, [&] {
      stuck = true;
      loop.stop();
    }));
    loop.post([&] {
      if (c.stopFirst) loop.stop();
      ended = c.nested();
      if (!c.passesOn) loop.stop();
    });
    loop.run();
    for (const auto id : timers) loop.cancelTimer(id);
    EXPECT_TRUE(ended) << c.name;
    EXPECT_FALSE(stuck) << c.name;
    EXPECT_DOUBLE_EQ(platform::clock::uptimeSeconds(), c.at) << c.name;
  }

  // Outside every run a stop is stale: the next wait goes on to its end.
  loop.stop();
  platform::testing::setUptime(1000.0);
  EXPECT_EQ(loop.wait([] { return false; }, 2), Waited::timedOut);
  EXPECT_DOUBLE_EQ(platform::clock::uptimeSeconds(), 1002.0);
  bool done = false;
  loop.postAfter(1, [&] { done = true; });
  EXPECT_EQ(loop.wait([&] { return done; }, 2), Waited::done);
  EXPECT_NEAR(platform::clock::uptimeSeconds(), 1003.0, 0.051);  // the slice it came in ends
}

TEST(RunLoop, PostsFromOtherThreadsRunOnTheMainThreadInOrder) {
  auto& loop = RunLoop::main();
  constexpr int kThreads = 4, kPosts = 200;
  std::map<int, std::vector<int>> seen;
  std::atomic<int> offMain{0};
  int total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_FALSE(RunLoop::isMainThread());
      for (int i = 0; i < kPosts; ++i)
        loop.post([&, t, i] {
          if (!RunLoop::isMainThread()) ++offMain;
          seen[t].push_back(i);
          ++total;
        });
    });
  }
  EXPECT_TRUE(loop.runUntil([&] { return total == kThreads * kPosts; }, 10.0));
  for (auto& th : threads) th.join();
  EXPECT_EQ(offMain.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(RunLoop, RealTimersAndAThreadsTimer) {
  auto& loop = RunLoop::main();
  int ticks = 0;
  double start = platform::clock::uptimeSeconds();
  double firedAt = 0;
  platform::runloop::TimerId tick = loop.addTimer(0.01, true, [&] { ++ticks; });
  // A timer added from another thread wakes the sleeping loop.
  std::thread([&] { loop.postAfter(0.05, [&] { firedAt = platform::clock::uptimeSeconds(); }); }).join();
  EXPECT_TRUE(loop.runFor(0.2));
  loop.cancelTimer(tick);
  double elapsed = platform::clock::uptimeSeconds() - start;
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 1.0);
  EXPECT_GE(ticks, 5);
  // Never more often than every 10 ms since it was added (a busy machine makes the run start late).
  EXPECT_LE(ticks, static_cast<int>(elapsed / 0.01) + 1);
  EXPECT_GE(firedAt - start, 0.05);
}

TEST(RunLoop, StopFromAnotherThreadEndsRun) {
  auto& loop = RunLoop::main();
  // A stop only ends a run under way: on a busy machine the run may start after the first one.
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    while (!returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      loop.stop();
    }
  });
  double start = platform::clock::uptimeSeconds();
  loop.run();
  returned = true;
  stopper.join();
  EXPECT_LT(platform::clock::uptimeSeconds() - start, 5.0);
}

TEST(RunLoop, ReadSourcesAndTerminateRequests) {
  auto& loop = RunLoop::main();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  platform::runloop::SourceId source = loop.addReadSource(fds[0], [&] {
    char buffer[64];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  });
  std::thread([&] { ASSERT_EQ(write(fds[1], "ping", 4), 4); }).join();
  EXPECT_TRUE(loop.runUntil([&] { return got == "ping"; }, 5.0));
  loop.removeSource(source);
  close(fds[0]);
  close(fds[1]);

  int requests = 0;
  bool onMain = false;
  platform::runloop::setTerminateHandler([&] {
    ++requests;
    onMain = RunLoop::isMainThread();
  });
  // Sent from another thread: the handler still runs on the main thread, inside the loop.
  std::thread([] { kill(getpid(), SIGTERM); }).join();
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(loop.runUntil([&] { return requests > 0; }, 5.0));
  EXPECT_TRUE(onMain);
  platform::runloop::setTerminateHandler(nullptr);
}

// Several sources on one descriptor all hear it; one removed leaves the others. A regular file
// (which the wait's set refuses) is readable at once, as poll says.
TEST(RunLoop, SharedDescriptorsAndRegularFiles) {
  auto& loop = RunLoop::main();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int first = 0, second = 0;
  const auto a = loop.addReadSource(fds[0], [&] { ++first; });
  const auto b = loop.addReadSource(fds[0], [&] {
    ++second;
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(loop.runUntil([&] { return second == 1; }, 5.0));
  EXPECT_EQ(first, 1);
  loop.removeSource(a);
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  EXPECT_TRUE(loop.runUntil([&] { return second == 2; }, 5.0)) << "the other source still hears the descriptor";
  EXPECT_EQ(first, 1);
  loop.removeSource(b);
  close(fds[0]);
  close(fds[1]);

  char name[] = "/tmp/runloop-file-XXXXXX";
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  int reads = 0;
  const auto source = loop.addReadSource(file, [&] { ++reads; });
  EXPECT_TRUE(loop.runUntil([&] { return reads > 0; }, 5.0));
  loop.removeSource(source);
  close(file);
}

// A notice source is taken before the turn's timers and posts and is not counted; a callback of
// the turn knows its queue was taken at the wait. A notice that comes after the wait stays for
// the next turn; a source added after the wait was not part of it.
TEST(RunLoop, NoticesAreTakenFirstAndNotCounted) {
  auto& loop = RunLoop::main();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string taken;
  const auto notices = loop.addNoticeSource(fds[0], [&] {
    char buffer[16];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) taken.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_FALSE(loop.noticesTaken(notices)) << "outside a turn nothing is known";

  ASSERT_EQ(write(fds[1], "a", 1), 1);
  struct Seen {
    std::string taken;
    bool known = false;
    bool lateKnown = true;
    std::uint64_t counted = 0;
  };
  std::optional<Seen> seen;
  const std::uint64_t before = loop.callbacksRun();
  loop.post([&] {
    int late[2];
    ASSERT_EQ(pipe(late), 0);
    const auto added = loop.addNoticeSource(late[0], [] {});
    seen = Seen{taken, loop.noticesTaken(notices), loop.noticesTaken(added), loop.callbacksRun() - before};
    loop.removeSource(added);
    close(late[0]);
    close(late[1]);
    // After the wait: left for the next turn.
    ASSERT_EQ(write(fds[1], "b", 1), 1);
  });
  EXPECT_TRUE(loop.runUntil([&] { return seen.has_value(); }, 5.0));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->taken, "a") << "taken before the post ran";
  EXPECT_TRUE(seen->known);
  EXPECT_FALSE(seen->lateKnown) << "added after the wait";
  EXPECT_EQ(seen->counted, 1u) << "only the post counts";
  EXPECT_TRUE(loop.runUntil([&] { return taken == "ab"; }, 5.0)) << "the late notice in the next turn";
  EXPECT_EQ(loop.callbacksRun(), before + 1) << "notices are not counted";
  EXPECT_FALSE(loop.noticesTaken(notices));
  loop.removeSource(notices);
  close(fds[0]);
  close(fds[1]);
}

// A wait that filled its answer may have left ready descriptors out: nothing is said to be taken.
TEST(RunLoop, AFullWaitTakesNoNoticesForGranted) {
  auto& loop = RunLoop::main();
  std::vector<std::array<int, 2>> pipes(20);
  std::vector<platform::runloop::SourceId> sources;
  for (auto& p : pipes) {
    ASSERT_EQ(pipe(p.data()), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);  // never read: ready in every wait
    sources.push_back(loop.addReadSource(p[0], [] {}));
  }
  int quiet[2];
  ASSERT_EQ(pipe(quiet), 0);
  const auto notices = loop.addNoticeSource(quiet[0], [] {});
  std::optional<bool> taken;
  loop.post([&] { taken = loop.noticesTaken(notices); });
  ASSERT_TRUE(loop.runUntil([&] { return taken.has_value(); }, 5.0));
  EXPECT_FALSE(*taken) << "more were ready than one wait reports";
  for (const auto id : sources) loop.removeSource(id);
  loop.removeSource(notices);
  for (auto& p : pipes) {
    close(p[0]);
    close(p[1]);
  }
  close(quiet[0]);
  close(quiet[1]);
}

// A descriptor closed before its source went, its number then given to another file: a source of
// the new file hears it. A forked child's changes to its loop leave the parent's loop alone.
TEST(RunLoop, ReusedDescriptorsAndForkedChildren) {
  auto& loop = RunLoop::main();
  int old[2];
  ASSERT_EQ(pipe(old), 0);
  const int number = old[0];
  const auto stale = loop.addReadSource(old[0], [] {});
  loop.runFor(0.01);
  close(old[0]);
  close(old[1]);
  int fresh[2];
  ASSERT_EQ(pipe(fresh), 0);
  ASSERT_EQ(fresh[0], number) << "the lowest free number";
  int heard = 0;
  const auto source = loop.addReadSource(fresh[0], [&] {
    char c;
    if (read(fresh[0], &c, 1) == 1) ++heard;
  });
  loop.removeSource(stale);
  ASSERT_EQ(write(fresh[1], "x", 1), 1);
  EXPECT_TRUE(loop.runUntil([&] { return heard == 1; }, 5.0));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    loop.removeSource(source);
    loop.runFor(0.01);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(write(fresh[1], "y", 1), 1);
  EXPECT_TRUE(loop.runUntil([&] { return heard == 2; }, 5.0)) << "the child's removal was its own";
  loop.removeSource(source);
  close(fresh[0]);
  close(fresh[1]);
}

TEST(RunLoop, GlobalQueueRunsOffTheMainThreadAndPostsBack) {
  auto& loop = platform::runloop::RunLoop::main();
  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<int> answers;
  std::vector<std::thread::id> workers(8);
  for (int i = 0; i < 8; ++i) {
    platform::runloop::dispatchToGlobalQueue([&, i] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      workers[i] = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      loop.post([&answers, i] { answers.push_back(i); });
    });
  }
  EXPECT_TRUE(loop.runUntil([&] { return answers.size() == 8; }, 10));
  for (const auto& id : workers) EXPECT_NE(id, mainThread);
  // Blocks run side by side on a few workers, never more than four at once.
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), 4);
}
