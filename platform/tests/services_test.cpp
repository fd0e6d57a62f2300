// Services and sharing: the menus built from a bundle's NSServices, a provider reached through
// the system's call (in this process and from platform-sim), and AirDrop where the machine has it.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/runloop.h"
#include "platform/services.h"
#include "platform/sharing.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace services = platform::services;
namespace sharing = platform::sharing;
using nlohmann::json;
using platform::runloop::RunLoop;

namespace {

json entry(const std::string& title, const std::string& message) {
  return {{"NSMenuItem", {{"default", title}}},
          {"NSMessage", message},
          {"NSSendTypes", json::array({services::NSPasteboardTypeString})}};
}

// platform-sim run while this process's loop runs, so a provider here can answer it.
struct SimRun {
  int code = -1;
  std::string out;
};
SimRun simWhileRunning(const std::vector<std::string>& args) {
  platform::process::SpawnOptions options;
  options.arguments = args;
  options.output = platform::process::Stdio::pipe;
  options.error = platform::process::Stdio::null;
  auto child = platform::process::Process::spawn(nivola::testing::platformSimPath(), options);
  RunLoop::main().runUntil([&] { return !child.running(); }, 90);
  std::string out = platform::process::readAll(child.outputFd());
  const auto status = child.wait();
  return {status.exited ? status.code : -1, out};
}

class ServicesTest : public ::testing::Test {
 protected:
  const fs::path home = fs::canonical(nivola::testing::testHome());
  const fs::path bundle = home / "Provider.app";

  void SetUp() override {
    fs::create_directories(bundle / "Contents" / "MacOS");
    writeServices(json::array({entry("Shout", "shout"), entry("Whisper", "whisper")}));
    platform::testing::setMainBundlePath(bundle.string());
  }
  void TearDown() override {
    services::setServicesProvider({});
    platform::testing::setMainBundlePath(std::nullopt);
  }
  void writeServices(const json& declared) {
    platform::bundle::writePropertyList((bundle / "Contents" / "Info.plist").string(),
                                        {{"CFBundleIdentifier", "com.example.provider"}, {"NSServices", declared}},
                                        platform::bundle::PlistFormat::xml);
    platform::testing::setMainBundlePath(bundle.string());
  }
};

}  // namespace

TEST(ServicesPasteboard, StringOnlyForPlainTextInUTF8) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> data;
    std::optional<std::string> string;
  };
  const std::vector<Case> cases = {
      {"empty", std::nullopt, std::nullopt},
      {"text", std::pair{std::string(services::NSPasteboardTypeString), std::string("你好 a")}, "你好 a"},
      {"empty text", std::pair{std::string(services::NSPasteboardTypeString), std::string()}, ""},
      {"not UTF-8", std::pair{std::string(services::NSPasteboardTypeString), std::string("a\xFF")}, std::nullopt},
      {"another type", std::pair{std::string("public.png"), std::string("x")}, std::nullopt},
  };
  for (const Case& c : cases) {
    services::Pasteboard pasteboard;
    if (c.data) pasteboard.setData(c.data->first, c.data->second);
    EXPECT_EQ(pasteboard.string(), c.string) << c.name;
  }
}

