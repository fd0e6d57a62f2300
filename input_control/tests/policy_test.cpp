// The pure parts of the installation library: the two policies, the registry classification,
// the launch result builder, the launch result step and the bundle facts reader.
#include <gtest/gtest.h>

#include <thread>

#include "input_control/install.h"
#include "platform/bundle.h"
#include "platform/runloop.h"

using namespace orvane::input_control;

namespace {

InstallationFacts healthy() {
  InstallationFacts f;
  f.uid = 501;
  f.euid = 501;
  f.mainThread = true;
  f.installCount = 1;
  f.directory = true;
  f.identifier = QKInputBundleID;
  f.enabled = true;
  return f;
}

}  // namespace

TEST(Policy, InstallationAndLaunchPolicyGiveTheFirstFailingCode) {
  struct Case {
    const char* what;
    std::function<void(InstallationFacts&)> change;
    Reason installation;
    Reason launch;
  } cases[] = {
      {"healthy", [](InstallationFacts&) {}, std::nullopt, std::nullopt},
      {"root", [](InstallationFacts& f) { f.uid = f.euid = 0; }, reason::kUnsafeUserContext,
       reason::kUnsafeUserContext},
      {"real root only", [](InstallationFacts& f) { f.uid = 0; }, reason::kUnsafeUserContext,
       reason::kUnsafeUserContext},
      {"setuid root", [](InstallationFacts& f) { f.euid = 0; }, reason::kUnsafeUserContext, reason::kUnsafeUserContext},
      {"setuid other", [](InstallationFacts& f) { f.euid = 502; }, reason::kUnsafeUserContext,
       reason::kUnsafeUserContext},
      // Root comes before everything else that is wrong.
      {"root and nothing right", [](InstallationFacts& f) { f = InstallationFacts{}; }, reason::kUnsafeUserContext,
       reason::kUnsafeUserContext},
      {"other thread", [](InstallationFacts& f) { f.mainThread = false; }, reason::kMainThreadRequired,
       reason::kMainThreadRequired},
      {"other thread and unreadable",
       [](InstallationFacts& f) {
         f.mainThread = false;
         f.unreadable = true;
       },
       reason::kMainThreadRequired, reason::kMainThreadRequired},
      {"unreadable", [](InstallationFacts& f) { f.unreadable = true; }, reason::kInstallationUnreadable,
       reason::kInstallationUnreadable},
      {"unreadable and none",
       [](InstallationFacts& f) {
         f.unreadable = true;
         f.installCount = 0;
       },
       reason::kInstallationUnreadable, reason::kInstallationUnreadable},
      {"none", [](InstallationFacts& f) { f.installCount = 0; }, reason::kNotInstalled, reason::kNotInstalled},
      {"two", [](InstallationFacts& f) { f.installCount = 2; }, reason::kDuplicateInstallation,
       reason::kDuplicateInstallation},
      {"two, one legacy",
       [](InstallationFacts& f) {
         f.installCount = 2;
         f.identifier = QKLegacyInputBundleID;
       },
       reason::kDuplicateInstallation, reason::kDuplicateInstallation},
      {"three", [](InstallationFacts& f) { f.installCount = 3; }, reason::kDuplicateInstallation,
       reason::kDuplicateInstallation},
      {"symlink", [](InstallationFacts& f) { f.symlink = true; }, reason::kSymlinkInstallation,
       reason::kSymlinkInstallation},
      {"symlink to a file",
       [](InstallationFacts& f) {
         f.symlink = true;
         f.directory = false;
       },
       reason::kSymlinkInstallation, reason::kSymlinkInstallation},
      {"plain file",
       [](InstallationFacts& f) {
         f.directory = false;
         f.identifier = "";
       },
       reason::kInvalidApplicationBundle, reason::kInvalidApplicationBundle},
      {"legacy", [](InstallationFacts& f) { f.identifier = QKLegacyInputBundleID; }, reason::kLegacyIdentity,
       reason::kLegacyIdentity},
      {"no identifier", [](InstallationFacts& f) { f.identifier = ""; }, reason::kUnexpectedIdentity,
       reason::kUnexpectedIdentity},
      {"the mode's identifier", [](InstallationFacts& f) { f.identifier = QKInputModeID; }, reason::kUnexpectedIdentity,
       reason::kUnexpectedIdentity},
      {"disabled", [](InstallationFacts& f) { f.enabled = false; }, std::nullopt, reason::kInputSourceNotEnabled},
      {"disabled and legacy",
       [](InstallationFacts& f) {
         f.enabled = false;
         f.identifier = QKLegacyInputBundleID;
       },
       reason::kLegacyIdentity, reason::kLegacyIdentity},
  };
  for (const auto& c : cases) {
    InstallationFacts f = healthy();
    c.change(f);
    EXPECT_EQ(QKInputInstallationPolicy(f), c.installation) << c.what;
    EXPECT_EQ(QKInputLaunchPolicy(f), c.launch) << c.what;
  }
}

