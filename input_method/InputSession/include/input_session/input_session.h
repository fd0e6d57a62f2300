#pragma once
// The input session: the per-client state of the input method. Every key a user types goes
// through QKInputSession::handleEvent; each session talks to the one process-wide Engine on an
// Engine::Session of its own. Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "file_stamp/file_stamp.h"
#include "file_stamp/file_watch.h"
#include "input_tools/input_tools.h"
#include "platform/imk.h"

namespace orvane {

using Client = std::shared_ptr<platform::imk::TextClient>;

// The candidate window as the session drives it; the window itself lives elsewhere.
class QKCandidateWindow {
 public:
  virtual ~QKCandidateWindow() = default;
  // Shows the session's view (composition, candidates or the expanded grid) at the client.
  virtual void show(const class QKInputSession& session, const Client& client) = 0;
  // Orders the window out and removes its content view.
  virtual void orderOut() = 0;
};

// An engine reply as the input method reads it (a composition snapshot or a candidate range),
// read once when it arrives and handed on: every reader of a reply sees the same values. A
// member that is missing or of another type, a number that is not a whole one from 0 to
// 2^64 - 1, and text shown that is not valid UTF-8 all read as the default.
struct QKEngineView {
  std::string input;  // the raw input; something is composed while it is not empty
  std::u16string commit;
  std::u16string preedit;
  // In the preedit, in UTF-16 units: "caret" up to the preedit's length, the length when absent.
  std::uint64_t caret = 0;
  std::vector<std::string> candidates;  // their texts
  // The first candidate whose "text" is there but not a string: the window refuses to show such
  // a list (the key path recovers); its text reads "" here.
  std::optional<std::size_t> mistypedCandidate;
  std::uint64_t page = 0;
  std::uint64_t pageSize = 5;
  bool isLastPage = true;
  std::uint64_t highlightedIndex = 0;
  bool handled = false;
  bool learningEnabled = false;

  bool composing() const { return !input.empty(); }
};

QKEngineView QKReadEngineView(const nlohmann::json& reply);

// Maps each UTF-16 unit 0x20 to U+3000 and 0x21..0x7E to U+FF01..U+FF5E.
std::u16string fullWidth(std::u16string_view text);

// Counts a key in the activity counters: Space and Return (not repeated) in group, every other
// key in pulse, which also sets the keyboard zone.
void QKRecordKeyActivity(int key, bool isRepeat, std::uint64_t& pulse, std::uint64_t& group, std::uint32_t& zone);

// The preferences file's cap in bytes: a longer file is not read.
inline constexpr std::size_t kPreferencesCap = 16383;
// The longest text a "paste" tool action inserts, in UTF-16 units.
inline constexpr std::size_t kPasteCap = 100000;

class QKInputSession : public std::enable_shared_from_this<QKInputSession> {
 public:
  // Scripted engine replies (tests): sees every request first; a reply it gives (or an exception
  // it throws) is the engine's answer, nothing passes the request on to the engine.
  using RequestScript = std::function<std::optional<nlohmann::json>(const nlohmann::json& request)>;

  // initWithEngine:preferences:panel: opens the session's librime session (its failure
  // propagates). The session keeps only a weak reference: once the engine is gone, requests
  // fail and the session never touches it again. A script, when given, is the session's for
  // its whole life.
  static std::shared_ptr<QKInputSession> create(const std::shared_ptr<Engine>& engine, std::string preferencesPath,
                                                bool panelEnabled, RequestScript script = {});
  ~QKInputSession();
  QKInputSession(const QKInputSession&) = delete;
  QKInputSession& operator=(const QKInputSession&) = delete;

  // ---- lifecycle and engine dialogue ----
  void settings();
  nlohmann::json request(const nlohmann::json& request);
  void activate(const Client& client);
  void deactivate(const Client& client);
  void clear(const Client& client);
  void commit(const Client& client);
  void deliver(const Client& client);

  // ---- key path ----
  bool handleEvent(const platform::imk::KeyEvent& event, const Client& client);

  // ---- candidate window seam ----
  void setCandidateWindow(std::shared_ptr<QKCandidateWindow> window) { panel_ = std::move(window); }
  // Fetches the expanded grid when it is open, then shows or hides the window.
  void showPanel(const Client& client);
  void choose(std::int64_t index, std::uint64_t revision);
  void page(bool backward);
  // The expand button: opens or closes the grid at the first candidate of the page shown.
  void expand();

  // ---- scene metadata, scene commands, tool actions ----
  nlohmann::json sceneMetadata();
  void sceneCommand(const std::string& command);
  // A symbol button: commits any composition and inserts the title.
  void symbol(const std::u16string& title);
  platform::imk::Rect toolAnchor();
  bool validToolContext(std::uint64_t context) const;
  QKInputTools& inputTools();
  // value: the action's text, nothing when the value is not a string.
  bool applyToolAction(const std::string& action, const std::optional<std::u16string>& value, std::uint16_t keyCode,
                       std::uint64_t modifiers, std::uint64_t context);
  bool deleteBackwardInClient(const Client& client);
  nlohmann::json diagnostics() const;

  // ---- display preferences (a wrong-typed value counts as its default) ----
  std::string theme() const;
  std::string orientation() const;
  int fontSize() const;

