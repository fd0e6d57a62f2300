#include "platform/runloop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "clock_detail.h"
#include "platform/clock.h"

namespace platform::runloop {
namespace {

struct Timer {
  double deadline = 0;
  double interval = 0;
  bool repeats = false;
  std::uint64_t order = 0;  // creation order breaks deadline ties
  std::shared_ptr<std::function<void()>> callback;
};

struct Source {
  int fd = -1;
  std::shared_ptr<std::function<void()>> callback;
  bool notice = false;  // a queue of notices: taken first in a turn, not counted
};

// One read empties an eventfd: it hands over the whole count.
void drain(int fd) {
  std::uint64_t value;
  ssize_t ignored = ::read(fd, &value, sizeof value);
  (void)ignored;
}

// Forks made by this process, counted in the child.
std::atomic<std::uint64_t> gForks{0};
// epoll_pwait2 answered ENOSYS or EPERM (an old kernel, a container's filter): waits time out to
// the millisecond instead.
std::atomic<bool> gNoPwait2{false};

std::atomic<int> gTerminateFd{-1};
std::mutex gTerminateMutex;
std::shared_ptr<std::function<void()>> gTerminateHandler;
SourceId gTerminateSource = 0;

void onSigterm(int) {
  int saved = errno;
  int fd = gTerminateFd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

struct RunLoop::Impl {
  std::mutex mutex;
  nivola::UniqueFd wakeFd;
  // The wait: an epoll set holds the descriptors between turns, so a turn that finds nothing
  // looks at none of them one by one.
  nivola::UniqueFd waitFd;
  struct Watched {
    int sources = 0;
    bool refused = false;  // epoll takes no regular file: poll calls it readable at once
  };
  std::map<int, Watched> watched;  // by descriptor, under the mutex
  std::size_t refusedCount = 0;    // entries of `watched` refused: none in the common case
  std::uint64_t nextId = 1;
  std::map<TimerId, Timer> timers;
  std::deque<std::function<void()>> posted;
  std::map<SourceId, Source> sources;
  std::atomic<int> stopRequests{0};
  int depth = 0;
  std::atomic<std::uint64_t> callbacksRun{0};
  // Set once a turn's wait ended and the notice sources it found readable were taken; cleared
  // before each wait. Only the loop's thread touches it.
  bool noticesTaken = false;
  // Sources have rising ids: those below this one were part of the turn's wait.
  SourceId idsAtWait = 0;

  std::uint64_t forksSeen = 0;

  Impl() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1); }); });
    forksSeen = gForks.load();
    wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd || !newSet()) throw std::runtime_error("run loop descriptors unavailable");
  }

  // A set with the wake descriptor alone.
  bool newSet() {
    waitFd.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!waitFd) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd.get();
    return ::epoll_ctl(waitFd.get(), EPOLL_CTL_ADD, wakeFd.get(), &event) == 0;
  }

  // A forked child shares its parent's epoll set: a change it made would change the parent's.
  // Its loop makes a set of its own first. Under the mutex.
  void ownSet() {
    const std::uint64_t forks = gForks.load(std::memory_order_relaxed);
    if (forks == forksSeen) return;
    forksSeen = forks;
    if (!newSet()) throw std::runtime_error("run loop descriptors unavailable");
    for (auto& [fd, entry] : watched) add(fd, entry);
  }

  void add(int fd, Watched& entry) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    // Already there (another source of the same file): fine. Any other refusal (a regular file,
    // a closed descriptor) makes it readable at once, as poll would answer.
    const bool refused = ::epoll_ctl(waitFd.get(), EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST;
    refusedCount += static_cast<std::size_t>(refused) - static_cast<std::size_t>(entry.refused);
    entry.refused = refused;
  }

  // Under the mutex. Several sources may share a descriptor: the set holds it once. Added again
  // each time: a descriptor closed and reused is another file.
  void watch(int fd) {
    ownSet();
    Watched& entry = watched[fd];
    ++entry.sources;
    add(fd, entry);
  }

  void unwatch(int fd) {
    ownSet();
    const auto it = watched.find(fd);
    if (it == watched.end() || --it->second.sources > 0) return;
    // Already gone when its owner closed it first.
    if (it->second.refused)
      --refusedCount;
    else
      ::epoll_ctl(waitFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    watched.erase(it);
  }

  SourceId addSource(int fd, std::function<void()> callback, bool notice) {
    SourceId id;
    {
      std::lock_guard lock(mutex);
      id = nextId++;
      sources.emplace(id, Source{fd, std::make_shared<std::function<void()>>(std::move(callback)), notice});
      watch(fd);
    }
    wake();
    return id;
  }

  bool refused(int fd) const {
    if (refusedCount == 0) return false;
    const auto it = watched.find(fd);
    return it != watched.end() && it->second.refused;
  }

  void wake() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd.get(), &one, sizeof one);
    (void)ignored;
  }

  // Fires every timer due at `now`, in deadline order. Returns whether one fired.
  bool fireDue(double now) {
    bool fired = false;
    for (;;) {
      std::shared_ptr<std::function<void()>> callback;
      {
        std::lock_guard lock(mutex);
        auto due = timers.end();
        for (auto it = timers.begin(); it != timers.end(); ++it) {
          if (it->second.deadline > now) continue;
          if (due == timers.end() || it->second.deadline < due->second.deadline ||
              (it->second.deadline == due->second.deadline && it->second.order < due->second.order))
            due = it;
        }
        if (due == timers.end()) return fired;
        callback = due->second.callback;
        if (due->second.repeats) {
          double next = due->second.deadline + due->second.interval;
          if (next <= now) {
            // Skip missed fires; keep the timer's phase.
            double missed = std::floor((now - due->second.deadline) / due->second.interval);
            next = due->second.deadline + (missed + 1) * due->second.interval;
          }
          due->second.deadline = next;
          due->second.order = nextId++;
        } else {
          timers.erase(due);
        }
      }
      fired = true;
      callbacksRun.fetch_add(1, std::memory_order_relaxed);
      (*callback)();
    }
  }

  bool runPosted() {
    // An empty deque allocates: the batch is made only when something was posted.
    std::unique_lock lock(mutex);
    if (posted.empty()) return false;
    std::deque<std::function<void()>> batch;
    batch.swap(posted);
    lock.unlock();
    for (auto& fn : batch) {
      callbacksRun.fetch_add(1, std::memory_order_relaxed);
      fn();
    }
    return true;
  }

  // One wait of at most `until` (absolute uptime) and the handling of what arrived.
  void turn(double until) {
    bool pinned = detail::uptimePinned();
    double wakeAt = until;
    // The descriptors of a turn live on its stack (a callback may run a nested turn); an idle
    // process turns ten times a second, so the common few need no allocation.
    constexpr std::size_t kInline = 8;
    pollfd inlineFds[kInline];
    std::shared_ptr<std::function<void()>> inlineCallbacks[kInline - 1];
    bool inlineNotices[kInline - 1];
    std::vector<pollfd> moreFds;
    std::vector<std::shared_ptr<std::function<void()>>> moreCallbacks;
    std::unique_ptr<bool[]> moreNotices;
    pollfd* fds = inlineFds;
    std::shared_ptr<std::function<void()>>* callbacks = inlineCallbacks;
    bool* notices = inlineNotices;
    std::size_t count = 1;
    bool anyNotice = false;
    bool anyRefused = false;
    {
      std::lock_guard lock(mutex);
      ownSet();
      for (auto& [id, t] : timers)
        if (t.deadline < wakeAt) wakeAt = t.deadline;
      if (sources.size() + 1 > kInline) {
        moreFds.resize(sources.size() + 1);
        moreCallbacks.resize(sources.size());
        moreNotices = std::make_unique<bool[]>(sources.size());
        fds = moreFds.data();
        callbacks = moreCallbacks.data();
        notices = moreNotices.get();
      }
      fds[0] = {wakeFd.get(), POLLIN, 0};
      idsAtWait = nextId;
      for (auto& [id, s] : sources) {
        // A descriptor the set refused is readable now, as poll would say.
        fds[count] = {s.fd, POLLIN, static_cast<short>(refused(s.fd) ? POLLIN : 0)};
        if (fds[count].revents) anyRefused = true;
        callbacks[count - 1] = s.callback;
        notices[count - 1] = s.notice;
        anyNotice = anyNotice || s.notice;
        ++count;
      }
      if (!posted.empty() || anyRefused) wakeAt = clock::uptimeSeconds();
    }
    // Real uptime is CLOCK_MONOTONIC, which epoll_pwait2's timeout counts in: it wakes at the
    // deadline to the nanosecond, with no timer descriptor to arm and read on every turn.
    timespec timeout{};
    if (!pinned) {
      double wait = wakeAt - clock::uptimeSeconds();
      if (wait > 0) {
        double whole = std::floor(wait);
        timeout.tv_sec = static_cast<time_t>(whole);
        timeout.tv_nsec = std::min(999'999'999L, static_cast<long>(std::ceil((wait - whole) * 1e9)));
      }
    }
    // Outside a turn (after it, or in a callback once a nested turn has ended) nothing is known.
    struct Forget {
      bool& taken;
      ~Forget() { taken = false; }
    } forget{noticesTaken};
    noticesTaken = false;
    constexpr int kEvents = 16;  // more ready descriptors are reported again by the next wait
    epoll_event events[kEvents];
    const bool millis = gNoPwait2.load(std::memory_order_relaxed);
    int n = millis ? -1 : ::epoll_pwait2(waitFd.get(), events, kEvents, &timeout, nullptr);
    if (n < 0 && (millis || errno == ENOSYS || errno == EPERM)) {
      gNoPwait2.store(true, std::memory_order_relaxed);
      const long long ms = static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_nsec + 999'999) / 1'000'000;
      n = ::epoll_pwait(waitFd.get(), events, kEvents, static_cast<int>(std::min<long long>(ms, 1 << 30)), nullptr);
    }
    if (n < 0 && errno != EINTR) throw std::runtime_error("run loop poll failed");
    // A full answer may have left ready descriptors for the next wait.
    const bool complete = n >= 0 && n < kEvents;
    for (int e = 0; e < n; ++e) {
      for (std::size_t i = 0; i < count; ++i)
        if (fds[i].fd == events[e].data.fd) fds[i].revents = static_cast<short>(events[e].events);
    }
    // The refused descriptors are ready ones.
    if (n == 0 && anyRefused) n = 1;
    if (n > 0 && fds[0].revents) drain(wakeFd.get());
    if (n > 0 && anyNotice) {
      for (std::size_t i = 1; i < count; ++i)
        if (notices[i - 1] && fds[i].revents && live(callbacks[i - 1])) (*callbacks[i - 1])();
    }
    noticesTaken = complete;
    if (pinned) {
      // Move the pinned clock to the next event inside this turn.
      double now = clock::uptimeSeconds();
      if (wakeAt > now && !(n > 0 && (fds[0].revents || hasReadySource(fds, count))))
        detail::advancePinnedClocks(wakeAt - now);
    }
    runPosted();
    fireDue(clock::uptimeSeconds());
    if (n <= 0) return;
    for (std::size_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0 || notices[i - 1] || !live(callbacks[i - 1])) continue;
      callbacksRun.fetch_add(1, std::memory_order_relaxed);
      (*callbacks[i - 1])();
    }
  }

  // Still registered: a callback of the turn may have removed it.
  bool live(const std::shared_ptr<std::function<void()>>& callback) {
    std::lock_guard lock(mutex);
    for (auto& [id, s] : sources)
      if (s.callback == callback) return true;
    return false;
  }

  static bool hasReadySource(const pollfd* fds, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i)
      if (fds[i].revents) return true;
    return false;
  }
};