TEST(Policy, FactsDictionaryHasExactlyTheNineKeys) {
  Value d = healthy().dictionary();
  EXPECT_EQ(d, Value::parse(R"({"uid":501,"euid":501,"mainThread":true,"unreadable":false,"installCount":1,
      "directory":true,"symlink":false,"identifier":"com.orvane.nivola.inputmethod.Orvane","enabled":true})"));
}

TEST(Policy, LaunchResultCopiesExtrasOverTheThreeKeys) {
  EXPECT_EQ(QKInputLaunchResult(false, reason::kNotInstalled),
            Value::parse(R"({"ok":false,"reason":"NOT_INSTALLED","engineReady":false})"));
  EXPECT_EQ(QKInputLaunchResult(true, reason::kAlreadyRunning, {{"running", true}, {"processIdentifier", 7}}),
            Value::parse(R"({"ok":true,"reason":"ALREADY_RUNNING","engineReady":false,"running":true,
                             "processIdentifier":7})"));
  EXPECT_EQ(QKInputLaunchResult(false, reason::kNotInstalled, {{"ok", true}, {"engineReady", true}, {"reason", "X"}}),
            Value::parse(R"({"ok":true,"reason":"X","engineReady":true})"));
}

TEST(Registry, ClassificationFollowsBundleIdAndSelectability) {
  const std::string P = QKInputBundleID, M = QKInputModeID;
  struct Case {
    const char* what;
    std::vector<RegistryRecord> records;
    const char* summary;
  } cases[] = {
      {"nothing", {}, R"({"registered":false,"registeredSourceCount":0,"parentEnabled":false,"modeEnabled":false,
                          "enabled":false,"selected":false})"},
      {"only the parent, enabled",
       {{P, P, false, true, false}},
       R"({"registered":false,"registeredSourceCount":1,"parentEnabled":true,"modeEnabled":false,"enabled":false,
           "selected":false})"},
      {"both, enabled and selected",
       {{P, P, false, true, false}, {P, M, true, true, true}},
       R"({"registered":true,"registeredSourceCount":2,"parentEnabled":true,"modeEnabled":true,"enabled":true,
           "selected":true})"},
      {"mode not selectable",
       {{P, P, false, true, false}, {P, M, false, true, true}},
       R"({"registered":false,"registeredSourceCount":2,"parentEnabled":true,"modeEnabled":false,"enabled":false,
           "selected":false})"},
      {"mode enabled, parent not",
       {{P, P, false, false, false}, {P, M, true, true, false}},
       R"({"registered":true,"registeredSourceCount":2,"parentEnabled":false,"modeEnabled":true,"enabled":false,
           "selected":false})"},
      {"a third identifier of the bundle is ignored",
       {{P, P, false, true, false}, {P, M, true, true, false}, {P, P + ".Hant", true, true, true}},
       R"({"registered":true,"registeredSourceCount":2,"parentEnabled":true,"modeEnabled":true,"enabled":true,
           "selected":false})"},
      {"another bundle's sources with our ids are ignored",
       {{"other", P, false, true, false}, {"", M, true, true, true}},
       R"({"registered":false,"registeredSourceCount":0,"parentEnabled":false,"modeEnabled":false,"enabled":false,
           "selected":false})"},
      {"a duplicate mode record: any enabled one counts",
       {{P, P, false, true, false}, {P, M, true, false, false}, {P, M, true, true, false}},
       R"({"registered":true,"registeredSourceCount":3,"parentEnabled":true,"modeEnabled":true,"enabled":true,
           "selected":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(QKClassifyInputSources(c.records), Value::parse(c.summary)) << c.what;
}

