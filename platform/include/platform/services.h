#pragma once
// Services: the Services menus that the system builds from the NSServices entries of the
// applications' Info.plists, an application's Services provider (NSApplication.servicesProvider),
// the refresh of the menus (NSUpdateDynamicServices), and performing a service as the system does
// when a user picks its menu item (NSPerformService).
//
// Simulated and kept in the state folder (area "services"), so every process and the stand-in
// (`platform-sim services ...`) agree: the menus' entries as last refreshed, how often they were
// refreshed, and the process that provides each bundle's services. The system reaches a running
// provider through a distributed notification that only that process takes, carrying a private
// pasteboard with what the user's selection offered; the provider's method runs on its main
// thread while its run loop runs, and the caller learns whether it took the call.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::services {

// NSPasteboardTypeString: plain text in UTF-8.
inline constexpr const char* NSPasteboardTypeString = "public.utf8-plain-text";

// The pasteboard the system hands a service: a private one holding the selection's data by type.
class Pasteboard {
 public:
  std::vector<std::string> types() const;
  std::optional<std::string> dataForType(const std::string& type) const;
  void setData(const std::string& type, std::string bytes);
  // stringForType: with the plain-text type: nothing when the pasteboard holds no plain text, or
  // bytes that are not UTF-8 (no string can be made of them).
  std::optional<std::string> string() const;
  void setString(std::string text) { setData(NSPasteboardTypeString, std::move(text)); }

 private:
  std::map<std::string, std::string> data_;
};

// One method of a provider, named by an entry's NSMessage ("qrCode" stands for
// qrCode:userData:error:). `error` is the out-parameter: what the method sets there is handed
// back to the caller.
using ServiceMethod =
    std::function<void(const Pasteboard& pasteboard, const std::string& userData, std::optional<std::string>& error)>;

// NSApplication.servicesProvider: the object whose methods the system calls for the services of
// this process's main bundle, given as its methods by message name. The process is recorded as
// that bundle's provider; an empty table withdraws it. Main thread only.
void setServicesProvider(std::map<std::string, ServiceMethod> methods);

// NSUpdateDynamicServices: the Services menus are built again, with the entries of this process's
// main bundle as its Info.plist declares them now. An entry needs a menu item title
// (NSMenuItem's "default") and an NSMessage; others are left out, as the system does.
void updateDynamicServices();

// ---- the system's side ----------------------------------------------------------------------

struct ServiceEntry {
  std::string title;    // NSMenuItem "default"
  std::string message;  // NSMessage
  std::vector<std::string> sendTypes;
  std::string userData;  // NSUserData; empty when none
  std::string bundlePath;
  std::string bundleIdentifier;  // empty when the bundle has none
};

// The entries the Services menus show, as last refreshed, in menu order.
std::vector<ServiceEntry> menuEntries();
// How many times an application asked for the menus to be refreshed.
int refreshCount();
// The running process that provides the services of the bundle at this path; nothing when none
// is registered or it has ended.
std::optional<pid_t> runningProvider(const std::string& bundlePath);

struct PerformResult {
  bool taken = false;                // the provider's method ran
  pid_t provider = 0;                // 0: no provider runs
  std::optional<std::string> error;  // what the method set as its error, or why nothing ran
};

// NSPerformService: the entry whose title (or, when no title matches, whose message) is
// `item`, performed with the pasteboard by its running provider. Waits for the method to return,
// at most `timeout` seconds, running the calling thread's loop meanwhile. The provider is not
// started when it does not run. std::invalid_argument when no entry matches.
PerformResult performService(const std::string& item, const Pasteboard& pasteboard, double timeout = 60);

}  // namespace platform::services