namespace {
bool mainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }
}  // namespace

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
  static RunLoop* loop = new RunLoop();  // never destroyed: other threads may still post
  return *loop;
}

RunLoop& RunLoop::current() {
  if (mainThread()) return main();
  thread_local RunLoop loop;
  return loop;
}

bool RunLoop::isMainThread() { return mainThread(); }

TimerId RunLoop::addTimer(double interval, bool repeats, std::function<void()> callback) {
  if (!(interval > 0)) interval = repeats ? 1e-4 : 0;
  TimerId id;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->nextId++;
    Timer t;
    t.deadline = clock::uptimeSeconds() + interval;
    t.interval = interval;
    t.repeats = repeats;
    t.order = id;
    t.callback = std::make_shared<std::function<void()>>(std::move(callback));
    impl_->timers.emplace(id, std::move(t));
  }
  impl_->wake();
  return id;
}

void RunLoop::cancelTimer(TimerId id) {
  std::lock_guard lock(impl_->mutex);
  impl_->timers.erase(id);
}

void RunLoop::post(std::function<void()> callback) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->posted.push_back(std::move(callback));
  }
  impl_->wake();
}

void RunLoop::postAfter(double delay, std::function<void()> callback) { addTimer(delay, false, std::move(callback)); }

SourceId RunLoop::addReadSource(int fd, std::function<void()> onReadable) {
  return impl_->addSource(fd, std::move(onReadable), false);
}

