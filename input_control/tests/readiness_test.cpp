// The engine heartbeat check, the registry steps, the installation facts and what validation
// holds on to, in process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "input_control/install.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "platform/workspace.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace orvane::input_control;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

void writeHeartbeat(const std::string& content, mode_t mode = 0600) {
  nivola::testing::writeFile(heartbeatPath(), content, mode);
}

std::string beat(std::int64_t pid, std::int64_t time) {
  return "{\"processIdentifier\":" + std::to_string(pid) + ",\"time\":" + std::to_string(time) + "}";
}

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::setWallClockMillis(kNow); }
  void TearDown() override { platform::testing::resetClock(); }
};

}  // namespace

TEST_F(Readiness, HeartbeatTimeWindowAndPid) {
  const int pid = 4242;
  struct Case {
    std::string content;
    int pid;
    bool ready;
  } cases[] = {
      {beat(pid, kNow), pid, true},
      {beat(pid, kNow - 1999), pid, true},
      {beat(pid, kNow - 2000), pid, false},
      {beat(pid, kNow + 250), pid, true},
      {beat(pid, kNow + 251), pid, false},
      {beat(pid, kNow), pid + 1, false},
      {beat(0, kNow), 0, false},
      {beat(-3, kNow), -3, false},
      {R"({"processIdentifier":"4242","time":)" + std::to_string(kNow) + "}", pid, false},
      {R"({"processIdentifier":4242,"time":")" + std::to_string(kNow) + "\"}", pid, false},
      {R"({"processIdentifier":true,"time":)" + std::to_string(kNow) + "}", 1, false},
      {R"({"processIdentifier":4242.0,"time":)" + std::to_string(kNow) + ".5}", pid, true},
      {R"({"processIdentifier":4242})", pid, false},
      {R"({"time":)" + std::to_string(kNow) + "}", pid, false},
      {R"({"processIdentifier":4242,"time":1e400})", pid, false},
      {R"({"processIdentifier":1e300,"time":)" + std::to_string(kNow) + "}", pid, false},
      {"[4242]", pid, false},
      {"not json", pid, false},
      {beat(pid, kNow) + "x", pid, false},
      {"", pid, false},
      {beat(pid, kNow) + std::string(4096 - beat(pid, kNow).size(), ' '), pid, true},
      {beat(pid, kNow) + std::string(4097 - beat(pid, kNow).size(), ' '), pid, false},
  };
  for (const auto& c : cases) {
    writeHeartbeat(c.content);
    EXPECT_EQ(QKInputInstalledEngineReady(c.pid), c.ready) << c.content.substr(0, 120) << " pid " << c.pid;
  }
}

