// The controller's and the shell's rules that need no engine: the probe record and its children,
// whether the own mode counts as selected, the key bubble's activity, the roles of the command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shell/controller.h"
#include "shell/shell.h"

#include "platform/clock.h"
#include "platform/runloop.h"
#include "platform/testing.h"
#include "test_support.h"

namespace orvane {
namespace {

using nlohmann::json;
using Outcome = QKStatusSourceRecord::Outcome;

// ---- the probe record ----

TEST(StatusSourceRecord, ResetKeepsWhatOutlivesAGeneration) {
  QKStatusSourceRecord r;
  r.generation = 4;
  r.lastContext = 9;
  r.verifiedContext = 9;
  r.validUntil = 20;
  r.nextProbe = 15;
  r.relaunchAfter = 11;
  r.failures = 2;
  r.running = true;
  r.gaveUp = true;
  r.secureSeen = true;
  r.ownSeen = true;
  r.reset();
  EXPECT_EQ(r.generation, 5u);
  EXPECT_EQ(r.verifiedContext, 0u);
  EXPECT_EQ(r.validUntil, 0);
  EXPECT_EQ(r.nextProbe, 0);
  EXPECT_EQ(r.failures, 0);
  EXPECT_FALSE(r.gaveUp);
  EXPECT_EQ(r.lastContext, 9u);
  EXPECT_EQ(r.relaunchAfter, 11);
  EXPECT_TRUE(r.running);
  EXPECT_TRUE(r.secureSeen);
  EXPECT_TRUE(r.ownSeen);
}

TEST(StatusSourceRecord, LaunchesOnlyWhenEverythingAllows) {
  struct Case {
    const char* name;
    bool secure;
    std::uint64_t context;
    bool own;
    bool running;
    bool gaveUp;
    double nextProbe;
    double relaunchAfter;
    bool launch;
  };
  const Case cases[] = {
      {"all clear", false, 7, false, false, false, 0, 0, true},
      {"secure input", true, 7, false, false, false, 0, 0, false},
      {"no live context", false, 0, false, false, false, 0, 0, false},
      {"registry reports the own mode", false, 7, true, false, false, 0, 0, false},
      {"a probe is running", false, 7, false, true, false, 0, 0, false},
      {"gave up", false, 7, false, false, true, 0, 0, false},
      {"before the next probe", false, 7, false, false, false, 10.5, 0, false},
      {"within a second of the last launch", false, 7, false, false, false, 0, 10.5, false},
      {"at the next probe time", false, 7, false, false, false, 10, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QKStatusSourceRecord r;
    r.lastContext = c.context;  // same context as last tick: no reset
    r.running = c.running;
    r.gaveUp = c.gaveUp;
    r.nextProbe = c.nextProbe;
    r.relaunchAfter = c.relaunchAfter;
    EXPECT_EQ(r.tick(c.secure, c.context, c.own, 10), c.launch);
  }
}

TEST(StatusSourceRecord, ResetsOnANewContextSecureInputAndTheOwnMode) {
  QKStatusSourceRecord r;
  r.gaveUp = true;
  r.lastContext = 5;
  EXPECT_FALSE(r.tick(false, 5, false, 1)) << "gave up, same context";
  EXPECT_TRUE(r.tick(false, 6, false, 1)) << "a new context starts over";
  EXPECT_EQ(r.lastContext, 6u);
  const auto g = r.generation;
  r.tick(true, 6, false, 2);
  EXPECT_EQ(r.generation, g + 1) << "secure input turning on";
  r.tick(true, 6, false, 3);
  EXPECT_EQ(r.generation, g + 1) << "staying on resets nothing";
  EXPECT_TRUE(r.secureSeen);
  r.tick(false, 6, true, 4);
  EXPECT_EQ(r.generation, g + 2) << "the registry starting to report the own mode";
  r.tick(false, 6, true, 5);
  EXPECT_EQ(r.generation, g + 2);
  EXPECT_TRUE(r.ownSeen);
}

TEST(StatusSourceRecord, Outcomes) {
  QKStatusSourceRecord r;
  r.lastContext = 42;
  r.launched(100);
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.relaunchAfter, 101);
  r.complete(Outcome::selected, r.generation, 100.5);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.verifiedContext, 42u);
  EXPECT_EQ(r.validUntil, 115.5);
  EXPECT_EQ(r.nextProbe, 110.5);