SourceId RunLoop::addNoticeSource(int fd, std::function<void()> take) {
  return impl_->addSource(fd, std::move(take), true);
}

bool RunLoop::noticesTaken(SourceId id) const { return impl_->noticesTaken && id < impl_->idsAtWait; }

void RunLoop::removeSource(SourceId id) {
  {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->sources.find(id);
    if (it == impl_->sources.end()) return;
    impl_->unwatch(it->second.fd);
    impl_->sources.erase(it);
  }
  impl_->wake();
}

struct RunLoopAccess {
  // One run of at most `seconds`; false when a stop request ended it, which `take` consumes.
  static bool runSlice(RunLoop::Impl* impl_, double seconds, bool take = true);
  // Outside every run a stop is stale; inside one it is kept for the run it was meant for.
  static void clearStale(RunLoop::Impl* impl_) {
    if (impl_->depth == 0) impl_->stopRequests.store(0);
  }
};

bool RunLoop::runFor(double seconds) {
  RunLoopAccess::clearStale(impl_.get());
  return RunLoopAccess::runSlice(impl_.get(), seconds);
}

bool RunLoopAccess::runSlice(RunLoop::Impl* impl_, double seconds, bool take) {
  double until = clock::uptimeSeconds() + (seconds > 0 ? seconds : 0);
  ++impl_->depth;
  bool stopped = false;
  do {
    impl_->turn(until);
    if (take ? impl_->stopRequests.exchange(0) > 0 : impl_->stopRequests.load() > 0) {
      stopped = true;
      break;
    }
  } while (clock::uptimeSeconds() < until);
  --impl_->depth;
  return !stopped;
}