TEST_F(Readiness, HeartbeatFileMustBeARegularFileOfTheRealUser) {
  const int pid = 77;
  fs::remove_all(fs::path(heartbeatPath()).parent_path());
  EXPECT_FALSE(QKInputInstalledEngineReady(pid));  // missing

  writeHeartbeat(beat(pid, kNow));
  EXPECT_TRUE(QKInputInstalledEngineReady(pid));
  // Owner, type and size decide; the permission bits do not.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0666, 0400}) {
    ASSERT_EQ(::chmod(heartbeatPath().c_str(), mode), 0);
    EXPECT_TRUE(QKInputInstalledEngineReady(pid)) << std::oct << mode;
  }

  // A link to a good file is refused.
  std::string target = nivola::testing::testHome().string() + "/elsewhere.json";
  nivola::testing::writeFile(target, beat(pid, kNow), 0600);
  fs::remove(heartbeatPath());
  fs::create_symlink(target, heartbeatPath());
  EXPECT_FALSE(QKInputInstalledEngineReady(pid));
  fs::remove(heartbeatPath());

  // A FIFO neither blocks nor counts; a folder does not count.
  ASSERT_EQ(::mkfifo(heartbeatPath().c_str(), 0600), 0);
  EXPECT_FALSE(QKInputInstalledEngineReady(pid));
  fs::remove(heartbeatPath());
  fs::create_directory(heartbeatPath());
  EXPECT_FALSE(QKInputInstalledEngineReady(pid));
  fs::remove(heartbeatPath());

  if (::geteuid() == 0) {
    writeHeartbeat(beat(pid, kNow));
    ASSERT_EQ(::chown(heartbeatPath().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(QKInputInstalledEngineReady(pid));
  }
}

TEST(Registry, EnablingAndItsRollBack) {
  const std::string P = QKInputBundleID, M = QKInputModeID;
  auto source = [](const std::string& id, bool selectable, bool enabled) {
    return Value{{"id", id}, {"bundleId", QKInputBundleID}, {"selectCapable", selectable}, {"enabled", enabled}};
  };
  struct Case {
    const char* what;
    Value sources;
    std::vector<std::pair<std::string, int>> faults;  // "operation:id" -> status
    Reason code;
    bool parentAfter;
    bool modeAfter;
  } cases[] = {
      {"nothing registered", Value::array(), {}, reason::kInputSourceNotRegistered, false, false},
      {"only the parent", Value::array({source(P, false, false)}), {}, reason::kInputSourceNotRegistered, false, false},
      {"only the mode", Value::array({source(M, true, false)}), {}, reason::kInputSourceNotRegistered, false, false},
      {"both disabled", Value::array({source(P, false, false), source(M, true, false)}), {}, std::nullopt, true, true},
      {"already enabled", Value::array({source(P, false, true), source(M, true, true)}), {}, std::nullopt, true, true},
      {"parent enable fails",
       Value::array({source(P, false, false), source(M, true, false)}),
       {{"enable:" + P, -9}},
       reason::kInputSourceEnableFailed,
       false,
       false},
      {"mode fails after this call enabled the parent: rolled back",
       Value::array({source(P, false, false), source(M, true, false)}),
       {{"enable:" + M, -9}},
       reason::kInputSourceEnableFailed,
       false,
       false},
      {"mode fails, parent was enabled before: it stays",
       Value::array({source(P, false, true), source(M, true, false)}),
       {{"enable:" + M, -9}},
       reason::kInputSourceEnableFailed,
       true,
       false},
      // The mode already enabled after the parent step: no call for it, so its fault stays unused.
      {"mode already enabled",
       Value::array({source(P, false, false), source(M, true, true)}),
       {{"enable:" + M, -9}},
       std::nullopt,
       true,
       true},
      // An enabled but not selectable mode does not count as enabled: it is enabled again.
      {"mode not selectable",
       Value::array({source(P, false, true), source(M, false, true)}),
       {},
       std::nullopt,
       true,
       true},
  };
  for (const auto& c : cases) {
    platform::testing::seedInputSources(c.sources);
    for (const auto& [key, status] : c.faults) {
      auto colon = key.find(':');
      platform::testing::failNextInputSourceCall(key.substr(0, colon), key.substr(colon + 1), status);
    }
    EXPECT_EQ(QKInputEnableInstalled(), c.code) << c.what;
    auto registry = platform::testing::inputSourceRegistry();
    bool parent = false, mode = false;
    for (const auto& s : registry["sources"]) {
      if (s["id"] == P) parent = s.value("enabled", false);
      if (s["id"] == M) mode = s.value("enabled", false);
    }
    EXPECT_EQ(parent, c.parentAfter) << c.what;
    EXPECT_EQ(mode, c.modeAfter) << c.what;
    if (std::string(c.what) == "mode already enabled") {
      EXPECT_TRUE(registry["faults"].contains("enable:" + M)) << "no enable call was made for the mode";
    }
    registry["faults"] = Value::object();
    platform::state::write("input-sources", registry);
  }
}

TEST(Registry, TheRegistryGivingNoListReadsAsNothing) {
  platform::testing::seedInputSources(Value::array(
      {{{"id", QKInputModeID}, {"bundleId", QKInputBundleID}, {"selectCapable", true}, {"enabled", true}}}));
  platform::testing::failNextInputSourceCall("list", std::nullopt, -1);
  EXPECT_FALSE(QKReadOwnInputSources());
  platform::testing::failNextInputSourceCall("list", std::nullopt, -1);
  EXPECT_EQ(QKInputRegistryState(), Value::parse(R"({"registered":false,"registeredSourceCount":0,
      "parentEnabled":false,"modeEnabled":false,"enabled":false,"selected":false})"));
  EXPECT_EQ(QKInputRegistryState()["registered"], true);
}

TEST(Registry, RegistrationMakesBothCallsAndReportsBothStatuses) {
  std::string bundle = nivola::testing::testHome().string() + "/Reg/OrvaneInput.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  platform::bundle::writePropertyList(
      bundle + "/Contents/Info.plist",
      {{"CFBundleIdentifier", QKInputBundleID},
       {"CFBundleExecutable", "OrvaneInput"},
       {"ComponentInputModeDict", {{"tsInputModeListKey", {{QKInputModeID, Value::object()}}}}}},
      platform::bundle::PlistFormat::binary, {.mode = 0644});
  EXPECT_EQ(QKRegisterInputSourceAtPath(bundle),
            Value::parse(R"({"ok":true,"launchServicesStatus":0,"textInputStatus":0})"));
  Value summary = QKInputRegistryState();
  EXPECT_EQ(summary["registered"], true);
  EXPECT_EQ(summary["registeredSourceCount"], 2);

  Value nothing = QKRegisterInputSourceAtPath(nivola::testing::testHome().string() + "/nothing.app");
  EXPECT_EQ(nothing["ok"], false);
  EXPECT_NE(nothing["launchServicesStatus"], 0);
  EXPECT_NE(nothing["textInputStatus"], 0);

  // Launch Services failing does not stop the registry call.
  platform::testing::failNextInputSourceCall("register", std::string(QKInputBundleID), -4);
  Value failed = QKRegisterInputSourceAtPath(bundle);
  EXPECT_EQ(failed, Value::parse(R"({"ok":false,"launchServicesStatus":0,"textInputStatus":-4})"));
}

