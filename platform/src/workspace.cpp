#include "platform/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "platform/appkit.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/state.h"

extern char** environ;

namespace platform::workspace {

struct RunningApplicationAccess {
  static std::optional<RunningApplication> make(const process::RunningApplication* app, pid_t pid) {
    auto handle = process::ProcessHandle::open(pid);
    if (!handle) return std::nullopt;
    RunningApplication result;
    result.pid_ = pid;
    const std::string exe = files::readLink("/proc/" + std::to_string(pid) + "/exe").value_or("");
    std::optional<std::string> name;
    if (app) {
      // The pid may have been reused between the /proc scan and the pidfd: the pidfd's process
      // must still run the executable that was found.
      if (exe != app->executablePath) return std::nullopt;
      result.bundleIdentifier_ = app->bundleIdentifier;
      result.bundlePath_ = app->bundlePath;
      result.executablePath_ = app->executablePath;
      name = app->bundleName;
    } else {
      result.executablePath_ = exe;
      if (auto found = process::runningApplication(pid)) {
        result.bundleIdentifier_ = found->bundleIdentifier;
        result.bundlePath_ = found->bundlePath;
        result.executablePath_ = found->executablePath;
        name = found->bundleName;
      }
    }
    result.localizedName_ = name && !name->empty() ? *name : files::lastPathComponent(result.executablePath_);
    result.handle_ = std::make_shared<const process::ProcessHandle>(std::move(*handle));
    return result;
  }
};

namespace {

constexpr const char* kArea = "workspace";
constexpr std::size_t kRecordCap = 200;

void addRecord(nivola::json::Value& area, nivola::json::Value entry) {
  nivola::json::Value& list = area["opened"];
  if (!list.is_array()) list = nivola::json::Value::array();
  list.push_back(std::move(entry));
  while (list.size() > kRecordCap) list.erase(list.begin());
}

void record(nivola::json::Value entry) {
  entry["time"] = clock::wallClockMillis();
  state::update(kArea, [&](nivola::json::Value& v) { addRecord(v, entry); });
}

// The next scripted answer, taken out of the list; {} (a real launch) when none is scripted.
nivola::json::Value takeAnswer() {
  nivola::json::Value answer = nivola::json::Value::object();
  try {
    state::update(kArea, [&](nivola::json::Value& v) {
      auto it = v.find("openAnswers");
      if (it == v.end() || !it->is_array() || it->empty()) return;
      if ((*it)[0].is_object()) answer = (*it)[0];
      it->erase(it->begin());
    });
  } catch (const std::exception&) {
    // An unusable state file scripts nothing.
  }
  return answer;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Whether the open file holds exactly `expected` (true when nothing is expected).
bool holdsExactly(int fd, const std::string* expected) {
  if (!expected) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) != expected->size()) return false;
  std::string chunk(1 << 16, '\0');
  std::size_t offset = 0;
  while (offset < expected->size()) {
    const ssize_t n =
        ::pread(fd, chunk.data(), std::min(chunk.size(), expected->size() - offset), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 ||
        expected->compare(offset, static_cast<std::size_t>(n), chunk.data(), static_cast<std::size_t>(n)) != 0)
      return false;
    offset += static_cast<std::size_t>(n);
  }
  char more = 0;
  return ::pread(fd, &more, 1, static_cast<off_t>(offset)) == 0;
}

}  // namespace

bool onThisMachine(pid_t pid) {
  files::BoundedReadOptions options;
  options.cap = 1 << 20;
  const auto read = files::readBounded("/proc/" + std::to_string(pid) + "/environ", options);
  if (!read) return false;
  std::string home, xdg;
  for (std::size_t start = 0; start < read.data.size();) {
    const std::size_t end = std::min(read.data.find('\0', start), read.data.size());
    const std::string_view entry(read.data.data() + start, end - start);
    if (entry.substr(0, 5) == "HOME=") home = entry.substr(5);
    if (entry.substr(0, 15) == "XDG_STATE_HOME=") xdg = entry.substr(15);
    start = end + 1;
  }
  const std::string base = !xdg.empty() && xdg[0] == '/' ? xdg : files::joinPath(home, ".local/state");
  return files::joinPath(base, "nivola-platform") == state::directory();
}

