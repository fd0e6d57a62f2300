#include "platform/input_sources.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "input_sources_detail.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/notifications.h"
#include "platform/state.h"
#include "state_detail.h"

namespace platform::input_sources {
namespace {

constexpr const char* kArea = "input-sources";
constexpr std::size_t kSelectCallsKept = 64;

nivola::json::Value abcLayout() {
  return {{"id", kABCLayoutID},
          {"selectCapable", true},
          {"enabled", true},
          {"type", kTISTypeKeyboardLayout},
          {"name", "ABC"}};
}

// The registry as every call sees it: the ABC layout always there and enabled, a current source.
void normalize(nivola::json::Value& registry) {
  if (!registry.is_object()) registry = nivola::json::Value::object();
  nivola::json::Value& sources = registry["sources"];
  if (!sources.is_array()) sources = nivola::json::Value::array();
  nivola::json::Value kept = nivola::json::Value::array();
  for (auto& s : sources) {
    if (s.is_object() && s.contains("id") && s["id"].is_string()) kept.push_back(s);
  }
  sources = std::move(kept);
  bool hasABC = false;
  for (auto& s : sources) {
    if (s["id"] == kABCLayoutID) {
      s["enabled"] = true;
      s["selectCapable"] = true;
      hasABC = true;
    }
  }
  if (!hasABC) sources.insert(sources.begin(), abcLayout());
  if (!registry.contains("current") || !registry["current"].is_string()) registry["current"] = kABCLayoutID;
}

bool isSource(const nivola::json::Value& s) {
  if (!s.is_object()) return false;
  const auto id = s.find("id");
  return id != s.end() && id->is_string();
}

// The sources as normalize() leaves them, read in place: entries without a text id left out, the
// ABC layout enabled and selectable, and put first when the registry lacks it. visit(source,
// abc) is told when the source is the ABC layout, whose "enabled" and "selectCapable" read true
// whatever it holds.
template <typename Visit>
void visitSources(const nivola::json::Value& registry, Visit&& visit) {
  const nivola::json::Value* sources = nullptr;
  if (registry.is_object())
    if (const auto it = registry.find("sources"); it != registry.end() && it->is_array()) sources = &*it;
  const auto isABC = [](const nivola::json::Value& s) {
    return isSource(s) && s.find("id")->get_ref<const std::string&>() == kABCLayoutID;
  };
  if (!sources || std::none_of(sources->begin(), sources->end(), isABC)) {
    static const nivola::json::Value abc = abcLayout();
    visit(abc, true);
  }
  if (!sources) return;
  for (const auto& s : *sources)
    if (isSource(s)) visit(s, isABC(s));
}

std::string currentOf(const nivola::json::Value& registry) {
  const std::string* current = nivola::json::stringMember(registry, "current");
  return current ? *current : std::string(kABCLayoutID);
}

// Whether a source's flag is true; the ABC layout's "enabled" and "selectCapable" always are.
std::optional<bool> flagOf(const nivola::json::Value& s, const char* key, bool abc) {
  if (abc && (std::string_view(key) == "enabled" || std::string_view(key) == "selectCapable")) return true;
  return nivola::json::boolMember(s, key);
}

nivola::json::Value* findSource(nivola::json::Value& registry, const std::string& id) {
  for (auto& s : registry["sources"])
    if (s["id"] == id) return &s;
  return nullptr;
}

// An injected fault for this call: taken out of the registry (it fails one call).
std::optional<OSStatus> takeFault(nivola::json::Value& registry, const std::string& operation, const std::string& id) {
  auto faults = registry.find("faults");
  if (faults == registry.end() || !faults->is_object()) return std::nullopt;
  for (const std::string& key : {operation + ":" + id, operation}) {
    auto it = faults->find(key);
    if (it == faults->end()) continue;
    auto status = nivola::json::integerValue(*it);
    faults->erase(it);
    return static_cast<OSStatus>(status.value_or(paramErr));
  }
  return std::nullopt;
}

void notify(const char* name) { detail::postInputSourceNotification(name); }

InputSource toSource(const nivola::json::Value& s, const std::string& current, bool abc = false) {
  InputSource source;
  source.id = s.find("id")->get<std::string>();
  auto text = [&](const char* key) -> std::optional<std::string> {
    const std::string* value = nivola::json::stringMember(s, key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  auto flag = [&](const char* key) { return flagOf(s, key, abc); };
  source.bundleId = text("bundleId");
  source.bundlePath = text("bundlePath");
  source.selectCapable = flag("selectCapable");
  source.enabled = flag("enabled");
  source.type = text("type");
  source.localizedName = text("name");
  // A seeded source may carry its own answer for "selected"; otherwise it is the current one.
  source.selected = s.contains("selected") ? flag("selected") : std::optional<bool>(source.id == current);
  return source;
}

// Runs a change of one source under the registry's lock; returns its status.
OSStatus change(const std::string& operation, const std::string& id,
                const std::function<OSStatus(nivola::json::Value& registry, nivola::json::Value& source)>& apply) {
  OSStatus status = noErr;
  try {
    state::update(kArea, [&](nivola::json::Value& registry) {
      normalize(registry);
      if (auto fault = takeFault(registry, operation, id)) {
        status = *fault;
        return;
      }
      nivola::json::Value* source = findSource(registry, id);
      status = source ? apply(registry, *source) : paramErr;
    });
  } catch (const std::exception&) {
    return paramErr;
  }
  return status;
}

bool hasListFault(const nivola::json::Value& registry) {
  if (!registry.is_object()) return false;
  const auto faults = registry.find("faults");
  return faults != registry.end() && faults->is_object() && faults->contains("list");
}

// The answers last built on this thread from one registry object: an unchanged registry reads as
// the very same object, so the same question is answered again without walking it. Holding the
// object keeps its address from being reused by a newer registry.
struct ListAnswer {
  std::shared_ptr<const nivola::json::Value> registry;
  Filter filter;
  bool includeAllInstalled = false;
  std::vector<InputSource> sources;
};
constexpr std::size_t kListAnswers = 4;
thread_local std::array<ListAnswer, kListAnswers> tListAnswers;
thread_local std::size_t tNextListAnswer = 0;

bool sameFilter(const Filter& a, const Filter& b) {
  return a.id == b.id && a.bundleId == b.bundleId && a.selectCapable == b.selectCapable;
}

struct CurrentAnswer {
  std::shared_ptr<const nivola::json::Value> registry;
  std::shared_ptr<const InputSource> source;
};
thread_local CurrentAnswer tCurrentAnswer;

}  // namespace

std::optional<std::vector<InputSource>> list(const Filter& filter, bool includeAllInstalled) {
  std::shared_ptr<const nivola::json::Value> registry;
  try {
    registry = detail::readStateArea(kArea);
    if (hasListFault(*registry)) {
      bool failed = false;
      registry = std::make_shared<const nivola::json::Value>(state::update(kArea, [&](nivola::json::Value& r) {
        normalize(r);
        failed = takeFault(r, "list", "").has_value();
      }));
      if (failed) return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& answer : tListAnswers)
    if (answer.registry == registry && answer.includeAllInstalled == includeAllInstalled &&
        sameFilter(answer.filter, filter))
      return answer.sources;
  // Read in place: only the sources that pass the filter are converted.
  const std::string current = currentOf(*registry);
  std::vector<InputSource> out;
  visitSources(*registry, [&](const nivola::json::Value& s, bool abc) {
    if (!includeAllInstalled && flagOf(s, "enabled", abc) != true) return;
    if (filter.id && s.find("id")->get_ref<const std::string&>() != *filter.id) return;
    if (filter.bundleId) {
      const auto bundle = s.find("bundleId");
      if (bundle == s.end() || !bundle->is_string() || bundle->get_ref<const std::string&>() != *filter.bundleId)
        return;
    }
    if (filter.selectCapable && flagOf(s, "selectCapable", abc).value_or(false) != *filter.selectCapable) return;
    out.push_back(toSource(s, current, abc));
  });
  tListAnswers[tNextListAnswer] = ListAnswer{std::move(registry), filter, includeAllInstalled, out};
  tNextListAnswer = (tNextListAnswer + 1) % kListAnswers;
  return out;
}

OSStatus enable(const std::string& id) {
  bool changed = false;
  OSStatus status = change("enable", id, [&](nivola::json::Value&, nivola::json::Value& source) {
    changed = source.value("enabled", false) != true;
    source["enabled"] = true;
    return noErr;
  });
  if (status == noErr && changed) notify(kTISNotifyEnabledKeyboardInputSourcesChanged);
  return status;
}

OSStatus disable(const std::string& id) {
  bool changed = false, selectionMoved = false;
  OSStatus status = change("disable", id, [&](nivola::json::Value& registry, nivola::json::Value& source) {
    if (id == kABCLayoutID) return paramErr;  // the last layout stays
    changed = source.value("enabled", false) != false;
    source["enabled"] = false;
    if (registry["current"] == id) {
      registry["current"] = kABCLayoutID;
      selectionMoved = true;
    }
    return noErr;
  });
  if (status == noErr && changed) notify(kTISNotifyEnabledKeyboardInputSourcesChanged);
  if (status == noErr && selectionMoved) notify(kTISNotifySelectedKeyboardInputSourceChanged);
  return status;
}

OSStatus select(const std::string& id) {
  try {
    state::update(kArea, [&](nivola::json::Value& registry) {
      nivola::json::Value& calls = registry["selectCalls"];
      if (!calls.is_array()) calls = nivola::json::Value::array();
      calls.push_back(id);
      if (calls.size() > kSelectCallsKept) calls.erase(calls.begin());
    });
  } catch (const std::exception&) {
    // The record is for tests; the selection goes on without it.
  }
  bool changed = false;
  OSStatus status = change("select", id, [&](nivola::json::Value& registry, nivola::json::Value& source) {
    if (source.value("enabled", false) != true || source.value("selectCapable", false) != true) return paramErr;
    if (source.value("selectTakes", true) == false) return noErr;
    changed = registry["current"] != id;
    registry["current"] = id;
    return noErr;
  });
  if (status == noErr && changed) notify(kTISNotifySelectedKeyboardInputSourceChanged);
  return status;
}

OSStatus registerInputSource(const std::string& bundlePath) {
  auto b = bundle::Bundle::atPath(bundlePath);
  return b ? registerInputSource(*b) : paramErr;
}

OSStatus registerInputSource(const bundle::Bundle& bundle) {
  const bundle::Bundle* b = &bundle;
  auto identifier = b->identifier();
  if (!identifier || identifier->empty()) return paramErr;
  // Modes in the order the bundle lists them, then any others it names.
  std::vector<std::string> modes;
  const nivola::json::Value& info = b->info();
  auto componentModes = info.find("ComponentInputModeDict");
  if (componentModes != info.end() && componentModes->is_object()) {
    auto modeList = componentModes->find("tsInputModeListKey");
    if (modeList != componentModes->end() && modeList->is_object()) {
      auto order = componentModes->find("tsVisibleInputModeOrderedArrayKey");
      if (order != componentModes->end() && order->is_array()) {
        for (const auto& m : *order)
          if (m.is_string() && modeList->contains(m.get<std::string>())) modes.push_back(m.get<std::string>());
      }
      for (const auto& [key, value] : modeList->items())
        if (std::find(modes.begin(), modes.end(), key) == modes.end()) modes.push_back(key);
    }
  }
  std::string name = b->string("CFBundleName").value_or(*identifier);
  OSStatus status = noErr;
  try {
    state::update(kArea, [&](nivola::json::Value& registry) {
      normalize(registry);
      if (auto fault = takeFault(registry, "register", *identifier)) {
        status = *fault;
        return;
      }
      auto put = [&](const std::string& id, bool selectCapable, const char* type) {
        nivola::json::Value* existing = findSource(registry, id);
        nivola::json::Value entry = {{"id", id},
                                     {"bundleId", *identifier},
                                     {"bundlePath", b->path()},
                                     {"selectCapable", selectCapable},
                                     {"type", type},
                                     {"name", name}};
        entry["enabled"] = existing ? existing->value("enabled", false) : false;
        if (existing)
          *existing = entry;
        else
          registry["sources"].push_back(entry);
      };
      put(*identifier, modes.empty(),
          modes.empty() ? kTISTypeKeyboardInputMethodWithoutModes : kTISTypeKeyboardInputMethodModeEnabled);
      for (const auto& mode : modes) put(mode, true, kTISTypeKeyboardInputMode);
    });
  } catch (const std::exception&) {
    return paramErr;
  }
  return status;
}

std::shared_ptr<const InputSource> currentKeyboardInputSource() {
  auto registry = detail::readStateArea(kArea);
  if (tCurrentAnswer.registry == registry) return tCurrentAnswer.source;
  const std::string current = currentOf(*registry);
  std::optional<InputSource> found;
  visitSources(*registry, [&](const nivola::json::Value& s, bool abc) {
    if (!found && s.find("id")->get_ref<const std::string&>() == current) found = toSource(s, current, abc);
  });
  auto source =
      std::make_shared<const InputSource>(found ? std::move(*found) : toSource(abcLayout(), kABCLayoutID, true));
  tCurrentAnswer = CurrentAnswer{std::move(registry), source};
  return source;
}

}  // namespace platform::input_sources

namespace platform::detail {
void postInputSourceNotification(const char* name) {
  try {
    notifications::DistributedNotificationCenter::defaultCenter().post(name);
  } catch (const std::exception&) {
    // Best effort, as the system's own notifications are.
  }
}
}  // namespace platform::detail
