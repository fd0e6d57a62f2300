// Launching and reconnecting the installed input method through the workspace, and the engine
// heartbeat check.
#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>

#include "input_control/install.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/runloop.h"
#include "platform/workspace.h"

namespace orvane::input_control {

namespace files = platform::files;
namespace runloop = platform::runloop;
namespace workspace = platform::workspace;

namespace {

constexpr double kStopWait = 2.5;
constexpr double kStopSlice = 0.05;
constexpr double kLaunchWait = 8.0;
constexpr double kLaunchSliceMax = 0.025;
constexpr double kLaunchSliceMin = 0.001;
constexpr std::size_t kHeartbeatCap = 4096;
constexpr double kHeartbeatPast = 2000;
constexpr double kHeartbeatFuture = 250;

workspace::OpenConfiguration openConfiguration() {
  workspace::OpenConfiguration c;
  c.activates = false;
  c.addsToRecentItems = false;
  c.allowsRunningApplicationSubstitution = false;
  c.createsNewApplicationInstance = false;
  c.promptsUserIfNeeded = false;
  return c;
}

Value launch(const std::string& path, const Opener& opener) {
  if (!runloop::RunLoop::isMainThread()) return QKInputLaunchResult(false, reason::kMainThreadRequired);
  auto state = std::make_shared<LaunchState>();
  const double start = platform::clock::uptimeSeconds();
  QKInputSubmitLaunch(path, opener, [state, path](std::optional<LaunchInfo> info, std::optional<LaunchError> error) {
    QKInputLaunchResultStep(*state, path, info, error);
  });
  auto& loop = runloop::RunLoop::current();
  for (;;) {
    if (state->done) break;
    double left = kLaunchWait - (platform::clock::uptimeSeconds() - start);
    if (left <= 0) break;
    const double slice = std::min(kLaunchSliceMax, std::max(kLaunchSliceMin, left));
    // A quit ends the wait as its deadline would.
    if (loop.wait([&] { return state->done; }, slice, slice) == runloop::RunLoop::Waited::stopped) break;
  }
  state->accepting = false;
  if (state->result) return *state->result;
  return QKInputLaunchResult(false, reason::kApplicationOpenTimeout, {{"launchRequested", true}});
}

Opener openerHolding(std::shared_ptr<nivola::UniqueFd> held, std::optional<files::FileIdentity> identity,
                     std::shared_ptr<const std::string> content) {
  return [held, identity, content](const std::string& bundlePath, LaunchCompletion completion) {
    workspace::OpenConfiguration configuration = openConfiguration();
    configuration.executable = identity;
    configuration.executableContent = content;
    workspace::openApplication(
        bundlePath, configuration,
        [held, completion = std::move(completion)](std::optional<workspace::RunningApplication> app,
                                                   std::optional<workspace::Error> error) {
          std::optional<LaunchInfo> info;
          if (app) {
            info = LaunchInfo{app->bundlePath() ? files::standardizePath(*app->bundlePath()) : std::string(),
                              app->bundleIdentifier().value_or(""), app->processIdentifier(), app->isTerminated()};
          }
          std::optional<LaunchError> launchError;
          if (error) launchError = LaunchError{error->domain, error->code};
          completion(std::move(info), std::move(launchError));
        });
  };
}

}  // namespace

Opener workspaceOpener() { return openerHolding(nullptr, std::nullopt, nullptr); }

Opener workspaceOpener(const ValidatedTarget& target) {
  // Held until the workspace answers, so that no other file can take the checked one's
  // identity meanwhile, even after the caller gave up waiting.
  auto held = std::make_shared<nivola::UniqueFd>(::fcntl(target.executable.get(), F_DUPFD_CLOEXEC, 0));
  if (!*held) throw std::system_error(errno, std::generic_category(), "executable");
  return openerHolding(std::move(held), target.executableIdentity, target.executableContent);
}

void QKInputSubmitLaunch(const std::string& bundlePath, const Opener& opener, LaunchCompletion completion) {
  auto shared = std::make_shared<LaunchCompletion>(std::move(completion));
  opener(bundlePath, [shared](std::optional<LaunchInfo> info, std::optional<LaunchError> error) {
    // The launch state is touched on the main thread only.
    if (runloop::RunLoop::isMainThread()) {
      (*shared)(std::move(info), std::move(error));
    } else {
      runloop::RunLoop::main().post(
          [shared, info = std::move(info), error = std::move(error)] { (*shared)(info, error); });
    }
  });
}

void QKInputLaunchResultStep(LaunchState& state, const std::string& expectedPath, const std::optional<LaunchInfo>& info,
                             const std::optional<LaunchError>& error) {
  if (!state.accepting || state.done) return;
  Value result;
  if (error) {
    result =
        QKInputLaunchResult(false, reason::kApplicationOpenFailed,
                            {{"launchRequested", true}, {"errorDomain", error->domain}, {"errorCode", error->code}});
  } else if (!info) {
    result = QKInputLaunchResult(false, reason::kUnexpectedLaunchResult, {{"launchRequested", true}});
  } else if (info->path != expectedPath || info->identifier != QKInputBundleID) {
    result = QKInputLaunchResult(false, reason::kUnexpectedLaunchResult, {{"launchRequested", true}});
  } else if (info->pid < 1 || info->terminated) {
    result = QKInputLaunchResult(false, reason::kApplicationNotRunning, {{"launchRequested", true}});
  } else {
    result = QKInputLaunchResult(true, reason::kLaunchRequestAccepted,
                                 {{"launchRequested", true}, {"processIdentifier", info->pid}});
  }
  state.result = std::move(result);
  state.done = true;
}

namespace {

// Without an opener, the workspace's, starting the executable as validated.
Value launchInstalled(bool reconnect, const Opener* given) {
  try {
    ValidatedTarget target;
    if (auto failure = QKInputValidatedTarget(true, target)) return *failure;
    const std::string& path = target.path;

    std::optional<workspace::RunningApplication> running;
    for (auto& app : runningInputApplications(QKInputBundleID)) {
      if (!app.bundlePath() || files::standardizePath(*app.bundlePath()) != path)
        return QKInputLaunchResult(false, reason::kOtherInstallationRunning);
      if (!app.isTerminated()) running = std::move(app);
    }

    if (running && !reconnect)
      return QKInputLaunchResult(
          true, reason::kAlreadyRunning,
          {{"launchRequested", false}, {"running", true}, {"processIdentifier", running->processIdentifier()}});

    if (running) {
      auto bundle = QKInputBundleFactsAtPath(path);
      std::string expected =
          bundle && bundle->executable ? files::joinPath(path, "Contents/MacOS/" + *bundle->executable) : std::string();
      if (expected.empty() || files::standardizePath(running->executablePath()) != files::standardizePath(expected))
        return QKInputLaunchResult(false, reason::kOtherInstallationRunning);
      // A normal request: held through the pidfd taken when the copy was found.
      running->terminate();
      // A quit ends the wait as its deadline would.
      runloop::RunLoop::current().wait([&] { return running->isTerminated(); }, kStopWait, kStopSlice);
      if (!running->isTerminated()) return QKInputLaunchResult(false, reason::kApplicationStopTimeout);
      return launchInstalled(false, given);
    }

    return launch(path, given ? *given : workspaceOpener(target));
  } catch (const std::exception&) {
    return QKInputLaunchResult(false, reason::kApplicationOpenFailed, {{"launchRequested", false}});
  }
}

}  // namespace

Value QKInputLaunchInstalled(bool reconnect) { return launchInstalled(reconnect, nullptr); }

Value QKInputLaunchInstalled(bool reconnect, const Opener& opener) { return launchInstalled(reconnect, &opener); }

bool QKInputInstalledEngineReady(int pid) {
  try {
    // No link, a regular file of the real user (whatever its permission bits), at most 4096
    // bytes: checked on the opened descriptor (no-follow, non-blocking) and read from it.
    auto r = files::readBounded(heartbeatPath(), {kHeartbeatCap, true, files::OwnerCheck::realUser, false});
    if (!r) return false;
    if (pid < 1) return false;
    if (r.data.empty() || r.data.size() > kHeartbeatCap) return false;
    auto object = nivola::json::parseObject(r.data);
    if (!object) return false;
    auto processIdentifier = object->find("processIdentifier");
    auto time = object->find("time");
    if (processIdentifier == object->end() || time == object->end()) return false;
    auto pidNumber = nivola::json::numberValue(*processIdentifier);
    auto timeNumber = nivola::json::numberValue(*time);
    if (!pidNumber || !timeNumber) return false;
    // The number read as a 64-bit integer (a fraction is dropped).
    std::int64_t asInteger = 0;
    if (auto exact = nivola::json::integerValue(*processIdentifier)) {
      asInteger = *exact;
    } else if (std::isfinite(*pidNumber) && std::fabs(*pidNumber) < 9.2e18) {
      asInteger = static_cast<std::int64_t>(*pidNumber);
    } else {
      return false;
    }
    if (asInteger != pid) return false;
    const double now = static_cast<double>(platform::clock::wallClockMillis());
    return std::isfinite(*timeNumber) && *timeNumber <= now + kHeartbeatFuture && *timeNumber > now - kHeartbeatPast;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvane::input_control