  // ---- state, read-only ----
  std::uint64_t session() const { return session_.id(); }
  std::uint64_t revision() const { return session_.revision(); }
  // The last engine reply, and the same as read.
  const nlohmann::json& view() const { return view_; }
  const QKEngineView& engineView() const { return engineView_; }
  const nlohmann::json& preferences() const { return preferences_; }
  bool chinese() const { return chinese_; }
  bool isFullWidth() const { return fullWidth_; }
  std::int32_t punctuation() const { return punctuation_; }
  bool shiftPending() const { return shiftPending_; }
  bool lastDigit() const { return lastDigit_; }
  bool panelEnabled() const { return panelEnabled_; }
  std::uint64_t pulse() const { return pulse_; }
  std::uint64_t group() const { return group_; }
  std::uint64_t commitCount() const { return commitCount_; }
  std::uint32_t zone() const { return zone_; }
  bool expanded() const { return expanded_; }
  std::uint64_t expandedOffset() const { return expandedOffset_; }
  std::int64_t expandedHighlight() const { return expandedHighlight_; }
  std::int64_t expandedCount() const { return expandedCount_; }
  bool expandedMore() const { return expandedMore_; }
  std::uint64_t context() const { return context_; }
  bool candidateEntrancePlayed() const { return candidateEntrancePlayed_; }
  void setCandidateEntrancePlayed(bool played) { candidateEntrancePlayed_ = played; }
  // The candidates' texts of the expanded grid page fetched by the last showPanel.
  const std::vector<std::string>& gridCandidates() const { return gridCandidates_; }
  bool gridCandidateTextMistyped() const { return gridCandidateTextMistyped_; }
  Client client() const { return client_.lock(); }

 private:
  friend struct QKInputSessionTestPeer;  // tests set a view to deliver
  QKInputSession(const std::shared_ptr<Engine>& engine, std::string preferencesPath, bool panelEnabled,
                 RequestScript script);

  // Keeps an engine reply as the view, read once.
  void setView(nlohmann::json reply);
  bool routeKey(const platform::imk::KeyEvent& event, const Client& client);
  // The key path's steps, by kind of key; each answers whether the key was handled.
  bool dropSecureKey();
  // Makes the event's client this session's and the session the active one; rereads settings.
  void followClient(const Client& client);
  bool routeModifierChange(const platform::imk::KeyEvent& event, const Client& client);
  // Caps Lock, or English without candidates: the key reaches the application (full width).
  bool routeDirectKey(const platform::imk::KeyEvent& event, const Client& client, bool capsLock);
  // Arrows, Return, Space, digits and paging in the expanded grid; false: not a grid key.
  bool routeGridKey(int key, const Client& client);
  bool routeEnglishKey(int key, const platform::imk::KeyEvent& event, const Client& client);
  bool routeChineseKey(int key, const platform::imk::KeyEvent& event, const Client& client);
  bool sendKey(const char* method, int key, bool isRepeat, const Client& client);
  void hidePanel();
  void fetchGrid();
  // Secure event input (a password field has focus).
  bool secureInput() const;
  // The session has a client, is the active one and secure input is off.
  bool mayShow() const;
  // Runs an entry from outside the key path: an engine failure abandons the composition.
  bool guarded(const Client& client, const std::function<void()>& body);
  // The key path's recovery: abandons the composition, whatever fails on the way.
  void recover(const Client& client);
  bool chinesePunctuationInEffect() const;
  // A preference of the given key, or nothing when absent.
  const nlohmann::json* preference(const char* key) const;

  std::weak_ptr<Engine> engine_;
  Engine::Session session_;
  nlohmann::json view_ = nlohmann::json::object();
  QKEngineView engineView_;
  // The key request, kept between keys so that each key only sets its values.
  nlohmann::json keyRequest_;
  nlohmann::json preferences_ = nlohmann::json::object();
  bool chinese_ = true;
  bool initialized_ = false;
  bool shiftPending_ = false;
  bool lastDigit_ = false;
  bool panelEnabled_ = false;
  bool fullWidth_ = false;
  std::int32_t punctuation_ = -1;
  std::uint64_t pulse_ = 0;
  std::uint64_t group_ = 0;
  std::uint64_t commitCount_ = 0;
  std::uint32_t zone_ = 0;
  bool expanded_ = false;
  std::uint64_t expandedOffset_ = 0;
  std::int64_t expandedHighlight_ = 0;
  std::int64_t expandedCount_ = 0;
  bool expandedMore_ = false;
  std::uint64_t context_ = 0;
  double shiftAt_ = 0;
  bool candidateEntrancePlayed_ = false;
  std::weak_ptr<platform::imk::TextClient> client_;
  std::shared_ptr<QKCandidateWindow> panel_;
  std::string preferencesPath_;
  // The preferences file as last read, when nothing can have changed it unseen since: while it
  // stays so, the file is not read again.
  std::optional<QKFileStamp> preferencesStamp_;
  QKFileWatch preferencesWatch_;
  std::unique_ptr<QKInputTools> tools_;
  std::vector<std::string> gridCandidates_;
  bool gridCandidateTextMistyped_ = false;
  // Secure input as read at the start of the key being handled.
  std::optional<bool> secureDuringEvent_;
  const RequestScript requestScript_;
};

// The session that owns the user interface now (nothing when none does).
std::shared_ptr<QKInputSession> activeSession();
// The activation context counter; the next activation gets the value plus one.
std::uint64_t contextSerial();

// The active session's scene metadata, or {"visible": false, "status": 0, "time": now}.
nlohmann::json QKSceneMetadata();
// Hands a scene command to the active session; nothing when none is active.
void QKSceneCommand(const std::string& command);

// The name of the local notification a "menu" command posts (object: the session).
inline constexpr const char* kMenuRequestedNotification = "OrvaneInputMenuRequested";

}  // namespace orvane