bool RunLoop::runUntil(const std::function<bool()>& done, double timeout, double slice) {
  double deadline = clock::uptimeSeconds() + timeout;
  if (!(slice > 0)) slice = 0.05;
  // Cleared once: a stop() that arrives between two slices still ends the run.
  RunLoopAccess::clearStale(impl_.get());
  for (;;) {
    if (done()) return true;
    double left = deadline - clock::uptimeSeconds();
    if (left <= 0) return false;
    if (!RunLoopAccess::runSlice(impl_.get(), left < slice ? left : slice)) return done();
  }
}

RunLoop::Waited RunLoop::wait(const std::function<bool()>& done, double timeout, double slice) {
  const double deadline = clock::uptimeSeconds() + timeout;
  if (!(slice > 0)) slice = 0.05;
  RunLoopAccess::clearStale(impl_.get());
  for (;;) {
    if (done()) return Waited::done;
    if (impl_->stopRequests.load() > 0) return Waited::stopped;
    const double left = deadline - clock::uptimeSeconds();
    if (!(left > 0)) return Waited::timedOut;
    RunLoopAccess::runSlice(impl_.get(), left < slice ? left : slice, false);
  }
}

void RunLoop::run() {
  RunLoopAccess::clearStale(impl_.get());
  ++impl_->depth;
  for (;;) {
    impl_->turn(clock::uptimeSeconds() + 3600);
    if (impl_->stopRequests.exchange(0) > 0) break;
  }
  --impl_->depth;
}

void RunLoop::stop() {
  impl_->stopRequests.fetch_add(1);
  impl_->wake();
}

std::uint64_t RunLoop::callbacksRun() const { return impl_->callbacksRun.load(std::memory_order_relaxed); }

void setTerminateHandler(std::function<void()> handler) {
  std::lock_guard lock(gTerminateMutex);
  if (!handler) {
    ::signal(SIGTERM, SIG_DFL);
    gTerminateHandler.reset();
    if (gTerminateSource) RunLoop::main().removeSource(gTerminateSource);
    gTerminateSource = 0;
    return;
  }
  gTerminateHandler = std::make_shared<std::function<void()>>(std::move(handler));
  if (gTerminateFd.load() < 0) gTerminateFd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!gTerminateSource) {
    int fd = gTerminateFd.load();
    gTerminateSource = RunLoop::main().addReadSource(fd, [fd] {
      drain(fd);
      std::shared_ptr<std::function<void()>> h;
      {
        std::lock_guard lock(gTerminateMutex);
        h = gTerminateHandler;
      }
      if (h) (*h)();
    });
  }
  struct sigaction action {};
  action.sa_handler = onSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

// ---- worker queue

namespace {

// Workers start when first needed and live as long as the process, as the system's queues do.
struct GlobalQueue {
  static constexpr std::size_t kWorkers = 4;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> blocks;
  std::size_t workers = 0;
  std::size_t idle = 0;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      ready.wait(lock, [this] { return !blocks.empty(); });
      --idle;
      auto block = std::move(blocks.front());
      blocks.pop_front();
      lock.unlock();
      block();
      lock.lock();
    }
  }
};

GlobalQueue& globalQueue() {
  static GlobalQueue* q = new GlobalQueue;
  return *q;
}

}  // namespace

void dispatchToGlobalQueue(std::function<void()> block) {
  auto& q = globalQueue();
  std::lock_guard lock(q.mutex);
  q.blocks.push_back(std::move(block));
  if (q.idle < q.blocks.size() && q.workers < GlobalQueue::kWorkers) {
    ++q.workers;
    std::thread([&q] { q.work(); }).detach();
  }
  q.ready.notify_one();
}

}  // namespace platform::runloop
