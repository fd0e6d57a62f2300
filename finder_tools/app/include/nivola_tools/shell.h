#pragma once
// NivolaTools: the process entry with its process-wide values, the --status and --stdin modes,
// the resident application (URL, Services and snapshot-request intake) and execute().

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <platform/services.h>

#include "finder_tools/records.h"
#include "finder_tools/request_origin.h"
#include "finder_tools/tool_core.h"
#include "platform/code_signing.h"

namespace nivola_tools {

// The values the entry sets before any mode runs.
struct Globals {
  std::filesystem::path prefsURL;
  std::filesystem::path outer;  // the main bundle's folder, three components up
  std::optional<std::filesystem::path> outerExecutable;
  std::filesystem::path outerCodec;
  std::optional<std::string> codecNode;
  std::optional<std::string> codecScript;
};

// Reads the main bundle and the environment (NIVOLA_TOOLS_NODE, NIVOLA_TOOLS_CODEC).
Globals makeGlobals();

// An environment-given encoder path is used only when it is an absolute path to a regular file
// that neither group nor others may write (and, for the program, that may be executed).
bool acceptableCodecFile(const std::string& path, bool executable);

// One WebP encoding job through the desktop application's script (see the shell source).
finder_tools::ToolCore::WebpEncoder webpEncoder(std::string node, std::string script);

// The longest --stdin request read, in bytes.
inline constexpr std::size_t maxStdinRequestBytes = 131'072;
// How much of a longer request is read and dropped before the answer; input past it (one without
// end) is left unread.
inline constexpr std::size_t maxStdinDrainBytes = 16 << 20;

// The status report object as text.
std::string statusReport(const finder_tools::ToolCore& core);
// Runs one --stdin request read from `input` and returns the tool-result object as text.
std::string stdinRequest(finder_tools::ToolCore& core, int input);
// {"ok":false,"message":...}; text that is not UTF-8 is repaired, so this never throws.
std::string failureResult(std::string_view message);

// Runs one request and shows its outcome, then broadcasts the snapshot (never throws).
void execute(finder_tools::ToolCore& core, const finder_tools::FinderRequest& request, bool trustedFinder);

// Loads the preferences, builds the snapshot and broadcasts it.
void broadcastSnapshot(const finder_tools::ToolCore& core);

// A tool request URL's request, or nothing when any check fails.
std::optional<finder_tools::FinderRequest> requestFromURL(std::string_view url);

class Delegate {
 public:
  explicit Delegate(finder_tools::ToolCore& core) : core_(core) {}
  // Stops observing and providing what a normal start set up.
  ~Delegate();
  Delegate(const Delegate&) = delete;
  Delegate& operator=(const Delegate&) = delete;
  // Normal start: the Services provider with the menus refreshed, the snapshot-request observer
  // and one broadcast.
  void applicationDidFinishLaunching();
  // The URL intake, for the open-URL event that carried the URLs (its sender is checked).
  void openURLs(const std::vector<std::string>& urls,
                const std::optional<finder_tools::AppleEventDescriptor>& event = std::nullopt);
  void refreshMenuSnapshot();
  // The Services intake: the pasteboard's text for one of the text actions.
  void service(const platform::services::Pasteboard& pasteboard, const std::string& action);
  // The three Services methods (NSMessage translateBaidu, translateGoogle, qrCode). The user data
  // is not looked at and the error is never set.
  void translateBaidu(const platform::services::Pasteboard& pasteboard, const std::string& userData,
                      std::optional<std::string>& error);
  void translateGoogle(const platform::services::Pasteboard& pasteboard, const std::string& userData,
                       std::optional<std::string>& error);
  void qrCode(const platform::services::Pasteboard& pasteboard, const std::string& userData,
              std::optional<std::string>& error);
  bool busy() const { return busy_; }

 private:
  finder_tools::ToolCore& core_;
  bool busy_ = false;
  bool providing_ = false;
  std::optional<std::uint64_t> snapshotObserver_;
};

// The whole program: arguments (without argv[0]), standard input and output descriptors, and the
// audit token of the process that launched it, taken first thing at start-up (the sender of URLs
// given as arguments).
int run(const std::vector<std::string>& arguments, int input, int output,
        const std::optional<platform::code_signing::AuditToken>& launcher);

}  // namespace nivola_tools
