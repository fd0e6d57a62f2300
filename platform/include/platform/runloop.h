#pragma once
// Run loops (CFRunLoop / NSTimer / the main dispatch queue): timers, work posted from any
// thread, descriptors watched for input, "run for N seconds", and SIGTERM turned into a
// terminate request handled on the main thread.
//
// Time is platform::clock::uptimeSeconds(). While a test pins the uptime (platform/testing.h),
// the loop never sleeps: running it for N seconds moves the pinned clock forward from one timer
// deadline to the next and fires the due timers in order, so timer tests are deterministic.
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::runloop {

using TimerId = std::uint64_t;
using SourceId = std::uint64_t;

class RunLoop {
 public:
  // The loop of the process's main thread (the thread whose id is the process id).
  static RunLoop& main();
  // The loop of the calling thread (created on first use; the main loop on the main thread).
  static RunLoop& current();
  static bool isMainThread();

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // A timer first fires `interval` seconds from now; a repeating one then every `interval`
  // seconds (missed fires are skipped, not queued). Callable from any thread.
  TimerId addTimer(double interval, bool repeats, std::function<void()> callback);
  // Stops a timer; safe from inside its own callback and for an id that already finished.
  void cancelTimer(TimerId id);

  // Runs the callback on this loop's thread, in posting order. Callable from any thread.
  void post(std::function<void()> callback);
  // Runs the callback on this loop's thread after `delay` seconds. Callable from any thread.
  void postAfter(double delay, std::function<void()> callback);

  // Calls onReadable on this loop's thread whenever fd is readable (or hung up). The
  // descriptor stays owned by the caller. Callable from any thread.
  SourceId addReadSource(int fd, std::function<void()> onReadable);
  // A queue of notices that its owner also reads itself (a change watch's events): `take` runs on
  // this loop's thread first in every turn whose wait found the descriptor readable, before the
  // turn's posts, timers and sources, and is not counted by callbacksRun(). It only takes the
  // notices in. Callable from any thread; removed with removeSource.
  SourceId addNoticeSource(int fd, std::function<void()> take);
  // On this loop's thread inside a callback of a turn, for a notice source that is still there: it
  // was part of the turn's wait and had what was queued before it taken. What came after is taken
  // in the next turn.
  bool noticesTaken(SourceId id) const;
  void removeSource(SourceId id);

  // Runs for `seconds`, handling timers, posts and sources as they come, then returns.
  // Returns false when stop() ended it early. Nested calls from callbacks are allowed.
  bool runFor(double seconds);
  // Runs in slices of `slice` seconds until done() is true or `timeout` seconds have passed;
  // returns done(). done() is tested before every slice.
  bool runUntil(const std::function<bool()>& done, double timeout, double slice = 0.05);
  // Runs until stop().
  void run();
  // Ends the innermost run / runFor / runUntil of this loop, or the next one started while an
  // enclosing run is under way (between two slices of a wait, say): it is never lost there.
  // Outside every run a stop is stale and the next run clears it. Callable from any thread.
  void stop();

  enum class Waited { done, timedOut, stopped };
  // A wait of ours: runs in slices of `slice` seconds until done() is true, `timeout` seconds
  // (may be infinite) have passed, or a stop() comes. done() is tested first, before every slice.
  // A stop is a quit: the wait leaves it requested, so every run and wait it is nested in ends
  // too, up to the application's own loop.
  Waited wait(const std::function<bool()>& done, double timeout, double slice = 0.05);

  // How many callbacks (timers, posts, sources) this loop has run, each counted as it starts: a
  // timer's callback that finds the count one above what it left knows that nothing else ran.
  std::uint64_t callbacksRun() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct RunLoopAccess;
};

// SIGTERM becomes a call of `handler` on the main thread the next time the main loop runs
// (the signal handler itself only wakes the loop). Passing nullptr restores the default
// action. Repeated signals before the handler ran give one call.
void setTerminateHandler(std::function<void()> handler);

// ---- worker queue ---------------------------------------------------------------------------

// dispatch_async on a global queue of the user-interactive class: runs the block soon on a worker
// thread (a few workers, so blocks may run side by side). Callable from any thread. A block hands
// its answer back with RunLoop::main().post.
void dispatchToGlobalQueue(std::function<void()> block);

}  // namespace platform::runloop