TEST(Registry, AValidatedBundleIsRegisteredFromItsInfoPlistAsValidated) {
  const std::string bundle = nivola::testing::testHome().string() + "/Validated/OrvaneInput.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  const Value validated = {{"CFBundleIdentifier", QKInputBundleID},
                           {"CFBundleExecutable", "OrvaneInput"},
                           {"ComponentInputModeDict", {{"tsInputModeListKey", {{QKInputModeID, Value::object()}}}}}};
  ValidatedTarget target;
  target.path = bundle;
  target.infoPlist = platform::bundle::serializePropertyList(validated, platform::bundle::PlistFormat::xml);
  // Renamed over the validated list afterwards: never read.
  platform::bundle::writePropertyList(
      bundle + "/Contents/Info.plist",
      {{"CFBundleIdentifier", "org.example.swapped"},
       {"ComponentInputModeDict", {{"tsInputModeListKey", {{"org.example.swapped.X", Value::object()}}}}}},
      platform::bundle::PlistFormat::xml, {.mode = 0644});
  EXPECT_EQ(QKRegisterValidatedInputSource(target),
            Value::parse(R"({"ok":true,"launchServicesStatus":0,"textInputStatus":0})"));
  Value summary = QKInputRegistryState();
  EXPECT_EQ(summary["registered"], true);
  EXPECT_EQ(summary["registeredSourceCount"], 2);
  // The registry answers a fresh value: it is kept whole while its sources are looked at.
  const Value registry = platform::testing::inputSourceRegistry();
  for (const auto& s : registry["sources"])
    EXPECT_EQ(s["id"].get<std::string>().find("swapped"), std::string::npos) << s.dump();
  bool found = false;
  for (const auto& r : platform::workspace::registrations()) {
    if (r["path"] != bundle) continue;
    found = true;
    EXPECT_EQ(r["identifier"], QKInputBundleID);
  }
  EXPECT_TRUE(found);

  // A list that cannot be read, or a bundle gone since, registers nothing.
  target.infoPlist = "damaged";
  EXPECT_EQ(QKRegisterValidatedInputSource(target),
            Value::parse(R"({"ok":false,"launchServicesStatus":-10811,"textInputStatus":-50})"));
  target.infoPlist = platform::bundle::serializePropertyList(validated, platform::bundle::PlistFormat::binary);
  target.path = bundle + "-gone";
  EXPECT_EQ(QKRegisterValidatedInputSource(target),
            Value::parse(R"({"ok":false,"launchServicesStatus":-10811,"textInputStatus":-50})"));
}