  r.launched(111);
  r.complete(Outcome::notSelected, r.generation, 111.2);
  EXPECT_EQ(r.verifiedContext, 0u);
  EXPECT_EQ(r.validUntil, 0);
  EXPECT_TRUE(r.gaveUp);
  EXPECT_EQ(r.failures, 0) << "a no is an answer, not a failure";
}

TEST(StatusSourceRecord, ThreeFailuresGiveUpUntilAReset) {
  QKStatusSourceRecord r;
  r.lastContext = 3;
  double now = 10;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(r.tick(false, 3, false, now)) << "attempt " << i;
    r.launched(now);
    r.complete(Outcome::failed, r.generation, now + 0.1);
    EXPECT_EQ(r.failures, i);
    EXPECT_DOUBLE_EQ(r.nextProbe, now + 2.1);
    EXPECT_FALSE(r.tick(false, 3, false, now + 2)) << "retried only after 2 s";
    now += 2.2;
  }
  EXPECT_TRUE(r.gaveUp);
  EXPECT_FALSE(r.tick(false, 3, false, now + 100));
  r.reset();  // the input-source change notification
  EXPECT_TRUE(r.tick(false, 3, false, now + 100));
}

TEST(StatusSourceRecord, AnAnswerFromAnOldGenerationOnlyClearsRunning) {
  QKStatusSourceRecord r;
  r.lastContext = 3;
  r.launched(10);
  const auto launchGeneration = r.generation;
  ASSERT_TRUE(r.tick(false, 4, false, 10.5) == false);  // context changed: reset while running
  r.complete(Outcome::selected, launchGeneration, 11);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.verifiedContext, 0u);
  EXPECT_EQ(r.validUntil, 0);
  // A completion without a running probe (a second report) changes nothing.
  r.complete(Outcome::failed, r.generation, 12);
  EXPECT_EQ(r.failures, 0);
}

TEST(StatusSourceRecord, ProbeChildEnds) {
  EXPECT_EQ(probeOutcome(true, 0), Outcome::selected);
  EXPECT_EQ(probeOutcome(true, 1), Outcome::notSelected);
  EXPECT_EQ(probeOutcome(true, 2), Outcome::failed);
  EXPECT_EQ(probeOutcome(true, 127), Outcome::failed);
  EXPECT_EQ(probeOutcome(false, 0), Outcome::failed) << "ended by a signal";
}

// ---- statusSourceIsSelected ----

TEST(StatusSourceIsSelected, BelowAndFrom27) {
  const json visible = {{"visible", true}, {"context", 77}};
  const json hidden = {{"visible", false}, {"context", 77}};
  QKStatusSourceRecord verified;
  verified.verifiedContext = 77;
  verified.validUntil = 11;
  QKStatusSourceRecord other = verified;
  other.verifiedContext = 78;
  const QKStatusSourceRecord none;
  struct Case {
    const char* name;
    int os;
    bool registry;
    bool secure;
    const json& metadata;
    const QKStatusSourceRecord& record;
    double now;
    bool selected;
  };
  const Case cases[] = {
      {"26: registry yes", 26, true, false, visible, none, 10, true},
      {"26: registry no, probe verified", 26, false, false, visible, verified, 10, false},
      {"26: secure input does not matter", 26, true, true, visible, none, 10, true},
      {"27: registry yes", 27, true, false, visible, none, 10, true},
      {"27: registry yes, secure input", 27, true, true, visible, verified, 10, false},
      {"27: registry no, verified, valid another second", 27, false, false, visible, verified, 10, true},
      {"27: registry no, verified, validity over", 27, false, false, visible, verified, 11, false},
      {"27: registry no, another context verified", 27, false, false, visible, other, 10, false},
      {"27: registry no, nothing verified", 27, false, false, visible, none, 10, false},
      {"27: registry no, not visible", 27, false, false, hidden, verified, 10, false},
      {"28: registry no, verified", 28, false, false, visible, verified, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusSourceIsSelected(c.registry, c.metadata, c.record, c.os, c.secure, c.now), c.selected);
  }
}

TEST(LiveStatusContext, OnlyAVisibleMetadataHasOne) {
  EXPECT_EQ(liveStatusContext({{"visible", true}, {"context", 12}}), 12u);
  EXPECT_EQ(liveStatusContext({{"visible", true}, {"context", 18446744073709551615ull}}), 18446744073709551615ull);
  EXPECT_EQ(liveStatusContext({{"visible", false}, {"context", 12}}), 0u);
  EXPECT_EQ(liveStatusContext({{"visible", 1}, {"context", 12}}), 0u) << "a number is not true";
  EXPECT_EQ(liveStatusContext({{"visible", true}}), 0u);
  EXPECT_EQ(liveStatusContext({{"visible", true}, {"context", -3}}), 0u);
  // The scene record's one rule: a whole number written with a point counts, a fraction does not.
  EXPECT_EQ(liveStatusContext({{"visible", true}, {"context", 12.0}}), 12u);
  EXPECT_EQ(liveStatusContext({{"visible", true}, {"context", 12.5}}), 0u);
  EXPECT_EQ(liveStatusContext({{"visible", true}, {"context", "12"}}), 0u);
  EXPECT_EQ(liveStatusContext(json::array()), 0u);
}