namespace {

// The launch itself: the answer the workspace gives for a real open.

// URLs opened with an application that already runs reach it as an open-URL event: a
// distributed notification that only the process named in it takes.
constexpr const char* kOpenURLsNotification = "NivolaPlatform.workspace.open-urls";

void launch(const std::string& bundlePath, const OpenConfiguration& configuration, const std::vector<std::string>& urls,
            const OpenCompletion& completion) {
  auto b = bundle::Bundle::atPath(bundlePath);
  if (!b || !b->identifier()) {
    completion(std::nullopt, Error{"NSOSStatusErrorDomain", kLSApplicationNotFoundErr});
    return;
  }
  auto executable = b->executablePath();
  if (!executable || files::itemType(*executable, true) != files::ItemType::regular) {
    completion(std::nullopt, Error{"NSOSStatusErrorDomain", kLSNoExecutableErr});
    return;
  }
  if (configuration.allowsRunningApplicationSubstitution && !configuration.createsNewApplicationInstance) {
    for (auto& app : runningApplications()) {
      if (app.bundlePath() && files::standardizePath(*app.bundlePath()) == b->path() && !app.isTerminated() &&
          onThisMachine(app.processIdentifier())) {
        if (!urls.empty()) {
          notifications::DistributedNotificationCenter::defaultCenter().post(
              kOpenURLsNotification, nivola::json::dumpCompact({{"pid", app.processIdentifier()}, {"urls", urls}}));
        }
        completion(std::move(app), std::nullopt);
        return;
      }
    }
  }
  process::SpawnOptions options;
  nivola::UniqueFd checked;
  if (configuration.executable) {
    // Opened without following a link and started through this descriptor: the file compared
    // is the file that runs.
    checked.reset(::open(executable->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!checked || ::fstat(checked.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        files::fileIdentity(checked.get()) != configuration.executable ||
        !holdsExactly(checked.get(), configuration.executableContent.get())) {
      completion(std::nullopt, Error{"NSOSStatusErrorDomain", kLSNoExecutableErr});
      return;
    }
    options.executableFd = checked.get();
  }
  options.arguments = configuration.arguments;
  // A fresh application finds the URLs it was opened with among its arguments.
  options.arguments.insert(options.arguments.end(), urls.begin(), urls.end());
  options.environment = environmentWith(configuration.environment);
  options.workingDirectory = "/";
  // Detached as the system's launcher leaves an application: nothing of the caller's terminal
  // or process group reaches it.
  options.newSession = true;
  options.input = options.output = options.error = process::Stdio::null;
  std::optional<process::Process> child;
  try {
    child.emplace(process::Process::spawn(*executable, options));
  } catch (const std::system_error& e) {
    completion(std::nullopt, Error{"NSPOSIXErrorDomain", e.code().value()});
    return;
  }
  // Written to between the check and the start: what started is not what was checked, and ends
  // before anything is answered for it.
  if (configuration.executable && (files::fileIdentity(checked.get()) != configuration.executable ||
                                   !holdsExactly(checked.get(), configuration.executableContent.get()))) {
    child->terminate(SIGKILL);
    child->wait();
    completion(std::nullopt, Error{"NSOSStatusErrorDomain", kLSNoExecutableErr});
    return;
  }
  // Our child until this process ends; the Process reaps it when it ends before that.
  auto app = RunningApplicationAccess::make(nullptr, child->pid());
  completion(std::move(app), std::nullopt);
}

void answer(const nivola::json::Value& script, const std::string& bundlePath, const OpenConfiguration& configuration,
            const std::vector<std::string>& urls, const OpenCompletion& completion) {
  auto delay = nivola::json::numberValue(script.value("delay", nivola::json::Value(0))).value_or(0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  const std::string kind = script.value("answer", std::string("launch"));
  if (kind == "never") return;
  if (kind == "error") {
    completion(std::nullopt,
               Error{script.value("domain", std::string()),
                     nivola::json::integerValue(script.value("code", nivola::json::Value(0))).value_or(0)});
  } else if (kind == "none") {
    completion(std::nullopt, std::nullopt);
  } else if (kind == "process") {
    auto pid = nivola::json::integerValue(script.value("pid", nivola::json::Value(0))).value_or(0);
    completion(RunningApplication::withProcessIdentifier(static_cast<pid_t>(pid)), std::nullopt);
  } else {
    launch(bundlePath, configuration, urls, completion);
  }
}

void submit(const std::string& bundlePath, const OpenConfiguration& configuration, const std::vector<std::string>& urls,
            OpenCompletion completion) {
  nivola::json::Value script = takeAnswer();
  std::string path = files::standardizePath(bundlePath);
  try {
    std::thread([script, path, configuration, urls, completion = std::move(completion)] {
      try {
        answer(script, path, configuration, urls, completion);
      } catch (const std::exception&) {
        completion(std::nullopt, Error{"NSPOSIXErrorDomain", EIO});
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to answer on: the answer is the failure, given here.
    completion(std::nullopt, Error{"NSPOSIXErrorDomain", e.code().value()});
  }
}

}  // namespace

std::optional<RunningApplication> RunningApplication::withProcessIdentifier(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return RunningApplicationAccess::make(nullptr, pid);
}

bool RunningApplication::isTerminated() const { return !handle_ || handle_->exited(); }

bool RunningApplication::terminate() const { return handle_ && !handle_->exited() && handle_->signal(SIGTERM); }

bool RunningApplication::forceTerminate() const { return handle_ && !handle_->exited() && handle_->signal(SIGKILL); }

bool RunningApplication::activate() const {
  if (isTerminated()) return false;
  try {
    state::setValue(kArea, "frontmost", static_cast<int>(pid_));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

namespace {

// The workspace shows the applications of the caller's own user, as a login session does; that
// and the bundle are checked before any Info.plist is read.
std::vector<RunningApplication> ownApplications(const std::optional<std::string>& identifier,
                                                const std::optional<std::string>& bundlePath) {
  std::vector<RunningApplication> apps;
  for (const auto& app : process::runningApplications({.realUser = ::getuid(), .bundlePath = bundlePath})) {
    if (identifier && app.bundleIdentifier != identifier) continue;
    if (auto found = RunningApplicationAccess::make(&app, app.pid)) apps.push_back(std::move(*found));
  }
  return apps;
}

}  // namespace

std::vector<RunningApplication> runningApplications() { return ownApplications(std::nullopt, std::nullopt); }

std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& identifier) {
  return ownApplications(identifier, std::nullopt);
}

std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& identifier,
                                                                        const std::string& bundlePath) {
  return ownApplications(identifier, bundlePath);
}

std::optional<RunningApplication> frontmostApplication() {
  auto pid = nivola::json::integerValue(state::value(kArea, "frontmost")).value_or(0);
  if (pid <= 0) return std::nullopt;
  auto app = RunningApplication::withProcessIdentifier(static_cast<pid_t>(pid));
  if (!app || app->isTerminated()) return std::nullopt;
  return app;
}

void openApplication(const std::string& bundlePath, const OpenConfiguration& configuration, OpenCompletion completion) {
  try {
    record({{"kind", "application"}, {"application", bundlePath}, {"arguments", configuration.arguments}});
  } catch (const std::exception&) {
  }
  submit(bundlePath, configuration, {}, std::move(completion));
}

void openURLs(const std::vector<std::string>& urls, const std::string& applicationPath,
              const OpenConfiguration& configuration, OpenCompletion completion) {
  try {
    record({{"kind", "urls"}, {"application", applicationPath}, {"urls", urls}});
  } catch (const std::exception&) {
  }
  submit(applicationPath, configuration, urls, std::move(completion));
}

notifications::ObserverId addOpenURLsHandler(
    std::function<void(const std::vector<std::string>&, const std::optional<code_signing::AuditToken>&)> handler) {
  return notifications::DistributedNotificationCenter::defaultCenter().addObserver(
      kOpenURLsNotification, [handler = std::move(handler)](const notifications::Notification& note) {
        if (!note.object.is_string()) return;
        const auto event = nivola::json::parseObject(note.object.get<std::string>());
        if (!event || nivola::json::integerValue(event->value("pid", nivola::json::Value())) != ::getpid()) return;
        std::vector<std::string> urls;
        for (const auto& url : event->value("urls", nivola::json::Value::array()))
          if (url.is_string()) urls.push_back(url.get<std::string>());
        if (!urls.empty()) handler(urls, note.senderAuditToken);
      });
}

bool openURL(const std::string& url) {
  const nivola::json::Value entry = {
      {"kind", "url"}, {"urls", nivola::json::Value::array({url})}, {"time", clock::wallClockMillis()}};
  bool opened = false;
  try {
    state::update(kArea, [&](nivola::json::Value& v) {
      // A scripted refusal is used up; the URL is not opened.
      const auto failures = nivola::json::integerValue(v.value("urlFailures", nivola::json::Value(0))).value_or(0);
      opened = failures <= 0;
      if (opened)
        addRecord(v, entry);
      else
        v["urlFailures"] = failures - 1;
    });
  } catch (const std::exception&) {
    return false;
  }
  return opened;
}

std::optional<Error> setDesktopImageURL(const std::string& url, std::size_t screen) {
  if (screen >= appkit::screenList()->size()) return Error{"NSCocoaErrorDomain", 4};
  try {
    record({{"kind", "desktopImage"}, {"urls", nivola::json::Value::array({url})}, {"screen", screen}});
  } catch (const std::exception&) {
    return Error{"NSCocoaErrorDomain", 512};
  }
  return std::nullopt;
}

int registerURL(const std::string& path, bool update) {
  auto b = bundle::Bundle::atPath(path);
  if (!b) return static_cast<int>(kLSNotAnApplicationErr);
  return registerURL(*b, update);
}

int registerURL(const bundle::Bundle& bundle, bool update) {
  const bundle::Bundle* b = &bundle;
  auto identifier = b->identifier();
  if (!identifier || b->contentsPath() == b->path()) return static_cast<int>(kLSNotAnApplicationErr);
  try {
    state::update(kArea, [&](nivola::json::Value& v) {
      nivola::json::Value& list = v["registered"];
      if (!list.is_array()) list = nivola::json::Value::array();
      for (auto& entry : list) {
        if (entry.is_object() && entry.value("path", std::string()) == b->path()) {
          if (update) entry["identifier"] = *identifier;
          return;
        }
      }
      list.push_back({{"path", b->path()}, {"identifier", *identifier}});
    });
  } catch (const std::exception&) {
    return static_cast<int>(kLSNotAnApplicationErr);
  }
  return 0;
}

notifications::ObserverId addWorkspaceObserver(const std::string& name, notifications::NotificationHandler handler) {
  static const char* const kNames[] = {NSWorkspaceWillSleepNotification,
                                       NSWorkspaceDidWakeNotification,
                                       NSWorkspaceScreensDidSleepNotification,
                                       NSWorkspaceScreensDidWakeNotification,
                                       NSWorkspaceSessionDidResignActiveNotification,
                                       NSWorkspaceSessionDidBecomeActiveNotification,
                                       NSWorkspaceDidHideApplicationNotification};
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames))
    throw std::invalid_argument("not a workspace notification: " + name);
  return notifications::DistributedNotificationCenter::defaultCenter().addObserver(name, std::move(handler));
}

void removeWorkspaceObserver(notifications::ObserverId id) {
  notifications::DistributedNotificationCenter::defaultCenter().removeObserver(id);
}

std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) {
  for (const auto& entry : registrations()) {
    if (!entry.is_object()) continue;
    const auto path = nivola::json::stringValue(entry.value("path", nivola::json::Value()));
    const auto identifier = nivola::json::stringValue(entry.value("identifier", nivola::json::Value()));
    if (path && identifier && *identifier == bundleIdentifier &&
        files::itemType(*path, true) == files::ItemType::directory) {
      return path;
    }
  }
  return std::nullopt;
}

nivola::json::Value registrations() {
  nivola::json::Value list = state::value(kArea, "registered");
  return list.is_array() ? list : nivola::json::Value::array();
}

}  // namespace platform::workspace
