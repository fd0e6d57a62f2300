// The built Orvane.InputControl, run as an unprivileged user (setpriv) with its own HOME, state
// folder and system root, against fixture bundles holding the stand-in input method.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/json.h"
#include "platform/bundle.h"
#include "platform/process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nivola::json::Value;
using nivola::testing::ProgramResult;

namespace {

constexpr uid_t kUser = 65534;
constexpr const char* kBundleId = "com.orvane.nivola.inputmethod.Orvane";
constexpr const char* kModeId = "com.orvane.nivola.inputmethod.Orvane.Hans";
constexpr const char* kLegacyId = "com.orvane.nivola.inputmethod";
constexpr const char* kTeam = "NIVOLATEST";
constexpr const char* kToolId = "com.orvane.nivola.inputcontrol";

void chownTree(const fs::path& root, uid_t uid) {
  ::lchown(root.c_str(), uid, uid);
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    ::lchown(it->path().c_str(), uid, uid);
}

Value parsedLine(const ProgramResult& r) {
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n') << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  auto v = nivola::json::parse(r.out);
  EXPECT_TRUE(v && v->is_object()) << r.out;
  return v.value_or(Value());
}

struct BundleOptions {
  std::string identifier = kBundleId;
  Value executable = "OrvaneInput";
  std::optional<std::string> version = std::string("128");
  Value behaviour = Value::object();
};

// The lock that keeps these tests one at a time. It lies in the shared /tmp and the tests run as
// root: a link put in its place is never followed, and a file of another user (who could hold
// the lock for ever) is refused.
nivola::UniqueFd openRunLock(const std::string& path) {
  nivola::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return fd;
}

class InputControl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    // One at a time: every run sees every running copy of the input method.
    lock_ = openRunLock("/tmp/orvane-input-control-e2e.lock");
    ASSERT_TRUE(lock_.valid()) << "the run lock is missing, a link or another user's file";
    ASSERT_EQ(::flock(lock_.get(), LOCK_EX), 0);
    char templ[] = "/tmp/orvane-control-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    work_ = templ;
    ::chmod(work_.c_str(), 0755);
    fs::create_directories(home() / "tmp");
    fs::create_directories(root() / "Library/Input Methods");
    fs::create_directories(work_ / "bin");
    fs::copy_file(INPUT_CONTROL_PATH, tool());
    handOver();
    ASSERT_EQ(sim({"set", "system", "root", root().string()}).exitStatus, 0);
  }

  void TearDown() override {
    if (work_.empty()) return;
    // Every copy of the stand-in started from this test's folders ends with it.
    for (const auto& app : platform::process::runningApplications()) {
      if (app.bundlePath.rfind(work_.string() + "/", 0) == 0) {
        if (auto h = platform::process::ProcessHandle::open(app.pid)) {
          h->signal(SIGKILL);
          h->waitForExit(2);
        }
      }
    }
    // Removed as the user first: a link that user swaps in meanwhile then leads only to what the
    // user could remove anyway. Root removes what is left (its own files), the folder given back
    // to root first so that the user can no longer rename anything in it.
    asUser({"/bin/rm", "-rf", "--one-file-system", "--", work_.string()});
    std::error_code ec;
    if (fs::exists(fs::symlink_status(work_, ec))) {
      ::lchown(work_.c_str(), 0, 0);
      fs::remove_all(work_, ec);
    }
  }

  fs::path home() const { return work_ / "home"; }
  fs::path root() const { return work_ / "root"; }
  fs::path tool() const { return work_ / "bin/Orvane.InputControl"; }
  fs::path userLocation() const { return home() / "Library/Input Methods/OrvaneInput.app"; }
  fs::path systemLocation() const { return root() / "Library/Input Methods/OrvaneInput.app"; }

  std::vector<std::string> environment() const {
    return {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "TMPDIR=" + (home() / "tmp").string()};
  }

  // Everything made as root so far becomes the user's.
  void handOver() { chownTree(work_, kUser); }

  ProgramResult asUser(std::vector<std::string> argv, double timeout = 60) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    nivola::testing::RunOptions options;
    options.environment = environment();
    options.timeout = timeout;
    return nivola::testing::runProgram(full, options);
  }
  ProgramResult sim(std::vector<std::string> args) {
    args.insert(args.begin(), nivola::testing::platformSimPath());
    return asUser(args);
  }
  ProgramResult control(const std::string& option) { return asUser({tool().string(), option}); }

  void sign(const fs::path& path, const std::string& identifier, std::vector<std::string> options) {
    std::vector<std::string> argv = {(nivola::testing::sourceDirectory() / "scripts/sign-for-tests").string(), "--sim",
                                     nivola::testing::platformSimPath(), "--keys", (work_ / "keys").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path.string());
    argv.push_back(identifier);
    auto r = asUser(argv);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  void signTool(const std::string& team = kTeam) { sign(tool(), kToolId, {"--team", team}); }
  void signBundle(const fs::path& bundle, const std::string& team = kTeam) {
    sign(bundle, kBundleId, {"--team", team});
  }

  void makeBundle(const fs::path& bundle, const BundleOptions& o = {}) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    fs::copy_file(FAKE_INPUT_METHOD_PATH, bundle / "Contents/MacOS/OrvaneInput", fs::copy_options::overwrite_existing);
    Value info = {{"CFBundleIdentifier", o.identifier},
                  {"CFBundleName", "OrvaneInput"},
                  {"ComponentInputModeDict",
                   {{"tsInputModeListKey", {{kModeId, {{"tsInputModeIsVisibleKey", true}}}}},
                    {"tsVisibleInputModeOrderedArrayKey", Value::array({kModeId})}}}};
    if (!o.executable.is_null()) info["CFBundleExecutable"] = o.executable;
    if (o.version) info["CFBundleVersion"] = *o.version;
    platform::bundle::writePropertyList((bundle / "Contents/Info.plist").string(), info,
                                        platform::bundle::PlistFormat::xml, {.mode = 0644});
    nivola::testing::writeFile(bundle / "Contents/Resources/fake.json", o.behaviour.dump());
    handOver();
  }

  void registerAndEnable(const fs::path& bundle) {
    ASSERT_EQ(sim({"input-sources", "register", bundle.string()}).exitStatus, 0);
    ASSERT_EQ(sim({"input-sources", "enable", kBundleId}).exitStatus, 0);
    ASSERT_EQ(sim({"input-sources", "enable", kModeId}).exitStatus, 0);
  }

  // A signed tool, a signed bundle at the per-user location, registered and enabled.
  void healthyInstall(const BundleOptions& o = {}) {
    makeBundle(userLocation(), o);
    signTool();
    signBundle(userLocation());
    registerAndEnable(userLocation());
  }

  std::size_t openCount() {
    auto r = sim({"workspace", "opened"});
    return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  }

  bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && fs::exists("/proc/" + std::to_string(pid) + "/exe"); }

  // Starts the stand-in of a bundle as the user, outside the workspace, and waits until it is
  // listed among the running applications.
  std::unique_ptr<platform::process::Process> startCopy(const fs::path& bundle,
                                                        const std::string& executable = "OrvaneInput") {
    platform::process::SpawnOptions options;
    options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                         (bundle / "Contents/MacOS" / executable).string()};
    options.environment = environment();
    options.input = options.output = options.error = platform::process::Stdio::null;
    auto p =
        std::make_unique<platform::process::Process>(platform::process::Process::spawn("/usr/bin/setpriv", options));
    for (int i = 0; i < 200; ++i) {
      auto app = platform::process::runningApplication(p->pid());
      if (app && app->bundlePath == bundle.string()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }

  fs::path work_;
  nivola::UniqueFd lock_;
};

}  // namespace