TEST_F(ServicesTest, RefreshBuildsTheMenusFromTheBundlesEntries) {
  EXPECT_TRUE(services::menuEntries().empty());
  EXPECT_EQ(services::refreshCount(), 0);
  // Entries the system cannot show are left out.
  json declared = json::array({entry("Shout", "shout"),
                               entry("", "blank"),
                               entry("No message", ""),
                               "not a dict",
                               {{"NSMessage", "untitled"}},
                               entry("Whisper", "whisper")});
  declared[5]["NSUserData"] = "quiet";
  writeServices(declared);
  services::updateDynamicServices();
  auto entries = services::menuEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "Shout");
  EXPECT_EQ(entries[0].message, "shout");
  EXPECT_EQ(entries[0].sendTypes, std::vector<std::string>{services::NSPasteboardTypeString});
  EXPECT_EQ(entries[0].bundlePath, bundle.string());
  EXPECT_EQ(entries[0].bundleIdentifier, "com.example.provider");
  EXPECT_EQ(entries[1].userData, "quiet");
  EXPECT_EQ(services::refreshCount(), 1);

  // Another application's entries stay; a refresh replaces only the caller's own.
  platform::state::update("services", [](json& v) {
    v["menus"].push_back({{"title", "Other"}, {"message", "other"}, {"bundle", "/Other.app"}});
  });
  writeServices(json::array({entry("Shout louder", "shout")}));
  services::updateDynamicServices();
  entries = services::menuEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "Other");
  EXPECT_EQ(entries[1].title, "Shout louder");
  EXPECT_EQ(services::refreshCount(), 2);
}

TEST_F(ServicesTest, PerformReachesTheRunningProvidersMethod) {
  services::updateDynamicServices();
  EXPECT_FALSE(services::runningProvider(bundle.string()));
  services::Pasteboard pasteboard;
  pasteboard.setString("hello");
  // Nothing provides the services yet: nobody takes the call.
  auto result = services::performService("Shout", pasteboard, 5);
  EXPECT_FALSE(result.taken);
  EXPECT_EQ(result.provider, 0);

  std::vector<std::string> calls;
  services::setServicesProvider({{"shout", [&](const services::Pasteboard& given, const std::string& userData,
                                               std::optional<std::string>& error) {
                                    calls.push_back(given.string().value_or("<none>") + "|" + userData);
                                    if (given.string() == "fail") error = "cannot shout";
                                  }}});
  EXPECT_EQ(services::runningProvider(bundle.string()), ::getpid());

  // By title and by message.
  result = services::performService("Shout", pasteboard, 30);
  EXPECT_TRUE(result.taken);
  EXPECT_EQ(result.provider, ::getpid());
  EXPECT_FALSE(result.error);
  result = services::performService("shout", pasteboard, 30);
  EXPECT_TRUE(result.taken);
  pasteboard.setString("fail");
  result = services::performService("Shout", pasteboard, 30);
  EXPECT_TRUE(result.taken);
  EXPECT_EQ(result.error, "cannot shout");
  EXPECT_EQ(calls, (std::vector<std::string>{"hello|", "hello|", "fail|"}));

  // A message the provider has no method for is not taken; an item no menu shows is an error.
  result = services::performService("Whisper", pasteboard, 30);
  EXPECT_FALSE(result.taken);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_THROW(services::performService("Sing", pasteboard, 30), std::invalid_argument);

  // Withdrawn: no provider runs any more.
  services::setServicesProvider({});
  EXPECT_FALSE(services::runningProvider(bundle.string()));
  EXPECT_FALSE(services::performService("Shout", pasteboard, 5).taken);
  EXPECT_EQ(calls.size(), 3u);
}

