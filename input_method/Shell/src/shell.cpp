#include "shell/shell.h"

#include <algorithm>
#include <csignal>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "file_stamp/file_watch.h"
#include "input_control/control.h"
#include "input_control/install.h"
#include "platform/appkit.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/imk.h"
#include "platform/input_sources.h"
#include "platform/log.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/read_scope.h"
#include "platform/runloop.h"

namespace orvane::shell {
namespace {

namespace files = platform::files;
namespace notifications = platform::notifications;
using platform::runloop::RunLoop;

const platform::log::Logger& logger() {
  static const platform::log::Logger logger(input_control::QKInputBundleID, "shell");
  return logger;
}

}  // namespace

Role roleFor(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1 || arguments[0].rfind("--", 0) != 0) return Role::inputMethod;
  return arguments[0] == kProbeOption ? Role::probe : Role::control;
}

int probeStatusSource() { return QKInputSourceIsCurrent() && !platform::events::isSecureEventInputEnabled() ? 0 : 1; }

void launchStatusProbe(QKStatusSourceRecord& record) {
  // The image this process runs, started through the kernel's own link to it: the link's text is
  // only a path, which names another file (or " (deleted)" appended to one) once ours was
  // replaced or removed. argv[0] may name anything.
  launchStatusProbeOf(record, kOwnImage);
}

void launchStatusProbeOf(QKStatusSourceRecord& record, const std::string& executable) {
  record.launched(platform::clock::uptimeSeconds());
  const std::uint64_t generation = record.generation;
  auto failed = [&record, generation] {
    record.complete(QKStatusSourceRecord::failed, generation, platform::clock::uptimeSeconds());
  };
  if (executable.empty()) return failed();
  std::shared_ptr<platform::process::Process> child;
  try {
    platform::process::SpawnOptions options;
    options.arguments = {kProbeOption};
    options.input = platform::process::Stdio::null;
    options.output = platform::process::Stdio::null;
    options.error = platform::process::Stdio::null;
    // Probes are started from the main thread, which lives as long as we do.
    options.endsWithCaller = true;
    child = std::make_shared<platform::process::Process>(platform::process::Process::spawn(executable, options));
  } catch (const std::exception&) {
    return failed();
  }
  // The record lives as long as the process (shellStatics), so the posted work may reach it.
  QKStatusSourceRecord* target = &record;
  child->setTerminationHandler([target, generation](platform::process::ExitStatus status) {
    const auto outcome = probeOutcome(status.exited, status.code);
    RunLoop::main().post(
        [target, generation, outcome] { target->complete(outcome, generation, platform::clock::uptimeSeconds()); });
  });
  // The watchdog: through the pidfd, so a reaped child's reused pid is never signalled. A child
  // that ignores the request is killed after a short grace; either end reports the failure.
  RunLoop::main().postAfter(kProbeTimeout, [child] {
    if (child->terminate(SIGTERM)) RunLoop::main().postAfter(kProbeKillGrace, [child] { child->terminate(SIGKILL); });
  });
}

// ---- scene loop ---------------------------------------------------------------------------

SceneLoop::SceneLoop(QKWakeInputRestore& wakeInput, std::string sharedDirectory)
    : wakeInput_(wakeInput),
      writer_(files::joinPath(sharedDirectory, "scene-state.json")),
      reader_(files::joinPath(sharedDirectory, "scene-command.json"),
              [](const std::string& command) { QKSceneCommand(command); }) {}