TEST_F(InputControl, UsageErrorsPrintNothingAndExitTwo) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {tool().string()},
           {tool().string(), "--status", "--status"},
           {tool().string(), "--launch", "x"},
           {tool().string(), "--bogus"},
           {tool().string(), "--STATUS"},
           {tool().string(), "--status="},
           {tool().string(), "-status"},
           {tool().string(), "status"},
           {tool().string(), ""},
           {tool().string(), "--register-system"},
           // Nothing installed: these need an own bundle.
           {tool().string(), "--register"},
           {tool().string(), "--prepare-update"},
           {tool().string(), "--prepare-uninstall"},
       }) {
    auto r = asUser(argv);
    std::string shown = argv.size() > 1 ? argv[1] : "(none)";
    EXPECT_EQ(r.exitStatus, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, "") << shown;
  }
  // A plain file where the bundle should be is no own bundle either.
  nivola::testing::writeFile(userLocation(), "x");
  handOver();
  auto r = control("--register");
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
}

TEST_F(InputControl, StatusWithNothingInstalledHasExactlyTheFourteenKeys) {
  auto r = control("--status");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(parsedLine(r), Value::parse(R"({"registered":false,"registeredSourceCount":0,"parentEnabled":false,
      "modeEnabled":false,"enabled":false,"selected":false,"protocol":2,"installed":false,"legacyIdentity":false,
      "scope":"user","duplicateInstall":false,"running":false,"engineReady":false,"updateAvailable":false})"));
}