// Validation needs a signed program run by an ordinary user: as root the test runs a signed copy
// of itself under a user of its own, with this variable naming its folder, and that copy does
// the work.
constexpr const char* kValidatedChild = "INPUT_CONTROL_VALIDATED_CHILD";

TEST(ValidatedTarget, HoldsTheFilesAsTheyWereChecked) {
  if (const char* work = std::getenv(kValidatedChild)) {
    const std::string keys = std::string(work) + "/keys";
    auto sign = [&](const std::string& path, const std::string& identifier) {
      auto r = nivola::testing::runProgram({(nivola::testing::sourceDirectory() / "scripts/sign-for-tests").string(),
                                            "--sim", nivola::testing::platformSimPath(), "--keys", keys, "--team",
                                            "NIVOLATEST", path, identifier});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
    };
    sign(fs::read_symlink("/proc/self/exe").string(), "com.orvane.nivola.control-test");
    const std::string bundle = userInstallPath();
    const std::string program = bundle + "/Contents/MacOS/OrvaneInput";
    const std::string infoPath = bundle + "/Contents/Info.plist";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file(std::string(work) + "/fake", program);
    auto infoWith = [](const std::string& mode) {
      return Value{{"CFBundleIdentifier", QKInputBundleID},
                   {"CFBundleExecutable", "OrvaneInput"},
                   {"ComponentInputModeDict", {{"tsInputModeListKey", {{mode, Value::object()}}}}}};
    };
    platform::bundle::writePropertyList(infoPath, infoWith(QKInputModeID), platform::bundle::PlistFormat::xml,
                                        {.mode = 0644});
    sign(bundle, QKInputBundleID);
    const std::string signedInfo = nivola::testing::readFile(infoPath);
    const std::string signedBytes = nivola::testing::readFile(program);
    auto identityAt = [](const std::string& path) {
      nivola::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
      return platform::files::fileIdentity(fd.get());
    };
    const auto signedProgram = identityAt(program);

    ValidatedTarget target;
    auto failure = QKInputValidatedTarget(false, target);
    ASSERT_FALSE(failure) << failure->dump();
    EXPECT_EQ(target.path, bundle);
    EXPECT_EQ(target.infoPlist, signedInfo);
    EXPECT_EQ(platform::files::fileIdentity(target.executable.get()), signedProgram);

    // Unsigned files renamed over both afterwards change nothing that validation holds.
    nivola::testing::writeFile(program + ".new", nivola::testing::readFile(program) + "x", 0755);
    fs::rename(program + ".new", program);
    platform::bundle::writePropertyList(infoPath, infoWith("org.example.swapped"), platform::bundle::PlistFormat::xml,
                                        {.mode = 0644});
    // The file held is the one checked (renamed over, it has lost its name, so its change time
    // moved with its link count).
    const auto held = platform::files::fileIdentity(target.executable.get());
    ASSERT_TRUE(held && signedProgram);
    EXPECT_EQ(std::pair(held->device, held->inode), std::pair(signedProgram->device, signedProgram->inode));
    ASSERT_NE(identityAt(program)->inode, signedProgram->inode);

    // The workspace starts nothing that is not the validated executable, as it was read.
    auto expectNothingStarted = [](const ValidatedTarget& validated) {
      std::optional<LaunchError> error;
      bool answered = false;
      QKInputSubmitLaunch(validated.path, workspaceOpener(validated),
                          [&](std::optional<LaunchInfo> info, std::optional<LaunchError> e) {
                            answered = true;
                            error = e;
                            EXPECT_FALSE(info);
                          });
      platform::runloop::RunLoop::main().runUntil([&] { return answered; }, 30, 0.01);
      ASSERT_TRUE(answered);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, "NSOSStatusErrorDomain");
      EXPECT_EQ(error->code, platform::workspace::kLSNoExecutableErr);
      EXPECT_TRUE(platform::workspace::runningApplicationsWithBundleIdentifier(QKInputBundleID).empty());
    };
    expectNothingStarted(target);

    // The registration is made from the list as validated.
    EXPECT_EQ(QKRegisterValidatedInputSource(target),
              Value::parse(R"({"ok":true,"launchServicesStatus":0,"textInputStatus":0})"));
    EXPECT_EQ(QKInputRegistryState()["registeredSourceCount"], 2);
    const Value registry = platform::testing::inputSourceRegistry();
    for (const auto& s : registry["sources"])
      EXPECT_EQ(s["id"].get<std::string>().find("swapped"), std::string::npos) << s.dump();

    // Validated again, what is there now fails.
    EXPECT_EQ((*QKInputValidatedTarget(false, target))["reason"], reason::kComponentSignatureInvalid);

    // Put back as signed and validated, then written to in place: the same file with other
    // content is not started either.
    nivola::testing::writeFile(program + ".new", signedBytes, 0755);
    fs::rename(program + ".new", program);
    nivola::testing::writeFile(infoPath, signedInfo, 0644);
    ValidatedTarget again;
    failure = QKInputValidatedTarget(false, again);
    ASSERT_FALSE(failure) << failure->dump();
    {
      nivola::UniqueFd writer(::open(program.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_TRUE(writer);
      ASSERT_EQ(::write(writer.get(), "x", 1), 1);
    }
    const auto rewritten = identityAt(program);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->inode, again.executableIdentity.inode);
    expectNothingStarted(again);

    // Written through a shared mapping made writable before the check, the file keeps its
    // times: what it holds is compared too.
    nivola::testing::writeFile(program + ".new", signedBytes, 0755);
    fs::rename(program + ".new", program);
    {
      nivola::UniqueFd writer(::open(program.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(writer);
      void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0);
      ASSERT_NE(map, MAP_FAILED);
      auto* bytes = static_cast<volatile char*>(map);
      bytes[64] = bytes[64];  // the page is writable from here on, without another fault
      writer.reset();
      ValidatedTarget mapped;
      failure = QKInputValidatedTarget(false, mapped);
      ASSERT_FALSE(failure) << failure->dump();
      bytes[64] = static_cast<char>(bytes[64] ^ 0x5a);
      ::munmap(map, 4096);
      expectNothingStarted(mapped);
    }
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a signed copy of itself as another user";
  // A user of its own: the input methods that other tests run would count as other installations.
  const auto uid = static_cast<uid_t>(60000 + (::getpid() + 2500) % 5000);
  std::string work = "/tmp/input-control-validated-XXXXXX";
  ASSERT_NE(::mkdtemp(work.data()), nullptr);
  const std::string copy = work + "/readiness_copy";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  fs::copy_file(FAKE_INPUT_METHOD_PATH, work + "/fake");
  const auto r = nivola::testing::runTestAsUser(uid, work, copy, kValidatedChild,
                                                "ValidatedTarget.HoldsTheFilesAsTheyWereChecked");
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(Facts, LocationsAreExaminedWithoutFollowingLinks) {
  const std::string home = nivola::testing::testHome().string();
  const std::string root = home + "/sysroot";
  fs::create_directories(root + "/Library/Input Methods");
  platform::state::setValue("system", "root", root);
  EXPECT_EQ(systemInstallPath(), root + "/Library/Input Methods/OrvaneInput.app");
  EXPECT_EQ(userInstallPath(), home + "/Library/Input Methods/OrvaneInput.app");

  auto makeBundle = [](const std::string& path, const std::string& identifier) {
    fs::create_directories(path + "/Contents/MacOS");
    platform::bundle::writePropertyList(path + "/Contents/Info.plist",
                                        {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "OrvaneInput"}},
                                        platform::bundle::PlistFormat::xml, {.mode = 0644});
  };
  auto reset = [&] {
    fs::remove_all(userInstallPath());
    fs::remove_all(systemInstallPath());
    fs::remove_all(home + "/real.app");
  };

  reset();
  InstallationFacts f = QKInputInstallationFacts();
  EXPECT_EQ(f.installCount, 0u);
  EXPECT_FALSE(f.unreadable);
  EXPECT_EQ(installedPath(), userInstallPath());

  // Only the system location, a link to a real bundle: symlinked.
  makeBundle(home + "/real.app", QKInputBundleID);
  fs::create_symlink(home + "/real.app", systemInstallPath());
  f = QKInputInstallationFacts();
  EXPECT_EQ(f.installCount, 1u);
  EXPECT_TRUE(f.symlink);
  EXPECT_FALSE(f.directory);
  EXPECT_EQ(f.identifier, "");
  f.uid = f.euid = 501;
  f.mainThread = true;
  EXPECT_EQ(QKInputInstallationPolicy(f), Reason(reason::kSymlinkInstallation));
  EXPECT_EQ(installedPath(), systemInstallPath());  // an own bundle is there, through the link

  // Both locations: two, even with a legacy one.
  reset();
  makeBundle(userInstallPath(), QKLegacyInputBundleID);
  makeBundle(systemInstallPath(), QKInputBundleID);
  f = QKInputInstallationFacts();
  EXPECT_EQ(f.installCount, 2u);
  EXPECT_EQ(f.identifier, QKLegacyInputBundleID);
  EXPECT_EQ(installedPath(), userInstallPath());
  EXPECT_TRUE(QKOwnBundleAtPath(userInstallPath()));

  // A plain file at the per-user location.
  reset();
  nivola::testing::writeFile(userInstallPath(), "x");
  f = QKInputInstallationFacts();
  EXPECT_EQ(f.installCount, 1u);
  EXPECT_FALSE(f.directory);
  EXPECT_FALSE(f.symlink);
  EXPECT_FALSE(QKOwnBundleAtPath(userInstallPath()));

  // A dangling link still counts as an installation.
  reset();
  fs::create_symlink(home + "/nowhere.app", userInstallPath());
  f = QKInputInstallationFacts();
  EXPECT_EQ(f.installCount, 1u);
  EXPECT_TRUE(f.symlink);

  // A bundle reached through a linked parent folder.
  reset();
  fs::remove_all(home + "/Library/Input Methods");
  fs::create_directories(home + "/im-real");
  fs::create_symlink(home + "/im-real", home + "/Library/Input Methods");
  makeBundle(userInstallPath(), QKInputBundleID);
  f = QKInputInstallationFacts();
  EXPECT_EQ(f.installCount, 1u);
  EXPECT_TRUE(f.directory);
  EXPECT_TRUE(f.symlink);
  EXPECT_EQ(f.identifier, QKInputBundleID);
  fs::remove(home + "/Library/Input Methods");
  fs::create_directories(home + "/Library/Input Methods");
}

TEST(Facts, PathsWithLinksAnywhereAreSeen) {
  const std::string home = nivola::testing::testHome().string();
  fs::create_directories(home + "/a/b");
  fs::create_symlink(home + "/a", home + "/la");
  EXPECT_FALSE(QKInputPathHasSymlink(home + "/a/b"));
  EXPECT_FALSE(QKInputPathHasSymlink(home + "/a/./b/../b"));
  EXPECT_TRUE(QKInputPathHasSymlink(home + "/la"));
  EXPECT_TRUE(QKInputPathHasSymlink(home + "/la/b"));
  EXPECT_TRUE(QKInputPathHasSymlink(home + "/la/missing/tail"));
  EXPECT_FALSE(QKInputPathHasSymlink(home + "/a/missing/tail"));
  // A link that leads nowhere is a link all the same.
  fs::create_symlink(home + "/nowhere", home + "/dangling");
  EXPECT_TRUE(QKInputPathHasSymlink(home + "/dangling"));
  EXPECT_TRUE(QKInputPathHasSymlink(home + "/dangling/tail"));
}
