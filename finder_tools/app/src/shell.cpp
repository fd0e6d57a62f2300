// The NivolaTools process: entry, --status, --stdin, the resident application and execute().
#include "nivola_tools/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <base/json.h>
#include <platform/bundle.h>
#include <platform/code_signing.h>
#include <platform/files.h>
#include <platform/notifications.h>
#include <platform/process.h>
#include <platform/runloop.h>
#include <platform/services.h>
#include <platform/ui.h>
#include <platform/workspace.h>

#include "base/codec.h"
#include "base/io.h"
#include "base/url.h"
#include "base/utf8.h"
#include "finder_tools/menu_snapshot.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "nivola_tools/names.h"
#include "system_facts.h"

extern char** environ;

namespace nivola_tools {

namespace {

namespace files = platform::files;
using finder_tools::FinderMenuSnapshot;
using finder_tools::FinderRequest;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;
using nlohmann::json;

constexpr std::size_t kMaxURLValueCharacters = 120'000;
constexpr std::size_t kMaxServiceBytes = 16'000;
constexpr std::size_t kWebpErrorBytes = 2000;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Process-wide values.

bool acceptableCodecFile(const std::string& path, bool executable) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return !executable || ::access(path.c_str(), X_OK) == 0;
}

Globals makeGlobals() {
  Globals globals;
  globals.prefsURL = finder_tools::toolPreferencesURL();
  const auto bundle = platform::bundle::Bundle::main();
  const std::filesystem::path bundlePath = bundle ? bundle->path() : files::absolutePath(".");
  globals.outer = bundlePath.parent_path().parent_path().parent_path();
  if (globals.outer.filename() == "Nivola.app") globals.outerExecutable = globals.outer / "Contents/MacOS/Nivola";
  globals.outerCodec = globals.outer / "Contents/Resources/app.asar/dist-electron/finder-webp.cjs";
  if (globals.outerExecutable) {
    globals.codecNode = globals.outerExecutable->string();
    globals.codecScript = globals.outerCodec.string();
  } else {
    // Only files nobody else could have swapped: the paths come from the environment.
    globals.codecNode = environment("NIVOLA_TOOLS_NODE");
    globals.codecScript = environment("NIVOLA_TOOLS_CODEC");
    if (globals.codecNode && !acceptableCodecFile(*globals.codecNode, true)) globals.codecNode.reset();
    if (globals.codecScript && !acceptableCodecFile(*globals.codecScript, false)) globals.codecScript.reset();
  }
  return globals;
}

ToolCore::WebpEncoder webpEncoder(std::string node, std::string script) {
  return [node = std::move(node), script = std::move(script)](const std::filesystem::path& source,
                                                              const std::filesystem::path& destination) {
    namespace process = platform::process;
    process::SpawnOptions options;
    options.arguments = {script};
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      if (std::string_view(*entry).rfind("ELECTRON_RUN_AS_NODE=", 0) != 0) env.emplace_back(*entry);
    }
    env.emplace_back("ELECTRON_RUN_AS_NODE=1");
    options.environment = std::move(env);
    options.input = process::Stdio::pipe;
    options.output = process::Stdio::null;
    options.error = process::Stdio::pipe;
    // The encoder ends with this process: a killed tools process leaves no job writing on. A group
    // of its own, so that a quit ends what it started too.
    options.endsWithCaller = true;
    options.newSession = true;
    std::optional<process::Process> started;
    try {
      started.emplace(process::Process::spawn(node, options));
    } catch (const std::system_error&) {
      throw ToolFailure("无法启动 WebP 编码器");
    }
    process::Process& child = *started;

    const std::string job =
        nivola::json::dumpCompact(json{{"source", source.string()}, {"destination", destination.string()}});
    // A script that exits without reading leaves a closed pipe: the write fails with EPIPE
    // (SIGPIPE is ignored) and the exit status decides.
    if (!nivola::io::writeAll(child.inputFd(), job) && errno != EPIPE) {
      throw std::system_error(errno, std::generic_category(), "write to WebP encoder");
    }
    child.closeInput();
    std::string error;
    if (process::waitReading(child, std::numeric_limits<double>::infinity(), error, kWebpErrorBytes) !=
        platform::runloop::RunLoop::Waited::done) {
      child.endGroup();
      throw finder_tools::ToolCancelled();
    }
    const process::ExitStatus status = child.wait();
    if (status.success()) return;
    const bool silent = error.find_first_not_of(" \t\r\n") == std::string::npos;
    if (silent || !nivola::utf8::isValid(error)) throw ToolFailure("WebP 转换失败");
    throw ToolFailure(error);
  };
}

// Snapshot and results.

void broadcastSnapshot(const ToolCore& core) { FinderMenuSnapshot::from(core.load()).broadcast(); }