TEST_F(InputControl, StatusReportsScopeLegacyDuplicatesAndVersions) {
  struct Case {
    const char* what;
    bool user;
    bool system;
    BundleOptions options;
    const char* expected;  // the keys checked
  } cases[] = {
      {"system build 128",
       false,
       true,
       {},
       R"({"installed":true,"scope":"system","legacyIdentity":false,"updateAvailable":false,"duplicateInstall":false})"},
      {"user legacy",
       true,
       false,
       {.identifier = kLegacyId},
       R"({"installed":true,"scope":"user","legacyIdentity":true,"updateAvailable":true,"duplicateInstall":false})"},
      {"user build 127",
       true,
       false,
       {.version = std::string("127")},
       R"({"installed":true,"scope":"user","legacyIdentity":false,"updateAvailable":true})"},
      {"no version",
       true,
       false,
       {.version = std::nullopt},
       R"({"installed":true,"scope":"user","legacyIdentity":false,"updateAvailable":true})"},
      {"both", true, true, {}, R"({"installed":true,"scope":"user","duplicateInstall":true})"},
      {"foreign identifier",
       true,
       false,
       {.identifier = "org.example.other"},
       R"({"installed":false,"scope":"user","legacyIdentity":false,"updateAvailable":false})"},
  };
  for (const auto& c : cases) {
    fs::remove_all(userLocation());
    fs::remove_all(systemLocation());
    if (c.user) makeBundle(userLocation(), c.options);
    if (c.system) makeBundle(systemLocation(), c.options);
    auto r = control("--status");
    EXPECT_EQ(r.exitStatus, 0) << c.what;
    Value report = parsedLine(r);
    EXPECT_EQ(report.size(), 14u) << c.what;
    const Value expected = Value::parse(c.expected);
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(report[key], value) << c.what << ": " << key;
  }
}

TEST_F(InputControl, LaunchAsRootIsAnUnsafeContext) {
  healthyInstall();
  nivola::testing::RunOptions options;
  options.environment = environment();
  auto r = nivola::testing::runProgram({tool().string(), "--launch"}, options);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(parsedLine(r), Value::parse(R"({"ok":false,"reason":"UNSAFE_USER_CONTEXT","engineReady":false})"));
  EXPECT_EQ(openCount(), 0u);
}

TEST_F(InputControl, SignatureChecksFailClosed) {
  makeBundle(userLocation());
  registerAndEnable(userLocation());
  auto signBoth = [&](const std::string& team) {
    signTool(team);
    signBundle(userLocation(), team);
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* reason;
    int status;
  } cases[] = {
      {"unsigned tool", [] {}, "HELPER_SIGNATURE_INVALID", -67062},
      {"tool signed without a team", [&] { sign(tool(), kToolId, {"--no-team"}); }, "HELPER_SIGNATURE_INVALID", -67062},
      {"tool signed by an untrusted root",
       [&] {
         ASSERT_EQ(sim({"unset", "code-signing", "anchors"}).exitStatus, 0);
         sign(tool(), kToolId, {"--team", kTeam, "--no-trust"});
       },
       "HELPER_SIGNATURE_INVALID", -67050},
      {"unsigned bundle", [&] { signTool(); }, "COMPONENT_SIGNATURE_INVALID", -67062},
      {"bundle of another team",
       [&] {
         signTool();
         signBundle(userLocation(), "OTHERTEAM9");
       },
       "COMPONENT_SIGNATURE_INVALID", -67050},
      {"one byte of the bundle changed after signing",
       [&] {
         signTool();
         signBundle(userLocation());
         const fs::path executable = userLocation() / "Contents/MacOS/OrvaneInput";
         std::string bytes = nivola::testing::readFile(executable);
         bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x01);
         nivola::testing::writeFile(executable, bytes, 0755);
         handOver();
       },
       "COMPONENT_SIGNATURE_INVALID", -67054},
      {"tool changed after signing",
       [&] {
         signTool();
         signBundle(userLocation());
         std::string text = nivola::testing::readFile(tool());
         text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 1);
         nivola::testing::writeFile(tool(), text, 0755);
         handOver();
       },
       "HELPER_SIGNATURE_INVALID", -67054},
      // A team identifier is ten capitals or digits; any other one is no team, even when the
      // bundle is signed by the very same one.
      {"lower-case team", [&] { signBoth("nivolatest"); }, "HELPER_SIGNATURE_INVALID", -67062},
      {"team of nine", [&] { signBoth("NIVOLATES"); }, "HELPER_SIGNATURE_INVALID", -67062},
      {"team of eleven", [&] { signBoth("NIVOLATEST1"); }, "HELPER_SIGNATURE_INVALID", -67062},
      {"team with an underscore", [&] { signBoth("NIVOLA_TST"); }, "HELPER_SIGNATURE_INVALID", -67062},
      // Last: it leaves the bundle's resources linked.
      {"resources linked out of the bundle, changed after signing",
       [&] {
         signTool();
         fs::rename(userLocation() / "Contents/Resources", work_ / "outside");
         fs::create_symlink(work_ / "outside", userLocation() / "Contents/Resources");
         handOver();
         signBundle(userLocation());
         nivola::testing::writeFile(work_ / "outside/fake.json", R"({"onTerm":"ignore"})");
         handOver();
       },
       "COMPONENT_SIGNATURE_INVALID", -67003},
  };
  for (const auto& c : cases) {
    fs::copy_file(INPUT_CONTROL_PATH, tool(), fs::copy_options::overwrite_existing);
    fs::remove(tool().string() + ".codesignature");
    fs::remove_all(userLocation() / "Contents/_CodeSignature");
    handOver();
    c.prepare();
    for (const char* option : {"--launch", "--enable"}) {
      auto r = control(option);
      EXPECT_EQ(r.exitStatus, 1) << c.what << " " << option;
      Value expected = {{"ok", false}, {"reason", c.reason}, {"engineReady", false}, {"securityStatus", c.status}};
      EXPECT_EQ(parsedLine(r), expected) << c.what << " " << option;
    }
  }
  EXPECT_EQ(openCount(), 0u);
}

