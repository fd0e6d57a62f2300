// The input method's two sources in the text-input-source registry: the summary, registration
// and enabling with its roll-back.
#include "input_control/install.h"

#include <string_view>

#include "platform/bundle.h"
#include "platform/workspace.h"

namespace orvane::input_control {

namespace tis = platform::input_sources;

std::optional<std::vector<tis::InputSource>> QKReadOwnInputSources() {
  tis::Filter filter;
  filter.bundleId = QKInputBundleID;
  try {
    return tis::list(filter, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<tis::InputSource> QKOwnInputSources() {
  return QKReadOwnInputSources().value_or(std::vector<tis::InputSource>{});
}

std::vector<tis::InputSource> sources() { return QKOwnInputSources(); }

RegistryRecord QKInputRegistryRecord(const tis::InputSource& source) {
  RegistryRecord record;
  record.bundle = source.bundleId.value_or("");
  record.id = source.id;
  record.selectable = source.selectCapable.value_or(false);
  record.enabled = source.enabled.value_or(false);
  record.selected = source.selected.value_or(false);
  return record;
}

namespace {

void count(RegistrySummary& summary, std::string_view bundle, std::string_view id, bool selectable, bool enabled,
           bool selected) {
  if (bundle != QKInputBundleID) return;
  if (id == QKInputBundleID) {
    if (enabled) summary.parentEnabled = true;
    ++summary.sourceCount;
  } else if (id == QKInputModeID) {
    ++summary.sourceCount;
    if (selectable) {
      if (enabled) summary.modeEnabled = true;
      if (selected) summary.selected = true;
      summary.registered = true;
    }
  }
}

}  // namespace

Value RegistrySummary::toValue() const {
  Value value = Value::object();
  auto& members = value.get_ref<Value::object_t&>();
  members.emplace("registered", registered);
  members.emplace("registeredSourceCount", sourceCount);
  members.emplace("parentEnabled", parentEnabled);
  members.emplace("modeEnabled", modeEnabled);
  members.emplace("enabled", enabled());
  members.emplace("selected", selected);
  return value;
}

RegistrySummary QKInputRegistrySummary() {
  RegistrySummary summary;
  for (const auto& source : QKOwnInputSources())
    count(summary, source.bundleId ? std::string_view(*source.bundleId) : std::string_view(), source.id,
          source.selectCapable.value_or(false), source.enabled.value_or(false), source.selected.value_or(false));
  return summary;
}

Value QKClassifyInputSources(const std::vector<RegistryRecord>& records) {
  RegistrySummary summary;
  for (const auto& r : records) count(summary, r.bundle, r.id, r.selectable, r.enabled, r.selected);
  return summary.toValue();
}

Value QKInputRegistryState() { return QKInputRegistrySummary().toValue(); }

bool selected() { return QKInputRegistryState().value("selected", false); }

namespace {

// Both registrations are always made, in this order; a call that throws counts as -1.
template <typename LaunchServices, typename TextInput>
Value registration(LaunchServices launchServicesCall, TextInput textInputCall) {
  int launchServices = -1;
  int textInput = -1;
  try {
    launchServices = launchServicesCall();
  } catch (const std::exception&) {
  }
  try {
    textInput = textInputCall();
  } catch (const std::exception&) {
  }
  return {{"ok", launchServices == 0 && textInput == 0},
          {"launchServicesStatus", launchServices},
          {"textInputStatus", textInput}};
}

}  // namespace

Value QKRegisterInputSourceAtPath(const std::string& path) {
  return registration([&] { return platform::workspace::registerURL(path, true); },
                      [&] { return tis::registerInputSource(path); });
}

Value QKRegisterValidatedInputSource(const ValidatedTarget& target) {
  // From the Info.plist as validated: one renamed over it since is never read.
  std::optional<platform::bundle::Bundle> bundle;
  try {
    auto info = platform::bundle::parsePropertyList(target.infoPlist);
    bundle = platform::bundle::Bundle::withInfo(target.path, info.value_or(Value::object()));
  } catch (const std::exception&) {
  }
  if (!bundle)
    return {{"ok", false},
            {"launchServicesStatus", static_cast<int>(platform::workspace::kLSNotAnApplicationErr)},
            {"textInputStatus", tis::paramErr}};
  return registration([&] { return platform::workspace::registerURL(*bundle, true); },
                      [&] { return tis::registerInputSource(*bundle); });
}

namespace {

std::optional<tis::InputSource> ownSource(bool parent) {
  const std::string wanted = parent ? QKInputBundleID : QKInputModeID;
  for (auto& source : sources())
    if (source.id == wanted) return source;
  return std::nullopt;
}

struct EnableState {
  Value summary;
  bool hasParent = false;
  bool hasMode = false;
};

EnableState enableState() {
  EnableState state;
  state.summary = QKInputRegistryState();
  state.hasParent = ownSource(true).has_value();
  state.hasMode = ownSource(false).has_value();
  return state;
}

tis::OSStatus enableStep(bool parent) {
  auto source = ownSource(parent);
  if (!source) return tis::paramErr;
  return tis::enable(source->id);
}

void disableParentStep() {
  if (auto parent = ownSource(true)) tis::disable(parent->id);
}

}  // namespace

Reason QKInputEnableInstalled() {
  try {
    EnableState state = enableState();
    if (!state.hasParent) return reason::kInputSourceNotRegistered;
    if (!state.hasMode) return reason::kInputSourceNotRegistered;
    const bool parentWasEnabled = state.summary.value("parentEnabled", false);
    if (!parentWasEnabled && enableStep(true) != 0) return reason::kInputSourceEnableFailed;
    state = enableState();
    if (state.summary.value("modeEnabled", false)) return std::nullopt;
    tis::OSStatus z = enableStep(false);
    if (parentWasEnabled || z == 0) return z != 0 ? Reason(reason::kInputSourceEnableFailed) : std::nullopt;
    // This call enabled the parent and the mode failed: leave the parent as it was.
    disableParentStep();
    return reason::kInputSourceEnableFailed;
  } catch (const std::exception&) {
    return reason::kInputSourceEnableFailed;
  }
}

}  // namespace orvane::input_control
