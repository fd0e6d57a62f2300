// The input session: lifecycle, preferences, the engine dialogue, commit and delivery, and the
// process-wide activation context.
#include "input_session/input_session.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/events.h"
#include "platform/files.h"
#include "session_internal.h"

namespace orvane {

using nlohmann::json;
using platform::imk::kNoRange;
using platform::imk::Range;

namespace detail {

std::weak_ptr<QKInputSession>& activeSlot() {
  static std::weak_ptr<QKInputSession> slot;
  return slot;
}

std::uint64_t& serialSlot() {
  // A random non-zero multiple of 2^20: no activation of any run gets the context 0, and two
  // runs rarely share one.
  static std::uint64_t serial = [] {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> draw(1, (std::uint64_t{1} << 28) - 1);
    return draw(device) << 20;
  }();
  return serial;
}

bool secureInput() { return platform::events::isSecureEventInputEnabled(); }

}  // namespace detail

namespace {

// A string member as UTF-8; "" for anything else and for invalid UTF-8.
std::string textMember(const json& object, const char* key) {
  const std::string* text = nivola::json::stringMember(object, key);
  return text && nivola::utf8::isValid(*text) ? *text : std::string();
}

std::u16string utf16Member(const json& object, const char* key) {
  const std::string* text = nivola::json::stringMember(object, key);
  if (!text) return {};
  return nivola::utf8::toUtf16(*text).value_or(std::u16string());
}

}  // namespace

QKEngineView QKReadEngineView(const json& reply) {
  using nivola::json::boolMember;
  using nivola::json::member;
  using nivola::json::unsignedMember;
  QKEngineView view;
  if (const std::string* input = nivola::json::stringMember(reply, "input")) view.input = *input;
  view.commit = utf16Member(reply, "commit");
  view.preedit = utf16Member(reply, "preedit");
  const std::uint64_t length = view.preedit.size();
  view.caret = std::min(unsignedMember(reply, "caret").value_or(length), length);
  if (const json* candidates = member(reply, "candidates"); candidates && candidates->is_array()) {
    view.candidates.reserve(candidates->size());
    for (const json& candidate : *candidates) {
      const json* text = member(candidate, "text");
      if (text && !text->is_string() && !view.mistypedCandidate) view.mistypedCandidate = view.candidates.size();
      view.candidates.push_back(textMember(candidate, "text"));
    }
  }
  view.page = unsignedMember(reply, "page").value_or(0);
  view.pageSize = unsignedMember(reply, "pageSize").value_or(5);
  view.isLastPage = boolMember(reply, "isLastPage").value_or(true);
  view.highlightedIndex = unsignedMember(reply, "highlightedIndex").value_or(0);
  view.handled = boolMember(reply, "handled").value_or(false);
  view.learningEnabled = boolMember(reply, "learningEnabled").value_or(false);
  return view;
}

std::shared_ptr<QKInputSession> activeSession() { return detail::activeSlot().lock(); }

std::uint64_t contextSerial() { return detail::serialSlot(); }

std::u16string fullWidth(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& u : out) {
    if (u == 0x20) {
      u = 0x3000;
    } else if (u >= 0x21 && u <= 0x7E) {
      u = static_cast<char16_t>(u + 0xFEE0);
    }
  }
  return out;
}

std::shared_ptr<QKInputSession> QKInputSession::create(const std::shared_ptr<Engine>& engine,
                                                       std::string preferencesPath, bool panelEnabled,
                                                       RequestScript script) {
  if (!engine) throw std::invalid_argument("no engine");
  return std::shared_ptr<QKInputSession>(
      new QKInputSession(engine, std::move(preferencesPath), panelEnabled, std::move(script)));
}

QKInputSession::QKInputSession(const std::shared_ptr<Engine>& engine, std::string preferencesPath, bool panelEnabled,
                               RequestScript script)
    : engine_(engine),
      session_(engine->openSession()),
      panelEnabled_(panelEnabled),
      preferencesPath_(std::move(preferencesPath)),
      requestScript_(std::move(script)) {
  settings();
}

QKInputSession::~QKInputSession() {
  if (tools_) tools_->close();
  // The engine closes the librime session (nothing when the engine went first).
  session_ = Engine::Session();
  hidePanel();
}

const json* QKInputSession::preference(const char* key) const { return nivola::json::member(preferences_, key); }

