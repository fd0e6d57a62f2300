#pragma once
// Text Input Sources (TISCreateInputSourceList, TISEnableInputSource, TISDisableInputSource,
// TISSelectInputSource, TISRegisterInputSource, TISCopyCurrentKeyboardInputSource).
//
// Simulated, one registry shared by every process of the user: the state folder's area
// "input-sources" holds {"sources": [source...], "current": id, "faults": {...}}. A source is an
// object with "id" and any of "bundleId", "bundlePath", "selectCapable", "enabled", "type",
// "name"; a property that is missing stays missing in what list() returns, as a property the
// system does not answer. A source seeded with "selectTakes": false answers a selection with noErr
// but does not become current (an input method that is not ready); the registry keeps the
// identifiers of the last 64 selection calls, in order, under "selectCalls". "com.apple.keylayout.ABC" is always there,
// enabled and selectable, and is the current source unless another one was selected. Changes post the distributed
// notifications the system posts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::bundle {
class Bundle;
}

namespace platform::input_sources {

using OSStatus = std::int32_t;
constexpr OSStatus noErr = 0;
constexpr OSStatus paramErr = -50;

constexpr const char* kABCLayoutID = "com.apple.keylayout.ABC";
constexpr const char* kTISNotifySelectedKeyboardInputSourceChanged =
    "com.apple.Carbon.TISNotifySelectedKeyboardInputSourceChanged";
constexpr const char* kTISNotifyEnabledKeyboardInputSourcesChanged =
    "com.apple.Carbon.TISNotifyEnabledKeyboardInputSourcesChanged";

// Values of "type".
constexpr const char* kTISTypeKeyboardLayout = "TISTypeKeyboardLayout";
constexpr const char* kTISTypeKeyboardInputMethodModeEnabled = "TISTypeKeyboardInputMethodModeEnabled";
constexpr const char* kTISTypeKeyboardInputMethodWithoutModes = "TISTypeKeyboardInputMethodWithoutModes";
constexpr const char* kTISTypeKeyboardInputMode = "TISTypeKeyboardInputMode";

struct InputSource {
  std::string id;                            // kTISPropertyInputSourceID
  std::optional<std::string> bundleId;       // kTISPropertyBundleID
  std::optional<std::string> bundlePath;     // the bundle it was registered from
  std::optional<bool> selectCapable;         // kTISPropertyInputSourceIsSelectCapable
  std::optional<bool> enabled;               // kTISPropertyInputSourceIsEnabled
  std::optional<bool> selected;              // kTISPropertyInputSourceIsSelected
  std::optional<std::string> type;           // kTISPropertyInputSourceType
  std::optional<std::string> localizedName;  // kTISPropertyLocalizedName
};

struct Filter {
  std::optional<std::string> id;
  std::optional<std::string> bundleId;
  std::optional<bool> selectCapable;
};

// TISCreateInputSourceList: the sources that match every set filter field, in registry order;
// only enabled ones unless includeAllInstalled. Nothing when the registry gives no list (an
// injected fault).
std::optional<std::vector<InputSource>> list(const Filter& filter, bool includeAllInstalled);

// paramErr for an id the registry does not hold (or an injected fault's status).
OSStatus enable(const std::string& id);
OSStatus disable(const std::string& id);
// Only an enabled, select-capable source can be selected (paramErr otherwise). Every call is
// recorded, whatever it answers.
OSStatus select(const std::string& id);
// TISRegisterInputSource of a bundle folder: its CFBundleIdentifier becomes the parent source;
// every key of ComponentInputModeDict/tsInputModeListKey becomes a select-capable input mode
// (without modes the parent itself is select-capable). New sources start disabled; sources
// registered before keep their enabled state. paramErr when the folder holds no bundle with an
// identifier.
OSStatus registerInputSource(const std::string& bundlePath);
// The same for a bundle whose Info.plist was read before (bundle::Bundle::withInfo): that is
// what is registered, the file is not read again.
OSStatus registerInputSource(const bundle::Bundle& bundle);

// TISCopyCurrentKeyboardInputSource: one immutable record, shared until the registry changes
// (asked ten times a second by the input method). Never null: the ABC layout when nothing else.
std::shared_ptr<const InputSource> currentKeyboardInputSource();

}  // namespace platform::input_sources
