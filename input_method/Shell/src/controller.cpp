#include "shell/controller.h"

#include <limits>

#include "base/json.h"
#include "candidate_window/candidate_window.h"
#include "input_control/install.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/input_sources.h"
#include "platform/process.h"
#include "platform/workspace.h"
#include "scene_files/scene_metadata.h"

namespace orvane {

// ---- the probe record -----------------------------------------------------------------------

void QKStatusSourceRecord::reset() {
  ++generation;
  gaveUp = false;
  failures = 0;
  verifiedContext = 0;
  validUntil = 0;
  nextProbe = 0;
}

bool QKStatusSourceRecord::tick(bool secure, std::uint64_t context, bool own, double now) {
  if (secure) {
    if (!secureSeen) reset();
    secureSeen = true;
    return false;
  }
  secureSeen = false;
  if (context != lastContext) {
    lastContext = context;
    reset();
  }
  if (own) {
    if (!ownSeen) reset();
    ownSeen = true;
    return false;
  }
  ownSeen = false;
  return context != 0 && !running && !gaveUp && now >= nextProbe && now >= relaunchAfter;
}

void QKStatusSourceRecord::launched(double now) {
  running = true;
  relaunchAfter = now + 1;
}

void QKStatusSourceRecord::complete(Outcome outcome, std::uint64_t launchGeneration, double now) {
  if (!running) return;
  running = false;
  // An answer about an activation that has since changed says nothing.
  if (launchGeneration != generation) return;
  switch (outcome) {
    case selected:
      verifiedContext = lastContext;
      validUntil = now + 15;
      nextProbe = now + 10;
      failures = 0;
      break;
    case notSelected:
      verifiedContext = 0;
      validUntil = 0;
      gaveUp = true;
      break;
    case failed:
      nextProbe = now + 2;
      if (++failures >= 3) gaveUp = true;
      break;
  }
}

double QKStatusSourceRecord::nextChange(double now) const {
  double next = std::numeric_limits<double>::infinity();
  for (const double at : {nextProbe, relaunchAfter, validUntil})
    if (at > now && at < next) next = at;
  return next;
}

QKStatusSourceRecord::Outcome probeOutcome(bool exited, int code) {
  if (!exited) return QKStatusSourceRecord::failed;
  if (code == 0) return QKStatusSourceRecord::selected;
  if (code == 1) return QKStatusSourceRecord::notSelected;
  return QKStatusSourceRecord::failed;
}

bool statusProbeSystem() { return statusProbeSystem(platform::process::operatingSystemVersion().majorVersion); }
bool statusProbeSystem(int osMajorVersion) { return osMajorVersion >= 27; }

// ---- shared functions ---------------------------------------------------------------------

std::uint64_t liveStatusContext(const nlohmann::json& metadata) {
  const scene::SceneMetadata scene = scene::readSceneMetadata(metadata);
  return scene.visible ? scene.contextOrZero() : 0;
}

bool QKInputSourceIsCurrent() {
  const auto current = platform::input_sources::currentKeyboardInputSource();
  return !current->id.empty() && current->id == input_control::QKInputModeID;
}

bool statusSourceIsSelected(bool registryAnswer, const nlohmann::json& metadata, const QKStatusSourceRecord& record,
                            int osMajorVersion, bool secureInput, double now) {
  if (osMajorVersion < 27) return registryAnswer;
  if (secureInput) return false;
  if (registryAnswer) return true;
  const std::uint64_t context = liveStatusContext(metadata);
  return context != 0 && context == record.verifiedContext && record.validUntil > now;
}

bool statusSourceIsSelected(bool registryAnswer, const nlohmann::json& metadata) {
  const int major = platform::process::operatingSystemVersion().majorVersion;
  // Secure input is read only where it matters.
  const bool secure = major >= 27 && platform::events::isSecureEventInputEnabled();
  return statusSourceIsSelected(registryAnswer, metadata, shellStatics().statusSource, major, secure,
                                platform::clock::uptimeSeconds());
}

std::optional<nlohmann::json> keyBubbleActivity(const nlohmann::json& before, const nlohmann::json& after) {
  const scene::SceneMetadata was = scene::readSceneMetadata(before), is = scene::readSceneMetadata(after);
  if (!is.visible) return std::nullopt;
  const std::uint64_t context = is.contextOrZero();
  if (context == 0 || was.context != context) return std::nullopt;
  const auto p0 = was.pulse, p1 = is.pulse;
  const auto g0 = was.group, g1 = is.group;
  if (!p0 || !p1 || !g0 || !g1) return std::nullopt;
  const bool pulsed = *p1 == *p0 + 1 && *g1 == *g0;
  const bool grouped = *g1 == *g0 + 1 && *p1 == *p0;
  if (!pulsed && !grouped) return std::nullopt;
  return nlohmann::json{{"context", context}, {"pulse", *p1}, {"group", *g1}};
}

void dispatchStatusCommand(const std::string& command, std::uint64_t context) {
  const nlohmann::json metadata = QKSceneMetadata();
  if (!statusSourceIsSelected(QKInputSourceIsCurrent(), metadata)) return;
  if (command == "system-settings") {
    // Recorded by the workspace; nothing is handed to a real opener.
    platform::workspace::openURL("x-apple.systempreferences:com.apple.Keyboard-Settings.extension");
    return;
  }
  if (context != 0 && context == liveStatusContext(metadata)) QKSceneCommand(command);
}

ShellStatics& shellStatics() {
  static ShellStatics statics;
  return statics;
}

// ---- the controller -------------------------------------------------------------------------

std::uint64_t QKPinyinController::recognizedEvents() {
  return platform::imk::eventMask(platform::imk::event_type::keyDown) |
         platform::imk::eventMask(platform::imk::event_type::flagsChanged);
}

std::shared_ptr<QKInputSession> QKPinyinController::inputSession() {
  if (!session_) {
    auto& statics = shellStatics();
    auto session = QKInputSession::create(statics.engine, statics.preferencesPath, true);
    QKCandidatePanel::attach(session, statics.sharedDirectory, statics.resourcesDirectory);
    session_ = std::move(session);
  }
  return session_;
}

bool QKPinyinController::handleEvent(const platform::imk::KeyEvent& event, const Client& client) {
  const auto keyBubble = shellStatics().keyBubble;
  std::optional<nlohmann::json> before;
  if (event.type == platform::imk::event_type::keyDown && keyBubble && keyBubble->hasAnchor())
    before = QKSceneMetadata();
  const bool handled = inputSession()->handleEvent(event, client);
  if (!before) return handled;

  const nlohmann::json after = QKSceneMetadata();
  const std::uint64_t context = liveStatusContext(after);
  if (context == 0 || this->client() != client || !statusSourceIsSelected(QKInputSourceIsCurrent(), after)) {
    keyBubble->clear();
    return handled;
  }
  keyBubble->showEvent(event, client, context, keyBubbleActivity(*before, after), [context] {
    const nlohmann::json now = QKSceneMetadata();
    return liveStatusContext(now) == context && statusSourceIsSelected(QKInputSourceIsCurrent(), now);
  });
  return handled;
}

void QKPinyinController::activateServer(const Client& sender) {
  if (const auto keyBubble = shellStatics().keyBubble) keyBubble->clear();
  inputSession()->activate(sender);
}

void QKPinyinController::deactivateServer(const Client& sender) {
  if (const auto keyBubble = shellStatics().keyBubble) keyBubble->clear();
  if (session_) session_->deactivate(sender);
}

void QKPinyinController::commitComposition(const Client& sender) {
  if (session_) session_->commit(sender);
}

std::shared_ptr<platform::appkit::Menu> QKPinyinController::menu() {
  const auto statusBar = shellStatics().statusBar;
  if (!statusBar || statusProbeSystem() || !QKInputSourceIsCurrent()) return nullptr;
  std::weak_ptr<QKPinyinController*> self = self_;
  return statusBar->systemInputMenuForController(
      [self](const std::shared_ptr<platform::appkit::MenuItem>& item) {
        // InputMethodKit's sender: the item and the client the controller serves.
        if (const auto controller = self.lock())
          (*controller)
              ->orvaneSystemMenuCommand(IMKCommandDictionary{{kIMKCommandMenuItemName, item},
                                                             {kIMKCommandClientName, (*controller)->client()}});
      },
      QKSceneMetadata());
}

void QKPinyinController::orvaneSystemMenuCommand(const std::any& sender) {
  if (!QKInputSourceIsCurrent()) return;
  const auto* dictionary = std::any_cast<IMKCommandDictionary>(&sender);
  if (!dictionary) return;
  std::shared_ptr<platform::appkit::MenuItem> item;
  if (auto it = dictionary->find(kIMKCommandMenuItemName); it != dictionary->end())
    if (const auto* held = std::any_cast<std::shared_ptr<platform::appkit::MenuItem>>(&it->second)) item = *held;
  if (!item) return;
  if (auto it = dictionary->find(kIMKCommandClientName); it != dictionary->end()) {
    const auto* client = std::any_cast<Client>(&it->second);
    // A client of another kind, or another client than this controller's, is not ours.
    if (!client || (*client && *client != this->client())) return;
  }
  const auto statusBar = shellStatics().statusBar;
  if (statusBar) statusBar->performSystemMenuItem(*item, QKSceneMetadata());
}

}  // namespace orvane