void SceneLoop::tick() {
  ++fullTicks_;
  quiet_.reset();
  // The tick's reads of the system look at the machine's state for news once; the scope closes
  // before the status bar, the bubble and the scene command act on what was read.
  std::optional<platform::SystemReadScope> reads(std::in_place);
  const auto systemChanges = platform::SystemReadScope::changeCount();
  // Read before the list the status bar reads, so a change in between is seen next time.
  const std::uint64_t screens = platform::appkit::screenListChangeCount();
  // The shared folder's files (preferences, renderer lease, command) likewise: one read of the
  // watch's events for the tick.
  const QKFileWatch::Batch sharedFiles;
  const auto identifier = currentInputSourceIdentifier();
  wakeInput_.tick(identifier);
  const bool own = identifier && *identifier == input_control::QKInputModeID;

  nlohmann::json metadata = QKSceneMetadata();
  const double now = platform::clock::uptimeSeconds();
  auto& statics = shellStatics();
  // The system's version, and secure input where it counts, read once for the whole tick.
  const int major = platform::process::operatingSystemVersion().majorVersion;
  const bool probing = statusProbeSystem(major);
  const bool secure = probing && platform::events::isSecureEventInputEnabled();
  if (probing) {
    auto& record = statics.statusSource;
    if (record.tick(secure, liveStatusContext(metadata), own, now) && launchProbe) launchProbe(record);
  }

  const bool selected =
      statusSourceIsSelected(own, metadata, statics.statusSource, major, secure, platform::clock::uptimeSeconds());
  // The last tick's scene gives its nodes for the members added; it is replaced below.
  nlohmann::json scene = scene::currentSceneMetadata(selected, std::move(metadata), &lastMetadata_);
  reads.reset();

  std::optional<std::string> owner;
  if (statics.statusBar) owner = statics.statusBar->update(scene);
  if (statics.keyBubble)
    statics.keyBubble->update(statics.statusBar ? statics.statusBar->presentationLease() : nlohmann::json(), scene);
  // Without an owner neither key is added.
  if (owner) {
    scene::setStatusOwner(scene, *owner);
    if (statics.keyBubble) statics.keyBubble->addPresentationToMetadata(scene);
  }

  writer_.tick(scene, platform::clock::uptimeSeconds());
  // A command carried out changed the session after its metadata was read.
  const bool acted = reader_.tick(scene, platform::clock::wallClockMillis()).has_value();
  lastMetadata_ = std::move(scene);

  if (acted || !systemChanges || wakeInput_.policy().armed() || (statics.statusBar && statics.statusBar->leaseSeen()) ||
      !writer_.current())
    return;
  // The run loop's count is set by scheduledTick: a tick called otherwise is never followed by a
  // quiet one.
  quiet_ = Quiet{std::numeric_limits<std::uint64_t>::max(),
                 *systemChanges,
                 screens,
                 sharedFiles.looks(),
                 identifier,
                 std::min(statics.statusSource.nextChange(now), now + kQuietAtMost)};
}

void SceneLoop::scheduledTick() {
  auto& loop = RunLoop::main();
  // The timer's own callback is counted: one more than the last tick left means nothing else ran.
  if (quiet_ && loop.callbacksRun() == quiet_->callbacks + 1 && quietTick()) {
    quiet_->callbacks = loop.callbacksRun();
    return;
  }
  tick();
  if (quiet_) quiet_->callbacks = loop.callbacksRun();
}

bool SceneLoop::quietTick() {
  if (platform::clock::uptimeSeconds() >= quiet_->until || platform::appkit::screenListChangeCount() != quiet_->screens)
    return false;
  {
    const platform::SystemReadScope reads;
    // As of the run loop's wait: what came since is seen by the next tick.
    if (platform::SystemReadScope::changeCountAsOfWait() != quiet_->system) return false;
    if (!QKFileWatch::stillHold(quiet_->files)) return false;
    // Its record of the current mode moves with the time.
    wakeInput_.tick(quiet_->identifier);
  }
  const double time = static_cast<double>(platform::clock::wallClockMillis());
  if (const auto it = lastMetadata_.find(scene::key::time); it != lastMetadata_.end()) *it = time;
  writer_.refresh(time, platform::clock::uptimeSeconds());
  return true;
}

platform::runloop::TimerId scheduleSceneLoop(std::function<void()> tick) {
  return RunLoop::main().addTimer(0.1, true, std::move(tick));
}

// ---- start-up -----------------------------------------------------------------------------