void QKInputSession::settings() {
  // Every key rereads the file, unless its stamp says it is the one read last time; while its
  // folder's watch has seen nothing happen to it since the last look, not even the stamp is read.
  if (!preferencesWatch_.unchanged(preferencesPath_)) {
    preferencesWatch_.lookingAt(preferencesPath_);
    const std::int64_t readAt = QKStampClock();
    const std::optional<QKFileStamp> stamp = QKStampOf(preferencesPath_);
    if (!stamp || stamp != preferencesStamp_) {
      preferencesStamp_.reset();
      platform::files::BoundedReadOptions options;
      options.cap = kPreferencesCap;
      const platform::files::BoundedRead file = platform::files::readBounded(preferencesPath_, options);
      if (file && !file.data.empty()) {
        if (auto parsed = nivola::json::parse(file.data)) preferences_ = std::move(*parsed);
      }
      if (file && stamp && QKStampTrusted(*stamp, readAt)) preferencesStamp_ = stamp;
      // A file there that could not be read is tried again at the next key.
      if (stamp && !file) preferencesWatch_.forget();
    }
  }
  if (!preferences_.is_object()) preferences_ = json::object();
  if (const auto engine = engine_.lock()) {
    try {
      engine->configure(preferences_);
    } catch (...) {
      preferences_ = json::object();
      engine->configure(preferences_);
    }
  }
  if (!initialized_) {
    const json* mode = preference("defaultMode");
    chinese_ = !(mode && mode->is_string() && mode->get_ref<const std::string&>() == "english");
    initialized_ = true;
  }
}

json QKInputSession::request(const json& request) {
  if (requestScript_)
    if (auto reply = requestScript_(request)) return std::move(*reply);
  const auto engine = engine_.lock();
  if (!engine) throw std::runtime_error("Engine unavailable");
  return engine->request(session_, request, punctuation_);
}

void QKInputSession::setView(json reply) {
  engineView_ = QKReadEngineView(reply);
  view_ = std::move(reply);
}

bool QKInputSession::secureInput() const { return secureDuringEvent_ ? *secureDuringEvent_ : detail::secureInput(); }

bool QKInputSession::mayShow() const {
  return !client_.expired() && detail::activeSlot().lock().get() == this && !secureInput();
}

void QKInputSession::hidePanel() {
  if (panel_) panel_->orderOut();
}

void QKInputSession::activate(const Client& client) {
  if (tools_) tools_->close();
  if (const auto other = activeSession(); other && other.get() != this) other->deactivate(other->client());
  candidateEntrancePlayed_ = false;
  client_ = client;
  detail::activeSlot() = weak_from_this();
  context_ = ++detail::serialSlot();
  commitCount_ = 0;
  shiftPending_ = false;
  lastDigit_ = false;
  settings();
}

void QKInputSession::deactivate(const Client& client) {
  if (tools_) tools_->close();
  Client target = client_.lock();
  if (!target) target = client;
  // The activation ends even when the commit fails; the failure still reaches the caller.
  struct Finish {
    QKInputSession& self;
    ~Finish() {
      self.hidePanel();
      self.candidateEntrancePlayed_ = false;
      self.client_.reset();
      self.shiftPending_ = false;
      self.lastDigit_ = false;
      if (detail::activeSlot().lock().get() == &self) detail::activeSlot().reset();
    }
  } finish{*this};
  commit(target);
}

void QKInputSession::clear(const Client& client) {
  if (tools_) tools_->close();
  candidateEntrancePlayed_ = false;
  expanded_ = false;
  expandedCount_ = 0;
  expandedMore_ = false;
  setView(request({{"method", "clear"}}));
  if (client) client->setMarkedText(u"", Range{0, 0}, kNoRange);
  hidePanel();
}

void QKInputSession::recover(const Client& client) {
  try {
    clear(client);
    return;
  } catch (...) {
  }
  // The engine cannot clear (it is gone or failing): forget the composition here at least.
  setView(json::object());
  expanded_ = false;
  try {
    if (client) client->setMarkedText(u"", Range{0, 0}, kNoRange);
  } catch (...) {
  }
  hidePanel();
}

bool QKInputSession::guarded(const Client& client, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    recover(client);
    return false;
  }
}

void QKInputSession::commit(const Client& client) {
  if (!client) return;
  if (!engineView_.composing()) {
    hidePanel();
    return;
  }
  setView(request({{"method", "key"}, {"key", 65293}, {"revision", revision()}}));
  deliver(client);
}

void QKInputSession::deliver(const Client& client) {
  std::u16string commit = engineView_.commit;
  if (!commit.empty() && fullWidth_) commit = fullWidth(commit);
  if (client && !commit.empty()) {
    candidateEntrancePlayed_ = false;
    client->insertText(commit, kNoRange);
    if (client == client_.lock() && detail::activeSlot().lock().get() == this && !secureInput()) {
      const auto points =
          std::count_if(commit.begin(), commit.end(), [](char16_t u) { return u < 0xDC00 || u > 0xDFFF; });
      commitCount_ += static_cast<std::uint64_t>(std::min<std::ptrdiff_t>(points, 64));
    }
  }
  if (client)
    client->setMarkedText(engineView_.preedit, Range{static_cast<std::int64_t>(engineView_.caret), 0}, kNoRange);
  showPanel(client);
}

