#pragma once
// The input controller InputMethodKit makes per client connection, and the small functions the
// controller and the process shell share: the live activation context of the scene metadata,
// whether the registry reports the own input mode current, and whether it counts as selected
// (on macOS 27 and later with the help of the status-source probe). Main thread only.
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "input_session/input_session.h"
#include "key_bubble/key_bubble.h"
#include "platform/appkit.h"
#include "platform/imk.h"
#include "status_bar/status_bar.h"

namespace orvane {

// The record of the status-source probe: a child run of the own executable that tells from
// outside whether the own input mode is selected (macOS 27 and later).
struct QKStatusSourceRecord {
  std::uint64_t generation = 0;
  std::uint64_t lastContext = 0;
  std::uint64_t verifiedContext = 0;
  double validUntil = 0;
  double nextProbe = 0;
  double relaunchAfter = 0;
  std::int32_t failures = 0;
  bool running = false;
  bool gaveUp = false;
  bool secureSeen = false;
  bool ownSeen = false;

  // Outcomes of a probe run.
  enum Outcome { selected = 0, notSelected = 1, failed = 2 };

  // A new generation: the answers of probes still running no longer count.
  void reset();
  // The bookkeeping of one scene tick; true when a probe should be launched now.
  bool tick(bool secure, std::uint64_t context, bool own, double now);
  // A probe was launched (or is about to be).
  void launched(double now);
  // A probe of the given generation ended with the outcome.
  void complete(Outcome outcome, std::uint64_t launchGeneration, double now);
  // The first uptime after `now` at which tick() or statusSourceIsSelected() may answer otherwise
  // with nothing else changed (infinity: none).
  double nextChange(double now) const;
};

// The answer of the probe child: the outcome of its end.
QKStatusSourceRecord::Outcome probeOutcome(bool exited, int code);

// Whether this system needs the status-source probe and the wake restore observers.
bool statusProbeSystem();
// The same for a system of this major version.
bool statusProbeSystem(int osMajorVersion);

// The metadata's "context" when its "visible" is true, else 0.
std::uint64_t liveStatusContext(const nlohmann::json& metadata);
// The current keyboard input source is the own input mode.
bool QKInputSourceIsCurrent();
// Whether the own input mode counts as selected, given the registry's answer.
bool statusSourceIsSelected(bool registryAnswer, const nlohmann::json& metadata);
// The same with everything it reads passed in.
bool statusSourceIsSelected(bool registryAnswer, const nlohmann::json& metadata, const QKStatusSourceRecord& record,
                            int osMajorVersion, bool secureInput, double now);

// What the key bubble is told a key did: {"context", "pulse", "group"} when exactly one of the
// two counters advanced by one within the same visible activation, else nothing.
std::optional<nlohmann::json> keyBubbleActivity(const nlohmann::json& before, const nlohmann::json& after);

// The status bar's dispatch block: a command chosen on the status bar or its menu.
void dispatchStatusCommand(const std::string& command, std::uint64_t context);

// The process-wide objects the controllers read (owned by the process shell).
struct ShellStatics {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<QKNativeKeyBubble> keyBubble;
  std::shared_ptr<QKNativeStatusBar> statusBar;
  QKStatusSourceRecord statusSource;
  std::string preferencesPath;
  std::string sharedDirectory;
  std::string resourcesDirectory;
};
ShellStatics& shellStatics();

// The sender InputMethodKit hands a system input menu action: a dictionary with the chosen item
// under kIMKCommandMenuItemName and the client under kIMKCommandClientName.
using IMKCommandDictionary = std::map<std::string, std::any>;
inline constexpr const char* kIMKCommandMenuItemName = "IMKCommandMenuItem";
inline constexpr const char* kIMKCommandClientName = "IMKCommandClient";

class QKPinyinController : public platform::imk::InputController {
 public:
  // The system input menu: the status bar's menu below macOS 27 while the own mode is current;
  // null otherwise.
  std::shared_ptr<platform::appkit::Menu> menu();
  // The action of every item of that menu. `sender` is whatever InputMethodKit passes.
  void orvaneSystemMenuCommand(const std::any& sender);

  std::uint64_t recognizedEvents() override;
  bool handleEvent(const platform::imk::KeyEvent& event, const Client& client) override;
  void activateServer(const Client& sender) override;
  void deactivateServer(const Client& sender) override;
  void commitComposition(const Client& sender) override;

  // The session, made on first need.
  std::shared_ptr<QKInputSession> inputSession();
  const std::shared_ptr<QKInputSession>& session() const { return session_; }

 private:
  std::shared_ptr<QKInputSession> session_;
  // Menu actions hold this weakly: a menu may outlive its controller.
  std::shared_ptr<QKPinyinController*> self_ = std::make_shared<QKPinyinController*>(this);
};

}  // namespace orvane
