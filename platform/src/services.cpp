// Services: the menus' entries and the providers in the state folder, the provider's side of a
// call, and NSPerformService, which reaches a running provider by distributed notification.
#include "platform/services.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <stdexcept>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/state.h"

namespace platform::services {

namespace {

constexpr const char* kArea = "services";
// A call from the system to one provider, and the provider's answer.
constexpr const char* kPerformNotification = "NivolaPlatform.services.perform";
constexpr const char* kAnswerNotification = "NivolaPlatform.services.answer";
// A request and its data must fit one notification; the stand-in refuses a larger selection.
constexpr std::size_t kMaxPasteboardBytes = 128 * 1024;

std::string mainBundlePath() {
  const auto bundle = bundle::Bundle::main();
  return bundle ? bundle->path() : std::string();
}

nivola::json::Value pasteboardJson(const Pasteboard& pasteboard) {
  nivola::json::Value data = nivola::json::Value::object();
  std::size_t total = 0;
  for (const std::string& type : pasteboard.types()) {
    const std::string bytes = pasteboard.dataForType(type).value_or("");
    total += bytes.size();
    data[type] = nivola::codec::toBase64(bytes);
  }
  if (total > kMaxPasteboardBytes) throw std::invalid_argument("the selection is too large for a service");
  return data;
}

Pasteboard pasteboardFromJson(const nivola::json::Value& data) {
  Pasteboard pasteboard;
  if (!data.is_object()) return pasteboard;
  for (const auto& [type, encoded] : data.items()) {
    if (!encoded.is_string()) continue;
    const auto bytes = nivola::codec::fromBase64(encoded.get<std::string>());
    if (bytes) pasteboard.setData(type, std::string(bytes->begin(), bytes->end()));
  }
  return pasteboard;
}

// A provider or caller is a process of this user that has not ended: a pid now held by another
// user's process is none, whatever root may signal, and so is one killed but not yet reaped.
bool alive(std::int64_t pid) {
  return pid > 0 && pid <= 0x7fffffff &&
         process::ownProcessState(static_cast<pid_t>(pid)) != process::ProcessState::gone;
}

// A call waits in the state folder until its provider takes it or its caller gives up; taking and
// giving up each remove it there, so only one of them happens. A call the caller gave up on is
// never carried out later (by a provider that was stopped meanwhile, say).
void addCall(const std::string& id) {
  state::update(kArea, [&](nivola::json::Value& v) {
    nivola::json::Value& calls = v["calls"];
    if (!calls.is_object()) calls = nivola::json::Value::object();
    // Those of callers that ended without withdrawing them go.
    for (auto it = calls.begin(); it != calls.end();) {
      const auto caller = nivola::json::integerValue(*it);
      it = caller && alive(*caller) ? std::next(it) : calls.erase(it);
    }
    calls[id] = static_cast<int>(::getpid());
  });
}

// Removes the call; true when it was still waiting. An unusable state file takes nothing.
bool removeCall(const std::string& id) {
  bool waiting = false;
  try {
    state::update(kArea, [&](nivola::json::Value& v) {
      nivola::json::Value& calls = v["calls"];
      if (!calls.is_object() || !calls.contains(id)) return;
      calls.erase(id);
      waiting = true;
    });
  } catch (const std::exception&) {
    return false;
  }
  return waiting;
}

// The provider of this process: its methods and the observer that takes the system's calls.
struct Provider {
  std::map<std::string, ServiceMethod> methods;
  notifications::ObserverId observer = 0;
  // The system sends a call again while no answer came; each is carried out once, and one that
  // still runs (in a dialog, say) is not started a second time.
  std::deque<std::pair<std::string, nivola::json::Value>> answered;
  std::vector<std::string> running;
};

Provider& provider() {
  static Provider p;
  return p;
}

void answerCall(const notifications::Notification& note) {
  if (!note.object.is_string()) return;
  const auto call = nivola::json::parseObject(note.object.get<std::string>());
  if (!call || nivola::json::integerValue(call->value("pid", nivola::json::Value())) != ::getpid()) return;
  Provider& p = provider();
  const std::string id = nivola::json::dumpCompact(call->value("id", nivola::json::Value()));
  const std::string callId = call->value("id", std::string());
  auto& center = notifications::DistributedNotificationCenter::defaultCenter();
  for (const auto& [seen, answer] : p.answered) {
    if (seen == id) {
      center.post(kAnswerNotification, nivola::json::dumpCompact(answer));
      return;
    }
  }
  for (const std::string& seen : p.running)
    if (seen == id) return;

  nivola::json::Value answer = {{"id", call->value("id", nivola::json::Value())},
                                {"pid", static_cast<int>(::getpid())}};
  const std::string message = call->value("message", std::string());
  const auto method = p.methods.find(message);
  if (method == p.methods.end()) {
    answer["taken"] = false;
    answer["error"] = "the provider has no method " + message;
  } else if (!removeCall(callId)) {
    answer["taken"] = false;
    answer["error"] = "the caller gave up";
  } else {
    // A copy: the method may replace the provider while it runs.
    const ServiceMethod run = method->second;
    const Pasteboard pasteboard = pasteboardFromJson(call->value("pasteboard", nivola::json::Value()));
    const std::string userData = call->value("userData", std::string());
    std::optional<std::string> error;
    p.running.push_back(id);
    try {
      run(pasteboard, userData, error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::erase(p.running, id);
    answer["taken"] = true;
    answer["error"] = error && nivola::utf8::isValid(*error) ? nivola::json::Value(*error) : nivola::json::Value();
  }
  p.answered.emplace_back(id, answer);
  if (p.answered.size() > 16) p.answered.pop_front();
  center.post(kAnswerNotification, nivola::json::dumpCompact(answer));
}

std::vector<std::string> stringList(const nivola::json::Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& entry : value)
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  return out;
}

}  // namespace

// ---- pasteboard -----------------------------------------------------------------------------

std::vector<std::string> Pasteboard::types() const {
  std::vector<std::string> out;
  for (const auto& [type, bytes] : data_) out.push_back(type);
  return out;
}

std::optional<std::string> Pasteboard::dataForType(const std::string& type) const {
  const auto it = data_.find(type);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void Pasteboard::setData(const std::string& type, std::string bytes) { data_[type] = std::move(bytes); }

std::optional<std::string> Pasteboard::string() const {
  auto text = dataForType(NSPasteboardTypeString);
  if (!text || !nivola::utf8::isValid(*text)) return std::nullopt;
  return text;
}

// ---- the application's side -------------------------------------------------------------------

void setServicesProvider(std::map<std::string, ServiceMethod> methods) {
  Provider& p = provider();
  auto& center = notifications::DistributedNotificationCenter::defaultCenter();
  const bool providing = !methods.empty();
  p.methods = std::move(methods);
  if (providing && p.observer == 0) p.observer = center.addObserver(kPerformNotification, answerCall);
  if (!providing && p.observer != 0) {
    center.removeObserver(p.observer);
    p.observer = 0;
  }
  const std::string bundle = mainBundlePath();
  if (bundle.empty()) return;
  try {
    state::update(kArea, [&](nivola::json::Value& v) {
      nivola::json::Value& providers = v["providers"];
      if (!providers.is_object()) providers = nivola::json::Value::object();
      const auto current = nivola::json::integerValue(providers.value(bundle, nivola::json::Value()));
      if (providing) {
        // One provider per bundle, as the system registers one port per name: another process
        // that still provides keeps it, and so its record.
        if (!current || *current == ::getpid() || !alive(*current)) providers[bundle] = static_cast<int>(::getpid());
      } else if (current == ::getpid()) {
        providers.erase(bundle);
      }
    });
  } catch (const std::exception&) {
    // The system does not hear of this provider; its methods are never called.
  }
}

void updateDynamicServices() {
  const auto bundle = bundle::Bundle::main();
  nivola::json::Value entries = nivola::json::Value::array();
  if (bundle) {
    const nivola::json::Value declared = bundle->info().value("NSServices", nivola::json::Value());
    for (const auto& service : declared.is_array() ? declared : nivola::json::Value::array()) {
      if (!service.is_object()) continue;
      const nivola::json::Value item = service.value("NSMenuItem", nivola::json::Value());
      const auto title =
          item.is_object() ? nivola::json::stringValue(item.value("default", nivola::json::Value())) : std::nullopt;
      const auto message = nivola::json::stringValue(service.value("NSMessage", nivola::json::Value()));
      if (!title || title->empty() || !message || message->empty()) continue;
      entries.push_back(
          {{"title", *title},
           {"message", *message},
           {"sendTypes", stringList(service.value("NSSendTypes", nivola::json::Value()))},
           {"userData", nivola::json::stringValue(service.value("NSUserData", nivola::json::Value())).value_or("")},
           {"bundle", bundle->path()},
           {"identifier", bundle->identifier().value_or("")}});
    }
  }
  const std::string path = bundle ? bundle->path() : std::string();
  try {
    state::update(kArea, [&](nivola::json::Value& v) {
      nivola::json::Value menus = nivola::json::Value::array();
      if (v["menus"].is_array())
        for (const auto& entry : v["menus"])
          if (entry.value("bundle", std::string()) != path) menus.push_back(entry);
      for (const auto& entry : entries) menus.push_back(entry);
      v["menus"] = std::move(menus);
      v["refreshes"] = nivola::json::integerValue(v.value("refreshes", nivola::json::Value(0))).value_or(0) + 1;
    });
  } catch (const std::exception&) {
    // The menus stay as they were.
  }
}

// ---- the system's side ----------------------------------------------------------------------

std::vector<ServiceEntry> menuEntries() {
  std::vector<ServiceEntry> out;
  const nivola::json::Value menus = state::value(kArea, "menus");
  for (const auto& entry : menus) {
    if (!entry.is_object()) continue;
    ServiceEntry e;
    e.title = nivola::json::stringValue(entry.value("title", nivola::json::Value())).value_or("");
    e.message = nivola::json::stringValue(entry.value("message", nivola::json::Value())).value_or("");
    if (e.title.empty() || e.message.empty()) continue;
    e.sendTypes = stringList(entry.value("sendTypes", nivola::json::Value()));
    e.userData = nivola::json::stringValue(entry.value("userData", nivola::json::Value())).value_or("");
    e.bundlePath = nivola::json::stringValue(entry.value("bundle", nivola::json::Value())).value_or("");
    e.bundleIdentifier = nivola::json::stringValue(entry.value("identifier", nivola::json::Value())).value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

int refreshCount() {
  return static_cast<int>(nivola::json::integerValue(state::value(kArea, "refreshes")).value_or(0));
}

std::optional<pid_t> runningProvider(const std::string& bundlePath) {
  const nivola::json::Value providers = state::value(kArea, "providers");
  const auto pid = nivola::json::integerValue(providers.value(bundlePath, nivola::json::Value()));
  if (!pid || !alive(*pid)) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

PerformResult performService(const std::string& item, const Pasteboard& pasteboard, double timeout) {
  const std::vector<ServiceEntry> entries = menuEntries();
  const ServiceEntry* chosen = nullptr;
  for (const auto& entry : entries)
    if (!chosen && entry.title == item) chosen = &entry;
  for (const auto& entry : entries)
    if (!chosen && entry.message == item) chosen = &entry;
  if (!chosen) throw std::invalid_argument("no service named " + item);

  PerformResult result;
  const auto pid = runningProvider(chosen->bundlePath);
  if (!pid) {
    result.error = "no provider runs";
    return result;
  }
  result.provider = *pid;
  static std::atomic<std::uint64_t> calls{0};
  const std::string id =
      std::to_string(::getpid()) + "-" + std::to_string(clock::wallClockMillis()) + "-" + std::to_string(++calls);
  nivola::json::Value call = {{"pid", *pid},
                              {"id", id},
                              {"message", chosen->message},
                              {"userData", chosen->userData},
                              {"pasteboard", pasteboardJson(pasteboard)}};
  auto& center = notifications::DistributedNotificationCenter::defaultCenter();
  std::optional<nivola::json::Value> answer;
  const auto observer = center.addObserver(kAnswerNotification, [&](const notifications::Notification& note) {
    if (!note.object.is_string()) return;
    auto parsed = nivola::json::parseObject(note.object.get<std::string>());
    if (parsed && parsed->value("id", nivola::json::Value()) == call["id"]) answer = std::move(*parsed);
  });
  try {
    addCall(id);
  } catch (const std::exception&) {
    center.removeObserver(observer);
    result.error = "the call could not be handed over";
    return result;
  }
  auto& loop = runloop::RunLoop::current();
  const std::string text = nivola::json::dumpCompact(call);
  const double deadline = clock::uptimeSeconds() + timeout;
  // Sent again each second while no answer comes (a busy receiver may miss one); the provider
  // carries each call out once.
  while (!answer && clock::uptimeSeconds() < deadline && alive(*pid)) {
    center.post(kPerformNotification, text);
    loop.runUntil([&] { return answer.has_value(); }, std::min(1.0, deadline - clock::uptimeSeconds()), 0.02);
  }
  center.removeObserver(observer);
  // Given up: a call still waiting is withdrawn, so nobody carries it out later.
  removeCall(id);
  if (!answer) {
    result.error = alive(*pid) ? "the provider did not answer" : "the provider ended";
    return result;
  }
  result.taken = answer->value("taken", false);
  result.error = nivola::json::stringValue(answer->value("error", nivola::json::Value()));
  return result;
}

}  // namespace platform::services