// ---- candidate window seam ----

void QKInputSession::fetchGrid() {
  constexpr std::uint64_t kGridSize = 15;
  constexpr std::uint64_t kLastIndex = 4096;
  std::vector<std::string> list;
  bool mistyped = false;
  if (expandedOffset_ <= kLastIndex) {
    std::uint64_t offset = expandedOffset_;
    for (;;) {
      QKEngineView reply =
          QKReadEngineView(request({{"method", "candidate-range"}, {"offset", offset}, {"revision", revision()}}));
      for (std::size_t i = 0; i < reply.candidates.size(); ++i) {
        if (list.size() < kGridSize && list.size() + expandedOffset_ <= kLastIndex) {
          mistyped = mistyped || reply.mistypedCandidate == i;
          list.push_back(std::move(reply.candidates[i]));
        }
      }
      if (reply.isLastPage || offset > kLastIndex - 9 || offset + 9 >= expandedOffset_ + kGridSize) break;
      offset += 9;
    }
  }
  expandedCount_ = static_cast<std::int64_t>(list.size());
  expandedHighlight_ = std::max<std::int64_t>(std::min(expandedHighlight_, expandedCount_ - 1), 0);
  expandedMore_ = false;
  if (expandedOffset_ + kGridSize <= kLastIndex) {
    const QKEngineView more = QKReadEngineView(
        request({{"method", "candidate-range"}, {"offset", expandedOffset_ + kGridSize}, {"revision", revision()}}));
    expandedMore_ = !more.candidates.empty();
  }
  gridCandidates_ = std::move(list);
  gridCandidateTextMistyped_ = mistyped;
}

void QKInputSession::showPanel(const Client& client) {
  // The grid is the composition's: it closes whenever the composition ends.
  if (!engineView_.composing()) expanded_ = false;
  if (expanded_) fetchGrid();
  if (!panelEnabled_) return;
  if (!client || detail::activeSlot().lock().get() != this || secureInput() || !engineView_.composing()) {
    candidateEntrancePlayed_ = false;
    hidePanel();
    return;
  }
  if (panel_) panel_->show(*this, client);
}

void QKInputSession::choose(std::int64_t index, std::uint64_t revision) {
  const Client client = client_.lock();
  if (!mayShow() || revision != session_.revision() || index < 0) return;
  if (expanded_ && index >= expandedCount_) return;
  guarded(client, [&] {
    json reply =
        expanded_
            ? request({{"method", "select-absolute"},
                       {"index", expandedOffset_ + static_cast<std::uint64_t>(index)},
                       {"revision", revision}})
            : request({{"method", "select"}, {"index", static_cast<std::uint64_t>(index)}, {"revision", revision}});
    setView(std::move(reply));
    expanded_ = false;
    deliver(client);
  });
}

void QKInputSession::page(bool backward) {
  const Client client = client_.lock();
  if (!mayShow()) return;
  guarded(client, [&] {
    if (!expanded_) {
      const bool allowed = backward ? engineView_.page > 0 : !engineView_.isLastPage;
      if (!allowed) return;
      setView(request({{"method", "page"}, {"backward", backward}, {"revision", revision()}}));
      deliver(client);
      return;
    }
    if (backward) {
      if (expandedOffset_ == 0) return;
      expandedOffset_ = expandedOffset_ >= 15 ? expandedOffset_ - 15 : 0;
    } else {
      if (!expandedMore_ || expandedOffset_ + 15 > 4096) return;
      expandedOffset_ += 15;
    }
    expandedHighlight_ = 0;
    showPanel(client);
  });
}

void QKInputSession::expand() {
  const Client client = client_.lock();
  if (!mayShow()) return;
  guarded(client, [&] {
    expanded_ = !expanded_;
    expandedHighlight_ = 0;
    expandedOffset_ = engineView_.page * engineView_.pageSize;
    showPanel(client);
  });
}

// ---- display preferences ----

std::string QKInputSession::theme() const {
  const json* value = preference("theme");
  return value && value->is_string() ? value->get<std::string>() : "system";
}

std::string QKInputSession::orientation() const {
  const json* value = preference("orientation");
  return value && value->is_string() ? value->get<std::string>() : "horizontal";
}

int QKInputSession::fontSize() const {
  const json* value = preference("fontSize");
  if (!value || !value->is_number_integer()) return 18;
  const auto size = value->get<std::int64_t>();
  return size >= 16 && size <= 24 ? static_cast<int>(size) : 18;
}

}  // namespace orvane