std::string failureResult(std::string_view message) {
  return nivola::json::dumpCompact(json{{"ok", false}, {"message", repairedUTF8(message)}});
}

std::string statusReport(const ToolCore& core) {
  const bool webp = static_cast<bool>(core.webpEncoder) || detail::systemWebpEncoder();
  const FinderMenuSnapshot snapshot = FinderMenuSnapshot::from(core.load());
  snapshot.broadcast();
  json preferences = json::object();
  try {
    preferences = finder_tools::parseJSON(snapshot.preferences.encode());
  } catch (const std::exception&) {
    preferences = json::object();
  }
  const auto bundle = platform::bundle::Bundle::main();
  const json report = {
      {"menuPreferences", preferences},
      {"extensionEnabled", detail::finderExtensionEnabled()},
      {"webpEncoding", webp},
      {"hostBundleId", repairedUTF8(bundle ? bundle->identifier().value_or("") : "")},
      {"templateCount", core.load().templates.size()},
      {"favoriteCount", core.load().favorites.size()},
  };
  return nivola::json::dumpCompact(report);
}

std::string stdinRequest(ToolCore& core, int input) {
  // Read one byte past the limit to tell an over-long request, then drain the rest unkept so the
  // writer is never left blocked on a full pipe, up to a bound: an input without end still gets
  // its answer.
  nivola::io::ReadAllResult read = nivola::io::readAll(input, maxStdinRequestBytes);
  if (read.tooLarge) {
    char sink[1 << 16];
    for (std::size_t drained = read.data.size(); drained < maxStdinDrainBytes;) {
      const ssize_t n = nivola::io::readSome(input, sink, std::min(sizeof sink, maxStdinDrainBytes - drained));
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    return failureResult("请求过长");
  }
  std::string action;
  try {
    if (read.error != 0) throw std::system_error(read.error, std::generic_category(), "read request");
    const FinderRequest request = FinderRequest::decode(read.data);
    action = request.action;
    const std::string message = run(core, request, false);
    const std::string result = nivola::json::dumpCompact(json{{"ok", true}, {"message", message}});
    broadcastSnapshot(core);
    return result;
  } catch (const std::exception& error) {
    return failureResult(failureMessage(error, action));
  }
}

void execute(ToolCore& core, const FinderRequest& request, bool trustedFinder) {
  try {
    const std::string message = run(core, request, trustedFinder);
    const bool quiet = request.external.value_or(false) || request.action == "extension-settings" ||
                       request.action == "settings" || message == cancelled;
    if (!quiet) alert("Nivola 右键工具", message, {"好"});
  } catch (const std::exception& error) {
    alert("操作未完成", failureMessage(error, request.action), {"好"});
  }
  broadcastSnapshot(core);
  if (request.external.value_or(false)) platform::ui::hideApplication();
}

// URL intake.

std::optional<FinderRequest> requestFromURL(std::string_view url) {
  constexpr std::string_view kPrefix = "nivola-finder://";
  if (url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view rest = url.substr(kPrefix.size());
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const std::size_t queryStart = rest.find('?');
  const std::string_view authorityAndPath = rest.substr(0, queryStart);
  const std::string_view host = authorityAndPath.substr(0, authorityAndPath.find('/'));
  if (host != "action" || queryStart == std::string_view::npos) return std::nullopt;

  std::string_view query = rest.substr(queryStart + 1);
  std::optional<std::string> value;
  while (!query.empty() || !value) {
    const std::size_t end = query.find('&');
    const std::string_view item = query.substr(0, end);
    const std::size_t equals = item.find('=');
    const std::optional<std::string> name = nivola::url::percentDecode(item.substr(0, equals));
    if (!name) return std::nullopt;
    if (*name == "request") {
      if (equals == std::string_view::npos) return std::nullopt;
      value = nivola::url::percentDecode(item.substr(equals + 1));
      if (!value) return std::nullopt;
      break;
    }
    if (end == std::string_view::npos) break;
    query = query.substr(end + 1);
  }
  if (!value) return std::nullopt;
  const std::optional<std::size_t> characters = nivola::utf8::utf16Length(*value);
  if (!characters || value->size() > kMaxURLValueCharacters * 4 || *characters > kMaxURLValueCharacters) {
    return std::nullopt;
  }
  const auto bytes = nivola::codec::fromBase64(*value);
  if (!bytes) return std::nullopt;
  try {
    FinderRequest request =
        FinderRequest::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    request.external = true;
    return request;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Delegate::applicationDidFinishLaunching() {
  namespace services = platform::services;
  services::setServicesProvider({
      {"translateBaidu", [this](const auto& pasteboard, const auto& userData,
                                auto& error) { translateBaidu(pasteboard, userData, error); }},
      {"translateGoogle", [this](const auto& pasteboard, const auto& userData,
                                 auto& error) { translateGoogle(pasteboard, userData, error); }},
      {"qrCode",
       [this](const auto& pasteboard, const auto& userData, auto& error) { qrCode(pasteboard, userData, error); }},
  });
  providing_ = true;
  services::updateDynamicServices();
  snapshotObserver_ = platform::notifications::DistributedNotificationCenter::defaultCenter().addObserver(
      FinderMenuSnapshot::requested(), [this](const platform::notifications::Notification&) { refreshMenuSnapshot(); });
  broadcastSnapshot(core_);
}

Delegate::~Delegate() {
  if (snapshotObserver_)
    platform::notifications::DistributedNotificationCenter::defaultCenter().removeObserver(*snapshotObserver_);
  if (providing_) platform::services::setServicesProvider({});
}

void Delegate::openURLs(const std::vector<std::string>& urls,
                        const std::optional<finder_tools::AppleEventDescriptor>& event) {
  if (busy_) return;
  finder_tools::HandlingAppleEvent handling(event);
  for (const std::string& url : urls) {
    std::optional<FinderRequest> request = requestFromURL(url);
    if (!request) continue;
    busy_ = true;
    const bool trusted = detail::senderIsSignedFinderExtension();
    execute(core_, *request, trusted);
    busy_ = false;
  }
}

void Delegate::refreshMenuSnapshot() { broadcastSnapshot(core_); }

void Delegate::service(const platform::services::Pasteboard& pasteboard, const std::string& action) {
  if (busy_) return;
  std::optional<std::string> text = pasteboard.string();
  if (!text || text->size() > kMaxServiceBytes) return;
  busy_ = true;
  FinderRequest request{action, {}, std::nullopt, std::move(*text), std::nullopt};
  execute(core_, request, false);
  busy_ = false;
}

void Delegate::translateBaidu(const platform::services::Pasteboard& pasteboard, const std::string&,
                              std::optional<std::string>&) {
  service(pasteboard, "translate-baidu");
}

void Delegate::translateGoogle(const platform::services::Pasteboard& pasteboard, const std::string&,
                               std::optional<std::string>&) {
  service(pasteboard, "translate-google");
}

void Delegate::qrCode(const platform::services::Pasteboard& pasteboard, const std::string&,
                      std::optional<std::string>&) {
  service(pasteboard, "qrcode");
}

// Entry.

int run(const std::vector<std::string>& arguments, int input, int output,
        const std::optional<platform::code_signing::AuditToken>& launcher) {
  const Globals globals = makeGlobals();
  ToolCore core(globals.prefsURL);
  if (globals.codecNode && globals.codecScript)
    core.webpEncoder = webpEncoder(*globals.codecNode, *globals.codecScript);

  const auto has = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  if (has("--status")) {
    nivola::io::writeAll(output, statusReport(core));
    return 0;
  }
  if (has("--stdin")) {
    nivola::io::writeAll(output, stdinRequest(core, input));
    return 0;
  }

  // Resident: URLs given on the command line arrive after launch, as the system's open-URL
  // events do. Their sender is the process that launched this one, identified by the kernel
  // (never by anything in the URLs or the arguments) as it was at start-up.
  std::optional<finder_tools::AppleEventDescriptor> event;
  if (launcher) event = finder_tools::AppleEventDescriptor{std::string(launcher->begin(), launcher->end())};
  Delegate delegate(core);
  auto& loop = platform::runloop::RunLoop::main();
  platform::runloop::setTerminateHandler([&loop] { loop.stop(); });
  try {
    delegate.applicationDidFinishLaunching();
    // URLs opened with the application while it runs come as open-URL events from their sender.
    platform::workspace::addOpenURLsHandler(
        [&delegate](const std::vector<std::string>& opened,
                    const std::optional<platform::code_signing::AuditToken>& sender) {
          std::optional<finder_tools::AppleEventDescriptor> from;
          if (sender) from = finder_tools::AppleEventDescriptor{std::string(sender->begin(), sender->end())};
          delegate.openURLs(opened, from);
        });
  } catch (const std::exception& error) {
    // Without the system's notifications nothing could reach the application: it does not start.
    const std::string line = "NivolaTools: cannot start: " + std::string(error.what()) + "\n";
    nivola::io::writeAll(STDERR_FILENO, line);
    return 1;
  }
  std::vector<std::string> urls;
  for (const std::string& argument : arguments) {
    if (argument.rfind("nivola-finder:", 0) == 0) urls.push_back(argument);
  }
  if (!urls.empty()) loop.post([&delegate, urls, event] { delegate.openURLs(urls, event); });
  loop.run();
  return 0;
}

}  // namespace nivola_tools