TEST(Registry, RecordsTakeDefaultsForMissingProperties) {
  platform::input_sources::InputSource bare;
  bare.id = QKInputModeID;
  RegistryRecord r = QKInputRegistryRecord(bare);
  EXPECT_EQ(r.bundle, "");
  EXPECT_EQ(r.id, QKInputModeID);
  EXPECT_FALSE(r.selectable);
  EXPECT_FALSE(r.enabled);
  EXPECT_FALSE(r.selected);
  bare.bundleId = QKInputBundleID;
  bare.selectCapable = true;
  bare.enabled = true;
  bare.selected = true;
  r = QKInputRegistryRecord(bare);
  EXPECT_EQ(r.bundle, QKInputBundleID);
  EXPECT_TRUE(r.selectable && r.enabled && r.selected);
}

TEST(Launch, ResultStepTurnsEachAnswerIntoItsResult) {
  const std::string path = "/Users/u/Library/Input Methods/OrvaneInput.app";
  const LaunchInfo good{path, QKInputBundleID, 4321, false};
  struct Case {
    const char* what;
    std::optional<LaunchInfo> info;
    std::optional<LaunchError> error;
    const char* result;
  } cases[] = {
      {"accepted", good, std::nullopt,
       R"({"ok":true,"reason":"LAUNCH_REQUEST_ACCEPTED","engineReady":false,"launchRequested":true,
           "processIdentifier":4321})"},
      {"error wins over info", good, LaunchError{"NSOSStatusErrorDomain", -10827},
       R"({"ok":false,"reason":"APPLICATION_OPEN_FAILED","engineReady":false,"launchRequested":true,
           "errorDomain":"NSOSStatusErrorDomain","errorCode":-10827})"},
      {"error without domain", std::nullopt, LaunchError{"", 5},
       R"({"ok":false,"reason":"APPLICATION_OPEN_FAILED","engineReady":false,"launchRequested":true,
           "errorDomain":"","errorCode":5})"},
      {"nothing", std::nullopt, std::nullopt,
       R"({"ok":false,"reason":"UNEXPECTED_LAUNCH_RESULT","engineReady":false,"launchRequested":true})"},
      {"another path", LaunchInfo{path + "/", QKInputBundleID, 4321, false}, std::nullopt,
       R"({"ok":false,"reason":"UNEXPECTED_LAUNCH_RESULT","engineReady":false,"launchRequested":true})"},
      {"no path", LaunchInfo{"", QKInputBundleID, 4321, false}, std::nullopt,
       R"({"ok":false,"reason":"UNEXPECTED_LAUNCH_RESULT","engineReady":false,"launchRequested":true})"},
      {"legacy identifier", LaunchInfo{path, QKLegacyInputBundleID, 4321, false}, std::nullopt,
       R"({"ok":false,"reason":"UNEXPECTED_LAUNCH_RESULT","engineReady":false,"launchRequested":true})"},
      {"another identifier and a dead pid", LaunchInfo{path, "x", 0, true}, std::nullopt,
       R"({"ok":false,"reason":"UNEXPECTED_LAUNCH_RESULT","engineReady":false,"launchRequested":true})"},
      {"pid 0", LaunchInfo{path, QKInputBundleID, 0, false}, std::nullopt,
       R"({"ok":false,"reason":"APPLICATION_NOT_RUNNING","engineReady":false,"launchRequested":true})"},
      {"negative pid", LaunchInfo{path, QKInputBundleID, -1, false}, std::nullopt,
       R"({"ok":false,"reason":"APPLICATION_NOT_RUNNING","engineReady":false,"launchRequested":true})"},
      {"pid 1", LaunchInfo{path, QKInputBundleID, 1, false}, std::nullopt,
       R"({"ok":true,"reason":"LAUNCH_REQUEST_ACCEPTED","engineReady":false,"launchRequested":true,
           "processIdentifier":1})"},
      {"terminated", LaunchInfo{path, QKInputBundleID, 4321, true}, std::nullopt,
       R"({"ok":false,"reason":"APPLICATION_NOT_RUNNING","engineReady":false,"launchRequested":true})"},
  };
  for (const auto& c : cases) {
    LaunchState state;
    QKInputLaunchResultStep(state, path, c.info, c.error);
    EXPECT_TRUE(state.done) << c.what;
    ASSERT_TRUE(state.result) << c.what;
    EXPECT_EQ(*state.result, Value::parse(c.result)) << c.what;
  }
}