platform::notifications::ObserverId addMenuRequestObserver() {
  return notifications::NotificationCenter::defaultCenter().addObserver(
      kMenuRequestedNotification, [](const notifications::Notification&) {
        const auto statusBar = shellStatics().statusBar;
        if (!statusBar) return;
        const nlohmann::json metadata = QKSceneMetadata();
        // The update's answer (the owner) does not matter here.
        statusBar->update(
            scene::currentSceneMetadata(statusSourceIsSelected(QKInputSourceIsCurrent(), metadata), metadata));
        statusBar->showMenu();
      });
}

SystemObservers::SystemObservers(QKWakeInputRestore& wakeInput) {
  if (!statusProbeSystem()) return;
  wakeInput.observe();
  // Delivered on the main thread by the distributed centre.
  sourceObserver_ = notifications::DistributedNotificationCenter::defaultCenter().addObserver(
      platform::input_sources::kTISNotifySelectedKeyboardInputSourceChanged, [](const notifications::Notification&) {
        shellStatics().statusSource.reset();
        if (const auto keyBubble = shellStatics().keyBubble) keyBubble->clear();
      });
}

SystemObservers::~SystemObservers() {
  if (sourceObserver_) notifications::DistributedNotificationCenter::defaultCenter().removeObserver(*sourceObserver_);
}

namespace {

int runInputMethod() {
  platform::appkit::setActivationPolicy(platform::appkit::ActivationPolicy::accessory);
  auto& statics = shellStatics();
  const auto bundle = platform::bundle::Bundle::main();
  const std::string shared = scene::sharedDirectory();

  const std::string connectionName = bundle ? bundle->string("InputMethodConnectionName").value_or("") : "";
  // A second copy leaves at once, before it touches the engine's user data, which the running
  // copy holds.
  if (platform::imk::serverRunning(connectionName)) {
    logger().error("Orvane IMK server unavailable");
    return kServerFailed;
  }

  statics.engine = std::make_shared<Engine>();
  try {
    if (!bundle) throw std::runtime_error("no bundle");
    statics.engine->initialize(bundle->sharedSupportPath(), files::joinPath(shared, "rime"));
  } catch (const std::exception&) {
    logger().error("Orvane engine initialisation failed");
    statics.engine.reset();
    return kEngineFailed;
  }

  auto server = platform::imk::IMKServer::create(
      connectionName, input_control::QKInputBundleID,
      [](const std::shared_ptr<platform::imk::TextClient>&) { return std::make_unique<QKPinyinController>(); });
  if (!server) {
    logger().error("Orvane IMK server unavailable");
    statics.engine.reset();
    return kServerFailed;
  }

  QKWakeInputRestore wakeInput(bundle->path());
  const SystemObservers observers(wakeInput);

  statics.sharedDirectory = shared;
  statics.preferencesPath = scene::inputPreferencesPath();
  statics.resourcesDirectory = bundle->resourcesPath();
  statics.keyBubble = std::make_shared<QKNativeKeyBubble>(shared);
  statics.statusBar = std::make_shared<QKNativeStatusBar>(shared, dispatchStatusCommand);

  const auto menuObserver = addMenuRequestObserver();

  SceneLoop loop(wakeInput, shared);
  auto& main = RunLoop::main();
  const auto timer = scheduleSceneLoop([&loop] { loop.scheduledTick(); });
  platform::runloop::setTerminateHandler([] { RunLoop::main().stop(); });
  main.run();

  platform::runloop::setTerminateHandler(nullptr);
  main.cancelTimer(timer);
  notifications::NotificationCenter::defaultCenter().removeObserver(menuObserver);
  server.reset();
  statics.statusBar.reset();
  statics.keyBubble.reset();
  statics.engine.reset();
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  switch (roleFor(arguments)) {
    case Role::probe: return probeStatusSource();
    case Role::control: {
      const auto outcome = input_control::runInputControl(arguments[0], input_control::VersionPolicy::ofMainBundle());
      out << outcome.out << std::flush;
      err << outcome.err << std::flush;
      return outcome.exitStatus;
    }
    case Role::inputMethod: break;
  }
  return runInputMethod();
}

}  // namespace orvane::shell
