#pragma once
// OrvaneInput's process: the choice between its three roles, the input method's start-up, the
// status-source probe and the 0.1 s scene loop. main() only calls run().
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_stamp/file_watch.h"
#include "platform/notifications.h"
#include "platform/runloop.h"
#include "scene_files/scene_files.h"
#include "shell/controller.h"
#include "wake_restore/wake_restore.h"

namespace orvane::shell {

inline constexpr const char* kProbeOption = "--probe-status-source";

enum class Role { probe, control, inputMethod };
// Exactly one argument "--probe-status-source": the probe; exactly one other argument beginning
// with "--": the command-line tool; anything else: the input method.
Role roleFor(const std::vector<std::string>& arguments);

// The probe's exit status: 0 when the own mode is current and secure input is off, else 1.
int probeStatusSource();

// Exit statuses of the input method's start-up.
inline constexpr int kEngineFailed = 1;
inline constexpr int kServerFailed = 2;

// The image the process runs, as the kernel holds it (also once its file is gone).
inline constexpr const char* kOwnImage = "/proc/self/exe";
// A probe still running this long after its launch is asked to end (SIGTERM), and killed when it
// is still there after the grace.
inline constexpr double kProbeTimeout = 2;
inline constexpr double kProbeKillGrace = 0.5;

// Launches a probe child of the own image (kOwnImage) for the record's current generation. Its
// outcome reaches the record on the main queue; a child still running kProbeTimeout after the
// launch is ended through its pidfd and counts as failed.
void launchStatusProbe(QKStatusSourceRecord& record);
// The same with the executable given (tests).
void launchStatusProbeOf(QKStatusSourceRecord& record, const std::string& executable);

// The work of the scene loop, one call per 0.1 s tick.
class SceneLoop {
 public:
  // A tick that is skipped while nothing changed is still made at least this often.
  static constexpr double kQuietAtMost = 1;

  SceneLoop(QKWakeInputRestore& wakeInput, std::string sharedDirectory);
  void tick();
  // The tick of the main run loop's timer: tick(), unless nothing it reads can have changed since
  // the last one. That is: no other callback of the run loop ran, the system's state, the screens
  // and the shared files it looked at saw no change, no file is due to be looked at again, no
  // scene command was carried out, no wake restore is armed, no renderer lease (whose freshness
  // runs out) is there, and no deadline of the probe record (nor kQuietAtMost) has passed. Then
  // only the wake restore's watch of the current mode goes on, and the scene's state is written
  // again with a new "time" when its period is up.
  void scheduledTick();

  // What the last tick wrote (tests, benchmarks).
  const nlohmann::json& lastMetadata() const { return lastMetadata_; }
  // How many ticks read everything (tests).
  std::uint64_t fullTicks() const { return fullTicks_; }

  // Launches probes; replaced in tests.
  std::function<void(QKStatusSourceRecord&)> launchProbe = launchStatusProbe;

 private:
  // What the last tick read rests on, kept when a later one may stand on it.
  struct Quiet {
    std::uint64_t callbacks = 0;  // the run loop's count after the last scheduled tick
    std::uint64_t system = 0;     // the system state's change count when the tick read it
    std::uint64_t screens = 0;    // the screen list's change count
    QKFileWatch::Looks files;
    std::optional<std::string> identifier;
    double until = 0;  // uptime
  };
  bool quietTick();

  QKWakeInputRestore& wakeInput_;
  scene::SceneStateWriter writer_;
  scene::SceneCommandReader reader_;
  nlohmann::json lastMetadata_;
  std::optional<Quiet> quiet_;
  std::uint64_t fullTicks_ = 0;
};

// Runs the scene loop's work on the main run loop every 0.1 s; returns its timer.
platform::runloop::TimerId scheduleSceneLoop(std::function<void()> tick);

// The observer of the session's "menu" command (local notification "OrvaneInputMenuRequested"):
// brings the status bar up to date, then pops up its menu.
platform::notifications::ObserverId addMenuRequestObserver();

// On macOS 27 and later: the wake restore's lock, sleep and display observers, and the
// input-source change observer that resets the probe record and clears the key bubble. Nothing
// below 27. Removed again when it goes.
class SystemObservers {
 public:
  explicit SystemObservers(QKWakeInputRestore& wakeInput);
  ~SystemObservers();
  SystemObservers(const SystemObservers&) = delete;
  SystemObservers& operator=(const SystemObservers&) = delete;
  bool observingSourceChanges() const { return sourceObserver_.has_value(); }

 private:
  std::optional<std::uint64_t> sourceObserver_;
};

// The whole program. Returns the exit status.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace orvane::shell