TEST(Launch, ResultStepIgnoresLateAndRepeatedAnswers) {
  const std::string path = "/a/OrvaneInput.app";
  LaunchState gaveUp;
  gaveUp.accepting = false;
  QKInputLaunchResultStep(gaveUp, path, LaunchInfo{path, QKInputBundleID, 9, false}, std::nullopt);
  EXPECT_FALSE(gaveUp.done);
  EXPECT_FALSE(gaveUp.result);

  LaunchState state;
  QKInputLaunchResultStep(state, path, std::nullopt, LaunchError{"D", 1});
  QKInputLaunchResultStep(state, path, LaunchInfo{path, QKInputBundleID, 9, false}, std::nullopt);
  ASSERT_TRUE(state.result);
  EXPECT_EQ((*state.result)["reason"], "APPLICATION_OPEN_FAILED");
}

TEST(Launch, SubmitDeliversTheAnswerOnTheMainThread) {
  ASSERT_TRUE(platform::runloop::RunLoop::isMainThread());
  std::thread::id answeredOn;
  bool answered = false;
  Opener fromAnotherThread = [](const std::string& bundlePath, LaunchCompletion completion) {
    std::thread([bundlePath, completion] {
      completion(LaunchInfo{bundlePath, QKInputBundleID, 77, false}, std::nullopt);
    }).detach();
  };
  QKInputSubmitLaunch("/x.app", fromAnotherThread, [&](std::optional<LaunchInfo> info, std::optional<LaunchError>) {
    answeredOn = std::this_thread::get_id();
    answered = info && info->pid == 77;
  });
  EXPECT_FALSE(answered);  // posted, not run, until the main loop runs
  platform::runloop::RunLoop::main().runUntil([&] { return answered; }, 5, 0.01);
  EXPECT_TRUE(answered);
  EXPECT_EQ(answeredOn, std::this_thread::get_id());

  // An opener that answers at once on the main thread runs the completion at once.
  bool direct = false;
  QKInputSubmitLaunch(
      "/x.app", [](const std::string&, LaunchCompletion completion) { completion(std::nullopt, std::nullopt); },
      [&](std::optional<LaunchInfo>, std::optional<LaunchError>) { direct = true; });
  EXPECT_TRUE(direct);
}

TEST(BundleFacts, InfoValuesOfTheWrongTypeCountAsMissing) {
  struct Case {
    const char* info;
    std::string identifier;
    std::optional<std::string> version;
    std::optional<std::string> executable;
    bool entry;
  } cases[] = {
      {R"({"CFBundleIdentifier":"a.b","CFBundleVersion":"128","CFBundleExecutable":"OrvaneInput"})", "a.b", "128",
       "OrvaneInput", true},
      {R"({"CFBundleIdentifier":7,"CFBundleVersion":128,"CFBundleExecutable":["x"]})", "", std::nullopt, std::nullopt,
       true},
      {R"({"CFBundleExecutable":""})", "", std::nullopt, std::nullopt, true},
      {R"({"CFBundleExecutable":"."})", "", std::nullopt, std::nullopt, true},
      {R"({"CFBundleExecutable":".."})", "", std::nullopt, std::nullopt, true},
      {R"({"CFBundleExecutable":"../../evil"})", "", std::nullopt, std::nullopt, true},
      {R"({"CFBundleExecutable":"MacOS/x"})", "", std::nullopt, std::nullopt, true},
      {R"({"CFBundleExecutable":"..x"})", "", std::nullopt, "..x", true},
      {R"({})", "", std::nullopt, std::nullopt, false},
      {R"([])", "", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    BundleFacts f = QKInputBundleFactsFromInfo(Value::parse(c.info));
    EXPECT_EQ(f.identifier, c.identifier) << c.info;
    EXPECT_EQ(f.version, c.version) << c.info;
    EXPECT_EQ(f.executable, c.executable) << c.info;
    EXPECT_EQ(f.executableEntry, c.entry) << c.info;
  }
  // Through the property-list reader, in both forms; damaged data gives empty facts.
  Value info = {{"CFBundleIdentifier", QKInputBundleID}, {"CFBundleVersion", "128"}};
  for (auto format : {platform::bundle::PlistFormat::xml, platform::bundle::PlistFormat::binary}) {
    std::string data = platform::bundle::serializePropertyList(info, format);
    EXPECT_EQ(QKInputBundleFactsFromData(data).identifier, QKInputBundleID);
    EXPECT_EQ(QKInputBundleFactsFromData(data.substr(0, data.size() / 2)).identifier, "");
  }
}
