#pragma once
// What the AppKit stand-in's sources share beyond appkit.h: the simulated application's state
// (the test hooks set it too).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/appkit.h"

namespace platform::detail {

struct OrderEntry {
  const appkit::Window* window;
  std::int64_t number;
};

struct AppKitState {
  std::mutex mutex;
  std::shared_ptr<const std::vector<appkit::Screen>> screens;
  // Raised after every change of `screens`, which is read without the lock.
  std::atomic<std::uint64_t> screenChanges{0};
  // Live views by address; only these may be turned back from a raw handle.
  std::unordered_map<const void*, std::weak_ptr<appkit::View>> views;
  // Visible windows, front to back. Plain entries: a window takes itself out in its destructor.
  std::vector<OrderEntry> order;
  std::int64_t nextWindowNumber = 1;
  std::atomic<std::uint64_t> pressedButtons{0};
  appkit::Point mouse;
  bool active = true;
  std::weak_ptr<appkit::Window> keyWindow;
  bool failDisplayCount = false;
  bool failDisplayList = false;
  appkit::Appearance appearance = appkit::Appearance::aqua;
  bool reduceMotion = false;
  // Completions of animations that finished or were removed, waiting for Core Animation's call.
  std::vector<std::function<void()>> completions;

  AppKitState() { resetLocked(); }
  void resetLocked();
};

// Never destroyed: windows and views held by other statics may outlive it at exit.
AppKitState& appkitState();

struct Monitor {
  appkit::MonitorId id;
  bool global;
  std::uint64_t mask;
  std::shared_ptr<std::function<void(const appkit::Event&)>> handler;
};

struct Monitors {
  std::mutex mutex;
  std::vector<Monitor> list;
  appkit::MonitorId next = 1;
  // Removals so far: a dispatch in progress looks a monitor up again only after one.
  std::uint64_t removals = 0;
  std::atomic<std::uint64_t> removalCount{0};
  bool failGlobal = false;
  bool failLocal = false;
};

Monitors& monitors();

// The tear-down notes a test records (journal_detail.h writes them).
struct Journal {
  std::mutex mutex;
  bool on = false;
  std::vector<std::string> entries;
};

Journal& journalState();

struct Cursors {
  std::shared_ptr<appkit::Cursor> arrow;
  std::shared_ptr<appkit::Cursor> current;
  std::uint64_t sets = 0;
};

Cursors& appkitCursors();

struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> blocks;
};

MainQueue& mainQueue();

// Events for nextTrackingEvent, as tests feed them.
struct Tracking {
  std::mutex mutex;
  std::deque<appkit::Event> queue;
};

Tracking& tracking();

struct PopUps {
  std::mutex mutex;
  std::optional<appkit::PopUpRecord> last;
  std::size_t count = 0;
  std::function<std::shared_ptr<appkit::MenuItem>(const appkit::Menu&)> responder;
};

PopUps& popUps();

struct ModalState {
  std::mutex mutex;
  // One entry per running modal loop, innermost last: whether it was asked to stop.
  std::vector<bool> stops;
  std::function<void(const std::shared_ptr<appkit::Window>&)> responder;
};

ModalState& modalState();

// The visible window with this number, or null.
std::shared_ptr<appkit::Window> windowWithNumber(std::int64_t number);

}  // namespace platform::detail

namespace platform::appkit {
// Ends every running animation of the view; their completions wait for Core Animation's call.
void finishAnimationsOf(View& view);
}  // namespace platform::appkit