// What a provider record's pid is held by: only a process of this account that has not ended
// provides. Another account's process counts as gone although root may signal it, and so does a
// provider killed but not reaped; a stopped one still provides.
TEST_F(ServicesTest, OnlyALiveProcessOfThisAccountProvides) {
  services::updateDynamicServices();
  struct Child {
    pid_t pid = -1;
    ~Child() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  // A child that sleeps until killed, as `user` when given; one that ends at once otherwise.
  const auto start = [](std::optional<uid_t> user, bool ends) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                   ::setresuid(*user, *user, *user) != 0))
        ::_exit(3);
      if (ends) ::_exit(0);
      for (;;) ::pause();
    }
    return pid;
  };
  const auto state = nivola::testing::processState;
  const auto settle = [&](pid_t pid, char wanted) {
    for (int i = 0; i < 500 && state(pid) != wanted; ++i) ::usleep(10'000);
    return state(pid) == wanted;
  };
  struct Case {
    const char* name;
    std::optional<uid_t> user;
    bool ends;
    bool stop;
    char settled;  // the state /proc shows before the record is looked at
    bool provides;
  };
  const std::vector<Case> cases = {
      {"a process of ours", std::nullopt, false, false, 'S', true},
      {"a stopped process of ours", std::nullopt, false, true, 'T', true},
      {"a process of ours killed but not reaped", std::nullopt, true, false, 'Z', false},
      {"another account's process", uid_t{65534}, false, false, 'S', false},
  };
  services::Pasteboard pasteboard;
  pasteboard.setString("hello");
  for (const Case& c : cases) {
    if (c.user && ::geteuid() != 0) continue;  // only root can start another account's process
    Child child{start(c.user, c.ends)};
    ASSERT_GT(child.pid, 0) << c.name;
    if (c.stop) ::kill(child.pid, SIGSTOP);
    ASSERT_TRUE(settle(child.pid, c.settled)) << c.name << ": " << state(child.pid);
    platform::state::update("services", [&](json& v) { v["providers"][bundle.string()] = child.pid; });
    EXPECT_EQ(services::runningProvider(bundle.string()).has_value(), c.provides) << c.name;
    if (!c.provides) {
      // Nobody is waited for: the call is answered at once.
      const double started = platform::clock::uptimeSeconds();
      const auto result = services::performService("Shout", pasteboard, 30);
      EXPECT_FALSE(result.taken) << c.name;
      EXPECT_EQ(result.error, "no provider runs") << c.name;
      EXPECT_LT(platform::clock::uptimeSeconds() - started, 5) << c.name;
      // Nor does it keep its record from a process that provides.
      services::setServicesProvider({{"shout", [](const auto&, const auto&, auto&) {}}});
      EXPECT_EQ(services::runningProvider(bundle.string()), ::getpid()) << c.name;
      services::setServicesProvider({});
    }
  }
}

// One provider per bundle: a second process providing the same bundle's services leaves the
// first one's record, and withdrawing removes only a record that names the withdrawing process.
TEST_F(ServicesTest, ASecondProviderNeitherTakesNorRemovesTheFirstsRecord) {
  const pid_t first = ::fork();
  if (first == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(first, 0);
  platform::state::update("services", [&](json& v) { v["providers"][bundle.string()] = first; });
  services::setServicesProvider({{"shout", [](const auto&, const auto&, auto&) {}}});
  EXPECT_EQ(services::runningProvider(bundle.string()), first);
  services::setServicesProvider({});
  EXPECT_EQ(services::runningProvider(bundle.string()), first);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // Once the first has ended, the next to provide takes the record.
  services::setServicesProvider({{"shout", [](const auto&, const auto&, auto&) {}}});
  EXPECT_EQ(services::runningProvider(bundle.string()), ::getpid());
}

TEST_F(ServicesTest, PlatformSimListsAndPerforms) {
  services::updateDynamicServices();
  std::vector<std::optional<std::string>> texts;
  services::setServicesProvider({{"shout", [&](const services::Pasteboard& given, const std::string&,
                                               std::optional<std::string>&) { texts.push_back(given.string()); }}});
  const std::string sim = nivola::testing::platformSimPath();

  SimRun listed = simWhileRunning({"services", "list"});
  ASSERT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, json({{"title", "Shout"},
                              {"message", "shout"},
                              {"sendTypes", {services::NSPasteboardTypeString}},
                              {"bundle", bundle.string()},
                              {"identifier", "com.example.provider"},
                              {"running", true}})
                                .dump() +
                            "\n" +
                            json({{"title", "Whisper"},
                                  {"message", "whisper"},
                                  {"sendTypes", {services::NSPasteboardTypeString}},
                                  {"bundle", bundle.string()},
                                  {"identifier", "com.example.provider"},
                                  {"running", true}})
                                .dump() +
                            "\n");

  SimRun performed = simWhileRunning({"services", "perform", "Shout", "--text", "你好"});
  EXPECT_EQ(performed.code, 0);
  EXPECT_EQ(json::parse(performed.out), json({{"taken", true}, {"provider", ::getpid()}, {"error", nullptr}}));
  // Bytes that are no UTF-8 text reach the provider as a pasteboard without a string.
  EXPECT_EQ(simWhileRunning({"services", "perform", "Shout", "--text", "a\xFF"}).code, 0);
  EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{"你好", std::nullopt}));

  const SimRun untaken = simWhileRunning({"services", "perform", "Whisper", "--text", "x"});
  EXPECT_EQ(untaken.code, 1);
  EXPECT_EQ(json::parse(untaken.out).value("taken", true), false);
  EXPECT_EQ(simWhileRunning({"services", "perform", "Sing", "--text", "x"}).code, 1);
  EXPECT_EQ(simWhileRunning({"services", "perform", "Shout"}).code, 2);

  services::setServicesProvider({});
  listed = simWhileRunning({"services", "list"});
  EXPECT_NE(listed.out.find("\"running\":false"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("\"running\":true"), std::string::npos) << listed.out;
  EXPECT_EQ(simWhileRunning({"services", "perform", "Shout", "--text", "x"}).code, 1);
  EXPECT_EQ(texts.size(), 2u);
}