// ---- the key bubble's activity ----

TEST(KeyBubbleActivity, ExactlyOneCounterByOne) {
  const json before = {{"visible", true}, {"context", 9}, {"pulse", 10}, {"group", 4}};
  struct Case {
    const char* name;
    json after;
    bool activity;
  };
  const Case cases[] = {
      {"pulse + 1", {{"visible", true}, {"context", 9}, {"pulse", 11}, {"group", 4}}, true},
      {"group + 1", {{"visible", true}, {"context", 9}, {"pulse", 10}, {"group", 5}}, true},
      {"both moved", {{"visible", true}, {"context", 9}, {"pulse", 11}, {"group", 5}}, false},
      {"pulse + 2", {{"visible", true}, {"context", 9}, {"pulse", 12}, {"group", 4}}, false},
      {"nothing moved", {{"visible", true}, {"context", 9}, {"pulse", 10}, {"group", 4}}, false},
      {"pulse went back", {{"visible", true}, {"context", 9}, {"pulse", 9}, {"group", 4}}, false},
      {"another context", {{"visible", true}, {"context", 10}, {"pulse", 11}, {"group", 4}}, false},
      {"not visible", {{"visible", false}, {"context", 9}, {"pulse", 11}, {"group", 4}}, false},
      {"visible as a number", {{"visible", 1}, {"context", 9}, {"pulse", 11}, {"group", 4}}, false},
      {"no group", {{"visible", true}, {"context", 9}, {"pulse", 11}}, false},
      {"context 0", {{"visible", true}, {"context", 0}, {"pulse", 11}, {"group", 4}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto activity = keyBubbleActivity(before, c.after);
    ASSERT_EQ(activity.has_value(), c.activity);
    if (activity) {
      EXPECT_EQ(*activity, json({{"context", 9}, {"pulse", c.after["pulse"]}, {"group", c.after["group"]}}));
    }
  }
  EXPECT_FALSE(keyBubbleActivity({{"visible", true}, {"context", 9}, {"pulse", 10}},
                                 {{"visible", true}, {"context", 9}, {"pulse", 11}, {"group", 4}}))
      << "a counter missing before";
}

// ---- roles ----

TEST(ShellRoles, FromTheCommandLine) {
  using shell::Role;
  struct Case {
    std::vector<std::string> arguments;
    Role role;
  };
  const Case cases[] = {
      {{}, Role::inputMethod},
      {{"--probe-status-source"}, Role::probe},
      {{"--status"}, Role::control},
      {{"--bogus"}, Role::control},
      {{"--"}, Role::control},
      {{"-x"}, Role::inputMethod},
      {{"status"}, Role::inputMethod},
      {{"--status", "--launch"}, Role::inputMethod},
      {{"--probe-status-source", "x"}, Role::inputMethod},
      {{"-psn_0_12345"}, Role::inputMethod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(shell::roleFor(c.arguments), c.role);
  }
}

// ---- the scene loop's timer ----

TEST(SceneLoopTimer, TicksEveryTenthOfASecond) {
  // The pinned clock moves from one deadline to the next.
  platform::testing::setUptime(1000);
  auto& main = platform::runloop::RunLoop::main();
  int ticks = 0;
  const auto timer = shell::scheduleSceneLoop([&ticks] { ++ticks; });
  main.runFor(0.09);
  EXPECT_EQ(ticks, 0);
  main.runFor(0.96);
  EXPECT_EQ(ticks, 10) << "in the first 1.05 s";
  main.cancelTimer(timer);
  platform::testing::resetClock();
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// ---- probe children ----

// A probe child standing in for the own executable: a shell script with the given body.
std::string probeScript(const std::string& body) {
  static int count = 0;
  static const auto folder = nivola::testing::makeTemporaryFolder();
  const auto path = folder / ("probe-" + std::to_string(++count));
  nivola::testing::writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path.string();
}

// Launches a probe of `executable` and runs the main loop until its outcome came in.
QKStatusSourceRecord probeOnce(QKStatusSourceRecord record, const std::string& executable, double timeout = 10) {
  shell::launchStatusProbeOf(record, executable);
  platform::runloop::RunLoop::main().runUntil([&] { return !record.running; }, timeout);
  return record;
}

TEST(StatusProbeChild, HowItEndsIsTheAnswer) {
  // The child gets the one option, with its output and errors going nowhere.
  const std::string asked =
      "[ $# = 1 ] && [ \"$1\" = --probe-status-source ] && [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
      "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || exit 3\n";
  struct Case {
    const char* name;
    std::string executable;
    bool verified;
    bool gaveUp;
    int failures;
  };
  const Case cases[] = {
      {"exit 0: selected", probeScript(asked + "exit 0"), true, false, 0},
      {"exit 1: not selected", probeScript(asked + "exit 1"), false, true, 0},
      {"exit 2: failed", probeScript(asked + "exit 2"), false, false, 1},
      {"killed: failed", probeScript(asked + "kill -KILL $$"), false, false, 1},
      {"cannot start: failed", "/nonexistent/OrvaneInput", false, false, 1},
      {"no executable: failed", "", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QKStatusSourceRecord record;
    record.lastContext = 21;
    const auto after = probeOnce(record, c.executable);
    ASSERT_FALSE(after.running);
    EXPECT_EQ(after.verifiedContext, c.verified ? 21u : 0u);
    EXPECT_EQ(after.gaveUp, c.gaveUp);
    EXPECT_EQ(after.failures, c.failures);
    EXPECT_GT(after.relaunchAfter, 0) << "no second launch within a second";
  }
}

TEST(StatusProbeChild, AChildThatHangsIsEndedAfterTwoSecondsAndThreeGiveUp) {
  // Side by side: a child that ends at the watchdog's SIGTERM, and one that ignores it.
  struct Case {
    const char* name;
    std::string pidFile;
    std::string executable;
    QKStatusSourceRecord record;
  };
  std::vector<Case> cases;
  for (const auto& [name, trap] : {std::pair{"ends on SIGTERM", ""}, std::pair{"ignores SIGTERM", "trap '' TERM\n"}}) {
    const std::string pidFile = (nivola::testing::makeTemporaryFolder() / "pid").string();
    cases.push_back({name, pidFile, probeScript("echo $$ > " + pidFile + "\n" + trap + "exec sleep 30"), {}});
    cases.back().record.lastContext = 8;
  }
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const double start = platform::clock::uptimeSeconds();
    for (auto& c : cases) shell::launchStatusProbeOf(c.record, c.executable);
    platform::runloop::RunLoop::main().runUntil(
        [&] { return std::none_of(cases.begin(), cases.end(), [](const Case& c) { return c.record.running; }); }, 15);
    const double took = platform::clock::uptimeSeconds() - start;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_FALSE(c.record.running) << "the watchdog ended it";
      EXPECT_EQ(c.record.failures, i);
      // Gone for good, not left running in the background.
      const pid_t pid = std::stoi(nivola::testing::readFile(c.pidFile));
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "pid " << pid;
    }
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 8);
  }
  for (const auto& c : cases) EXPECT_TRUE(c.record.gaveUp) << c.name;
}

TEST(StatusProbeChild, EndsWhenItsCallerIsKilled) {
  const std::string pidFile = (nivola::testing::makeTemporaryFolder() / "pid").string();
  const std::string executable =
      probeScript("echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile + "\nexec sleep 60");
  const pid_t caller = ::fork();
  if (caller == 0) {
    QKStatusSourceRecord record;
    shell::launchStatusProbeOf(record, executable);
    for (;;) ::pause();
  }
  ASSERT_GT(caller, 0);
  pid_t probe = 0;
  for (int i = 0; i < 200 && probe == 0; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(pidFile, ec)) probe = std::stoi(nivola::testing::readFile(pidFile));
    if (probe == 0) ::usleep(50'000);
  }
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  ASSERT_GT(probe, 0) << "the probe never started";
  // Gone, or only waiting to be reaped by whoever took it over.
  auto running = [probe] {
    std::string stat;
    try {
      stat = nivola::testing::readFile("/proc/" + std::to_string(probe) + "/stat");
    } catch (const std::exception&) {
      return false;
    }
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  };
  for (int i = 0; i < 200 && running(); ++i) ::usleep(50'000);
  const bool survived = running();
  if (survived) ::kill(probe, SIGKILL);
  EXPECT_FALSE(survived) << "the probe outlived the killed process that started it";
}

TEST(StatusProbeChild, AnAnswerForAnOldGenerationIsIgnored) {
  QKStatusSourceRecord record;
  record.lastContext = 5;
  shell::launchStatusProbeOf(record, probeScript("sleep 0.3; exit 0"));
  record.reset();  // the input source changed while it ran
  platform::runloop::RunLoop::main().runUntil([&] { return !record.running; }, 10);
  EXPECT_FALSE(record.running);
  EXPECT_EQ(record.verifiedContext, 0u);
}

}  // namespace
}  // namespace orvane