TEST_F(InputControl, ExecutableOutsideContentsMacOSIsRefused) {
  struct Case {
    const char* what;
    Value executable;
    std::function<void()> change;
  } cases[] = {
      {"../../evil", "../../evil", [] {}},
      {"a path inside", "MacOS/OrvaneInput", [] {}},
      {"dot-dot", "..", [] {}},
      {"empty", "", [] {}},
      {"not text", 5, [] {}},
      {"missing entry", Value(), [] {}},
      {"missing file", "Absent", [] {}},
      {"a link", "Linked",
       [&] {
         fs::create_symlink("OrvaneInput", userLocation() / "Contents/MacOS/Linked");
         handOver();
       }},
      {"a folder", "Folder",
       [&] {
         fs::create_directories(userLocation() / "Contents/MacOS/Folder");
         handOver();
       }},
  };
  signTool();
  for (const auto& c : cases) {
    fs::remove_all(userLocation());
    makeBundle(userLocation(), {.executable = c.executable});
    c.change();
    signBundle(userLocation());
    registerAndEnable(userLocation());
    auto r = control("--launch");
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    EXPECT_EQ(parsedLine(r),
              Value::parse(R"({"ok":false,"reason":"INVALID_APPLICATION_EXECUTABLE","engineReady":false})"))
        << c.what;
  }
  EXPECT_EQ(openCount(), 0u);
}

TEST_F(InputControl, PolicyCodesComeBeforeAnythingIsOpened) {
  signTool();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* launch;
    const char* enable;
  } cases[] = {
      {"nothing installed", [] {}, "NOT_INSTALLED", "NOT_INSTALLED"},
      {"installed, not enabled",
       [&] {
         makeBundle(userLocation());
         signBundle(userLocation());
       },
       "INPUT_SOURCE_NOT_ENABLED", "INPUT_SOURCE_NOT_REGISTERED"},
      {"both locations",
       [&] {
         makeBundle(userLocation());
         makeBundle(systemLocation(), {.identifier = kLegacyId});
       },
       "DUPLICATE_INSTALLATION", "DUPLICATE_INSTALLATION"},
      {"system location is a link",
       [&] {
         makeBundle(work_ / "real/OrvaneInput.app");
         fs::create_symlink(work_ / "real/OrvaneInput.app", systemLocation());
         handOver();
       },
       "SYMLINK_INSTALLATION", "SYMLINK_INSTALLATION"},
      {"a plain file",
       [&] {
         nivola::testing::writeFile(userLocation(), "x");
         handOver();
       },
       "INVALID_APPLICATION_BUNDLE", "INVALID_APPLICATION_BUNDLE"},
      {"legacy", [&] { makeBundle(userLocation(), {.identifier = kLegacyId}); }, "LEGACY_IDENTITY", "LEGACY_IDENTITY"},
      {"other identity", [&] { makeBundle(userLocation(), {.identifier = "org.example.x"}); }, "UNEXPECTED_IDENTITY",
       "UNEXPECTED_IDENTITY"},
      {"unreadable location",
       [&] {
         makeBundle(userLocation());
         ::chmod((home() / "Library/Input Methods").c_str(), 0);
       },
       "INSTALLATION_UNREADABLE", "INSTALLATION_UNREADABLE"},
  };
  for (const auto& c : cases) {
    ::chmod((home() / "Library/Input Methods").c_str(), 0755);
    fs::remove_all(userLocation());
    fs::remove_all(systemLocation());
    fs::remove_all(work_ / "real");
    c.prepare();
    for (const auto& [option, code] : {std::pair{"--launch", c.launch}, std::pair{"--enable", c.enable}}) {
      auto r = control(option);
      EXPECT_EQ(r.exitStatus, 1) << c.what << " " << option;
      Value line = parsedLine(r);
      EXPECT_EQ(line["reason"], code) << c.what << " " << option;
      EXPECT_EQ(line["ok"], false) << c.what << " " << option;
    }
  }
  ::chmod((home() / "Library/Input Methods").c_str(), 0755);
  EXPECT_EQ(openCount(), 0u);
}