// The call and its answer travel through sockets in the state folder under HOME, whatever its
// length: from this process and from platform-sim.
TEST_F(ServicesTest, PerformReachesTheProviderUnderALongHome) {
  const nivola::testing::LongHome longHome(200);
  services::updateDynamicServices();
  std::vector<std::optional<std::string>> texts;
  services::setServicesProvider({{"shout", [&](const services::Pasteboard& given, const std::string&,
                                               std::optional<std::string>&) { texts.push_back(given.string()); }}});
  services::Pasteboard pasteboard;
  pasteboard.setString("near");
  const auto result = services::performService("Shout", pasteboard, 30);
  EXPECT_TRUE(result.taken);
  EXPECT_EQ(result.provider, ::getpid());
  const SimRun performed = simWhileRunning({"services", "perform", "Shout", "--text", "far"});
  EXPECT_EQ(performed.code, 0);
  EXPECT_EQ(json::parse(performed.out, nullptr, false),
            json({{"taken", true}, {"provider", ::getpid()}, {"error", nullptr}}));
  EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{"near", "far"}));
  services::setServicesProvider({});
}

TEST(Sharing, AirDropOnlyWhereTheMachineHasIt) {
  platform::state::remove("sharing");
  platform::state::unsetValue("system", "airDrop");
  EXPECT_FALSE(sharing::SharingService::named(sharing::NSSharingServiceNameSendViaAirDrop));
  platform::state::setValue("system", "airDrop", true);
  const auto airDrop = sharing::SharingService::named(sharing::NSSharingServiceNameSendViaAirDrop);
  ASSERT_TRUE(airDrop);
  EXPECT_EQ(airDrop->name(), sharing::NSSharingServiceNameSendViaAirDrop);
  // No other service is offered, whatever the machine.
  EXPECT_FALSE(sharing::SharingService::named("com.apple.share.Mail.compose"));
  EXPECT_FALSE(sharing::SharingService::named(""));

  EXPECT_TRUE(sharing::performed().empty());
  airDrop->perform({"/a b.txt", "/c"});
  const json log = sharing::performed();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["service"], sharing::NSSharingServiceNameSendViaAirDrop);
  EXPECT_EQ(log[0]["items"], json::array({"/a b.txt", "/c"}));
  EXPECT_EQ(log[0]["pid"], ::getpid());

  // What platform-sim shows is that record; `set system airDrop false` takes the service away.
  const SimRun shown = simWhileRunning({"share", "log"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(json::parse(shown.out), log[0]);
  EXPECT_EQ(simWhileRunning({"set", "system", "airDrop", "false"}).code, 0);
  EXPECT_FALSE(sharing::SharingService::named(sharing::NSSharingServiceNameSendViaAirDrop));
}