TEST_F(InputControl, LaunchTwiceThenStatusSeesTheReadyEngine) {
  healthyInstall();
  auto first = control("--launch");
  EXPECT_EQ(first.exitStatus, 0) << first.out;
  Value launched = parsedLine(first);
  ASSERT_TRUE(launched["processIdentifier"].is_number_integer()) << first.out;
  const int pid = launched["processIdentifier"].get<int>();
  EXPECT_EQ(launched, (Value{{"ok", true},
                             {"reason", "LAUNCH_REQUEST_ACCEPTED"},
                             {"engineReady", false},
                             {"launchRequested", true},
                             {"processIdentifier", pid}}));
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(openCount(), 1u);

  auto second = control("--launch");
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(parsedLine(second), (Value{{"ok", true},
                                       {"reason", "ALREADY_RUNNING"},
                                       {"engineReady", false},
                                       {"launchRequested", false},
                                       {"running", true},
                                       {"processIdentifier", pid}}));
  EXPECT_EQ(openCount(), 1u) << "nothing is opened for a running copy";

  // The stand-in writes its heartbeat at once and every 0.1 s.
  Value status;
  for (int i = 0; i < 50; ++i) {
    status = parsedLine(control("--status"));
    if (status["engineReady"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["engineReady"], true);
  EXPECT_EQ(status["updateAvailable"], false);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["registered"], true);
  EXPECT_EQ(status["registeredSourceCount"], 2);
}

TEST_F(InputControl, AnotherCopyRunningElsewhereIsNeverTouched) {
  healthyInstall();
  const fs::path elsewhere = work_ / "elsewhere/OrvaneInput.app";
  makeBundle(elsewhere);
  // The other copy reads its own bundle as it starts; its last start-up read (its behaviour file)
  // must be over before the opens of its bundle are counted below.
  nivola::testing::FileOpenCounter started(elsewhere / "Contents/Resources/fake.json");
  auto other = startCopy(elsewhere);
  ASSERT_TRUE(alive(other->pid()));
  int startupReads = 0;
  for (int i = 0; i < 1000 && (startupReads += started.take()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(startupReads, 0) << "the other copy never started";
  for (const char* option : {"--launch", "--reconnect", "--enable"}) {
    auto r = control(option);
    EXPECT_EQ(r.exitStatus, 1) << option;
    EXPECT_EQ(parsedLine(r), Value::parse(R"({"ok":false,"reason":"OTHER_INSTALLATION_RUNNING","engineReady":false})"))
        << option;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(other->running());
  EXPECT_EQ(openCount(), 0u);
  // --status does not count it as the installed copy, nor looks into its bundle.
  nivola::testing::FileOpenCounter elsewhereInfo(elsewhere / "Contents/Info.plist");
  Value status = parsedLine(control("--status"));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(elsewhereInfo.take(), 0);
}

TEST_F(InputControl, ReconnectNeverStopsAnotherProgramOfTheBundle) {
  // Another executable of the installed bundle counts as the running copy, but reconnect stops
  // only the bundle's own executable.
  makeBundle(userLocation());
  fs::copy_file(FAKE_INPUT_METHOD_PATH, userLocation() / "Contents/MacOS/Helper");
  handOver();
  signTool();
  signBundle(userLocation());
  registerAndEnable(userLocation());
  auto helper = startCopy(userLocation(), "Helper");
  ASSERT_TRUE(alive(helper->pid()));

  auto r = control("--reconnect");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(parsedLine(r), Value::parse(R"({"ok":false,"reason":"OTHER_INSTALLATION_RUNNING","engineReady":false})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(helper->running());

  r = control("--launch");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(parsedLine(r)["reason"], "ALREADY_RUNNING");
  EXPECT_EQ(openCount(), 0u);
}

TEST_F(InputControl, ReconnectStopsAndRelaunches) {
  healthyInstall();
  Value first = parsedLine(control("--launch"));
  ASSERT_EQ(first["reason"], "LAUNCH_REQUEST_ACCEPTED");
  const int pid = first["processIdentifier"].get<int>();
  auto r = control("--reconnect");
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  Value again = parsedLine(r);
  EXPECT_EQ(again["reason"], "LAUNCH_REQUEST_ACCEPTED");
  EXPECT_EQ(again["launchRequested"], true);
  EXPECT_NE(again["processIdentifier"], pid);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(openCount(), 2u);
}

TEST_F(InputControl, ReconnectGivesUpOnACopyThatIgnoresTermination) {
  healthyInstall({.behaviour = {{"onTerm", "ignore"}}});
  Value first = parsedLine(control("--launch"));
  ASSERT_EQ(first["reason"], "LAUNCH_REQUEST_ACCEPTED");
  const int pid = first["processIdentifier"].get<int>();
  const auto timed = [this](const char* option) {
    const auto start = std::chrono::steady_clock::now();
    auto result = control(option);
    return std::make_pair(std::move(result),
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  // The program's own start and look at the installation, as slow as this machine is now.
  const double own = timed("--status").second;
  auto [r, seconds] = timed("--reconnect");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(parsedLine(r), Value::parse(R"({"ok":false,"reason":"APPLICATION_STOP_TIMEOUT","engineReady":false})"));
  EXPECT_GE(seconds, 2.5);
  // The 2.5 s wait, not a later one: what a run of the program takes anyway is not counted, and
  // a loaded machine may stretch the rest.
  EXPECT_LT(seconds - own, 2.5 + 5.0) << "a bare run took " << own << " s";
  // Nothing is forced.
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(openCount(), 1u);
}

TEST_F(InputControl, WorkspaceAnswersBecomeLaunchResults) {
  healthyInstall();
  struct Case {
    const char* answer;
    const char* expected;
  } cases[] = {
      {R"({"answer":"error","domain":"NSCocoaErrorDomain","code":260})",
       R"({"ok":false,"reason":"APPLICATION_OPEN_FAILED","engineReady":false,"launchRequested":true,
           "errorDomain":"NSCocoaErrorDomain","errorCode":260})"},
      {R"({"answer":"error","code":-1})",
       R"({"ok":false,"reason":"APPLICATION_OPEN_FAILED","engineReady":false,"launchRequested":true,
           "errorDomain":"","errorCode":-1})"},
      {R"({"answer":"none"})",
       R"({"ok":false,"reason":"UNEXPECTED_LAUNCH_RESULT","engineReady":false,"launchRequested":true})"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sim({"workspace", "answer", c.answer}).exitStatus, 0);
    auto r = control("--launch");
    EXPECT_EQ(r.exitStatus, 1) << c.answer;
    EXPECT_EQ(parsedLine(r), Value::parse(c.expected)) << c.answer;
  }
}

TEST_F(InputControl, LaunchStartsOnlyTheExecutableThatWasValidated) {
  // The workspace answers late; meanwhile an unsigned program takes the validated one's place.
  // It would pass for the input method: the stand-in with one byte more.
  const fs::path program = userLocation() / "Contents/MacOS/OrvaneInput";
  auto unsignedCopy = [&](const fs::path& path) {
    nivola::testing::writeFile(path, nivola::testing::readFile(FAKE_INPUT_METHOD_PATH) + "x", 0755);
  };
  struct Case {
    const char* what;
    std::function<void()> swap;
  } cases[] = {
      {"the executable renamed over",
       [&] {
         unsignedCopy(program.string() + ".new");
         fs::rename(program.string() + ".new", program);
       }},
      {"an Info.plist renamed over, naming another program",
       [&] {
         unsignedCopy(program.parent_path() / "Other");
         platform::bundle::writePropertyList((userLocation() / "Contents/Info.plist").string(),
                                             {{"CFBundleIdentifier", kBundleId}, {"CFBundleExecutable", "Other"}},
                                             platform::bundle::PlistFormat::xml, {.mode = 0644});
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(userLocation());
    healthyInstall();
    const std::size_t opened = openCount();
    ASSERT_EQ(sim({"workspace", "answer", R"({"answer":"launch","delay":3})"}).exitStatus, 0);
    ProgramResult r;
    std::thread launching([&] { r = control("--launch"); });
    // Validation is over once the open is recorded; the workspace starts something 3 s later.
    bool recorded = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !recorded && std::chrono::steady_clock::now() < until;) {
      recorded = openCount() > opened;
      if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (recorded) {
      c.swap();
      handOver();
    }
    launching.join();
    ASSERT_TRUE(recorded) << c.what << ": " << r.out;
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    EXPECT_EQ(parsedLine(r), Value::parse(R"({"ok":false,"reason":"APPLICATION_OPEN_FAILED","engineReady":false,
        "launchRequested":true,"errorDomain":"NSOSStatusErrorDomain","errorCode":-10827})"))
        << c.what;
    EXPECT_TRUE(
        platform::process::runningApplications({.realUser = std::nullopt, .bundlePath = userLocation().string()})
            .empty())
        << c.what << ": nothing of the bundle runs";
  }
}

TEST_F(InputControl, AWorkspaceThatNeverAnswersTimesOut) {
  healthyInstall();
  ASSERT_EQ(sim({"workspace", "answer", R"({"answer":"never"})"}).exitStatus, 0);
  auto start = std::chrono::steady_clock::now();
  auto r = control("--launch");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(
      parsedLine(r),
      Value::parse(R"({"ok":false,"reason":"APPLICATION_OPEN_TIMEOUT","engineReady":false,"launchRequested":true})"));
  EXPECT_GE(seconds, 8.0);
  EXPECT_LT(seconds, 9.5);
}

TEST_F(InputControl, EnableSucceedsOrRollsBack) {
  makeBundle(userLocation());
  signTool();
  signBundle(userLocation());
  ASSERT_EQ(sim({"input-sources", "register", userLocation().string()}).exitStatus, 0);

  // The mode fails after this call enabled the parent: the parent is disabled again.
  ASSERT_EQ(sim({"input-sources", "fail", "enable", kModeId, "-50"}).exitStatus, 0);
  auto r = control("--enable");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(parsedLine(r), Value::parse(R"({"registered":true,"registeredSourceCount":2,"parentEnabled":false,
      "modeEnabled":false,"enabled":false,"selected":false,"ok":false,"reason":"INPUT_SOURCE_ENABLE_FAILED"})"));

  r = control("--enable");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(parsedLine(r), Value::parse(R"({"registered":true,"registeredSourceCount":2,"parentEnabled":true,
      "modeEnabled":true,"enabled":true,"selected":false,"ok":true,"reason":"ENABLE_REQUEST_ACCEPTED"})"));
}

TEST_F(InputControl, RegisterPutsTheInstalledBundleIntoBothRegistries) {
  makeBundle(userLocation());
  auto r = control("--register");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(parsedLine(r), Value::parse(R"({"ok":true,"launchServicesStatus":0,"textInputStatus":0})"));
  EXPECT_NE(sim({"workspace", "registered"}).out.find(userLocation().string()), std::string::npos);
  Value status = parsedLine(control("--status"));
  EXPECT_EQ(status["registered"], true);
  EXPECT_EQ(status["enabled"], false);

  ASSERT_EQ(sim({"input-sources", "fail", "register", "-7"}).exitStatus, 0);
  r = control("--register");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(parsedLine(r), Value::parse(R"({"ok":false,"launchServicesStatus":0,"textInputStatus":-7})"));
}

TEST_F(InputControl, PrepareForUpdateAndUninstall) {
  healthyInstall();
  Value launched = parsedLine(control("--launch"));
  ASSERT_EQ(launched["reason"], "LAUNCH_REQUEST_ACCEPTED");
  const int pid = launched["processIdentifier"].get<int>();

  // While the mode is selected nothing is changed.
  ASSERT_EQ(sim({"input-sources", "select", kModeId}).exitStatus, 0);
  for (const char* option : {"--prepare-update", "--prepare-uninstall"}) {
    auto r = control(option);
    EXPECT_EQ(r.exitStatus, 1) << option;
    EXPECT_EQ(r.out, "{\"ok\":false,\"reason\":\"INPUT_SOURCE_SELECTED\"}\n") << option;
    EXPECT_EQ(r.err, "");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(alive(pid));

  // Update: sources stay, the running copy is asked to quit.
  ASSERT_EQ(sim({"input-sources", "select", "com.apple.keylayout.ABC"}).exitStatus, 0);
  auto r = control("--prepare-update");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid));
  Value status = parsedLine(control("--status"));
  EXPECT_EQ(status["enabled"], true);

  // Uninstall: every own source disabled, even when a disable fails, and the fixed line.
  launched = parsedLine(control("--launch"));
  ASSERT_EQ(launched["reason"], "LAUNCH_REQUEST_ACCEPTED");
  const int second = launched["processIdentifier"].get<int>();
  ASSERT_EQ(sim({"input-sources", "fail", "disable", kBundleId, "-50"}).exitStatus, 0);
  r = control("--prepare-uninstall");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  for (int i = 0; i < 100 && alive(second); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(second));
  status = parsedLine(control("--status"));
  EXPECT_EQ(status["modeEnabled"], false);
  EXPECT_EQ(status["parentEnabled"], true) << "its disable failed and was ignored";
  ASSERT_EQ(control("--prepare-uninstall").out, "{\"ok\":true}\n");
  status = parsedLine(control("--status"));
  EXPECT_EQ(status["parentEnabled"], false);
}

TEST_F(InputControl, RegisterSystemOnlyAsRootFromTheSystemBundle) {
  // The tool inside a system-installed bundle stands for OrvaneInput's own command line.
  makeBundle(systemLocation());
  fs::copy_file(INPUT_CONTROL_PATH, systemLocation() / "Contents/MacOS/OrvaneInput",
                fs::copy_options::overwrite_existing);
  handOver();
  const std::string inBundle = (systemLocation() / "Contents/MacOS/OrvaneInput").string();

  // As the user: a wrong context.
  auto r = asUser({inBundle, "--register-system"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // As root, with root's own state folder pointing at the same system root.
  const fs::path rootHome = work_ / "root-home";
  fs::create_directories(rootHome);
  nivola::testing::RunOptions options;
  options.environment = std::vector<std::string>{"HOME=" + rootHome.string(), "PATH=/usr/bin:/bin"};
  ASSERT_EQ(nivola::testing::runProgram({nivola::testing::platformSimPath(), "set", "system", "root", root().string()},
                                        options)
                .exitStatus,
            0);
  // From anywhere else: a wrong context.
  r = nivola::testing::runProgram({tool().string(), "--register-system"}, options);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out + r.err, "");
  // Only one of the real and effective user ids root: a wrong context, nothing registered.
  for (const char* ids : {"--ruid=65534", "--euid=65534"}) {
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized tool's leak checker cannot run as another effective user, and ignores the
    // environment that would turn it off there.
    if (std::string_view(ids) == "--euid=65534") continue;
#endif
    r = nivola::testing::runProgram({"/usr/bin/setpriv", ids, "--", inBundle, "--register-system"}, options);
    EXPECT_EQ(r.exitStatus, 2) << ids;
    EXPECT_EQ(r.out + r.err, "") << ids;
  }
  auto none = nivola::testing::runProgram({nivola::testing::platformSimPath(), "input-sources", "list"}, options);
  EXPECT_EQ(none.out.find(systemLocation().string()), std::string::npos) << none.out;

  r = nivola::testing::runProgram({inBundle, "--register-system"}, options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Orvane system input source registration: 0\n");
  auto listed = nivola::testing::runProgram({nivola::testing::platformSimPath(), "input-sources", "list"}, options);
  EXPECT_NE(listed.out.find(kModeId), std::string::npos);
  EXPECT_NE(listed.out.find(systemLocation().string()), std::string::npos);

  // A failing registration: exit 1 with its status.
  ASSERT_EQ(nivola::testing::runProgram(
                {nivola::testing::platformSimPath(), "input-sources", "fail", "register", "-25"}, options)
                .exitStatus,
            0);
  r = nivola::testing::runProgram({inBundle, "--register-system"}, options);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Orvane system input source registration: -25\n");

  // Another identifier in the system bundle: a wrong context.
  makeBundle(systemLocation(), {.identifier = kLegacyId});
  fs::copy_file(INPUT_CONTROL_PATH, systemLocation() / "Contents/MacOS/OrvaneInput",
                fs::copy_options::overwrite_existing);
  r = nivola::testing::runProgram({inBundle, "--register-system"}, options);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(InputControlRunLock, ALinkOrAnotherUsersFileInItsPlaceIsRefused) {
  // Anyone may put something at a path in /tmp before a test opens it as root.
  const fs::path folder = nivola::testing::makeTemporaryFolder();
  const fs::path target = folder / "target";
  const fs::path lock = folder / "run.lock";
  fs::create_symlink(target, lock);
  EXPECT_FALSE(openRunLock(lock.string()).valid());
  EXPECT_FALSE(fs::exists(target)) << "nothing is created through the link";

  fs::remove(lock);
  nivola::testing::writeFile(lock, "");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(openRunLock(lock.string()).valid()) << "another user could hold it for ever";
    ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(openRunLock(lock.string()).valid());
}
