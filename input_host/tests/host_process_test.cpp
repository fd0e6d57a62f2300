// The built Orvane.InputHost driven through its pipes: ready line, framing, limits, command
// line and exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "input_host/host.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace orvane::testing;
using nivola::testing::ProgramResult;
using nivola::testing::runProgram;

const std::string kFatal = "{\"error\":\"ENGINE_INITIALIZATION_FAILED\",\"event\":\"error\"}\n";

std::string host() { return (distDir() / "Orvane.InputHost").string(); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated output line";
    if (end == std::string::npos) break;
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

std::string rejected(int id) {
  return "{\"error\":\"REQUEST_REJECTED\",\"id\":" + std::to_string(id) + ",\"ok\":false}";
}

void expectReady(const std::string& line) {
  EXPECT_EQ(line.rfind("{\"event\":\"ready\",\"result\":{\"protocol\":1,\"schema\":\"orvane\",\"version\":", 0), 0u)
      << line;
  const json ready = json::parse(line);
  EXPECT_EQ(ready.at("result").size(), 3u);
  EXPECT_FALSE(ready.at("result").contains("latencyMs"));
}

TEST(HostProcessTest, AnswersEveryLineInOrderUntilAnOverLongLine) {
  const std::string user = (nivola::testing::testHome() / "user").string();
  std::string exact = "{\"id\":9,\"method\":\"ping\"}";
  exact.append(input_host::kMaxLineBytes - exact.size(), ' ');
  const std::string input = std::string("{\"id\":\"abc\",\"method\":\"ping\"}\n") +
                            "{\"method\":\"ping\",\"id\":{\"z\":1,\"a\":[true,null]}}\n"
                            "\n"
                            "[]\n"
                            "{\"method\":\"ping\"}\n"
                            "{\"id\":7.9,\"method\":\"nope\"}\n"
                            "{\"id\":true,\"method\":\"nope\"}\n"
                            "{\"id\":\"s\",\"method\":\"nope\"}\n" +
                            exact + "\n" + exact + " \n" + "{\"id\":10,\"method\":\"ping\"}\n";

  const ProgramResult run = runProgram({host(), "--user-data", user}, {.input = input});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> out = lines(run.out);
  ASSERT_EQ(out.size(), 10u) << run.out;
  expectReady(out[0]);
  EXPECT_EQ(out[1].rfind("{\"id\":\"abc\",\"ok\":true,\"result\":{\"latencyMs\":", 0), 0u) << out[1];
  EXPECT_EQ(out[2].rfind("{\"id\":{\"a\":[true,null],\"z\":1},\"ok\":true,\"result\":{", 0), 0u) << out[2];
  EXPECT_EQ(out[3], rejected(0));
  EXPECT_EQ(out[4], rejected(0));
  EXPECT_EQ(out[5], rejected(0));
  EXPECT_EQ(out[6], rejected(7));
  EXPECT_EQ(out[7], rejected(1));
  EXPECT_EQ(out[8], rejected(0));
  EXPECT_EQ(out[9].rfind("{\"id\":9,\"ok\":true,", 0), 0u) << out[9];
  EXPECT_TRUE(fs::is_regular_file(nivola::testing::testHome() / "user" / "orvane-data-version"));
}

TEST(HostProcessTest, EndOfInputEndsCleanlyAndAFinalLineNeedsNoNewline) {
  const fs::path user = nivola::testing::testHome() / "user";
  ProgramResult run = runProgram({host(), "--user-data", user.string()});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(lines(run.out).size(), 1u);
  expectReady(lines(run.out)[0]);

  // Second start on the same data, through a link to the program and a relative user folder.
  const fs::path link = nivola::testing::testHome() / "bin" / "host-link";
  fs::create_directories(link.parent_path());
  fs::create_symlink(host(), link);
  run = runProgram({link.string(), "--user-data", "user"},
                   {.input = "{\"id\":1,\"method\":\"ping\"}", .workingDirectory = nivola::testing::testHome()});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(lines(run.out).size(), 2u) << run.out;
  EXPECT_EQ(lines(run.out)[1].rfind("{\"id\":1,\"ok\":true,", 0), 0u);
}

TEST(HostProcessTest, AStartOnUserDataAnotherHostHoldsIsRefusedAndSaysWhy) {
  const fs::path user = nivola::testing::testHome() / "user";
  nivola::testing::RunningProgram first({host(), "--user-data", user.string()});
  const auto ready = first.readLine(60);
  ASSERT_TRUE(ready);
  expectReady(*ready);

  const ProgramResult second = runProgram({host(), "--user-data", user.string()}, {.input = ""});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.out, orvane::input_host::fatalLine());
  EXPECT_EQ(second.err, "Orvane.InputHost: User data is in use by another engine\n");
  first.writeLine(R"({"id":1,"method":"ping"})");
  const auto answer = first.readLine(10);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("{\"id\":1,\"ok\":true,", 0), 0u) << *answer;
  EXPECT_EQ(first.finish(), 0);
}

TEST(HostProcessTest, AReadErrorEndsLikeTheEndOfInput) {
  // Reading a folder fails with EISDIR once the loop starts.
  const fs::path user = nivola::testing::testHome() / "user";
  const ProgramResult run =
      runProgram({host(), "--user-data", user.string()}, {.inputFile = nivola::testing::testHome()});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> out = lines(run.out);
  ASSERT_EQ(out.size(), 1u) << run.out;
  expectReady(out[0]);
}

TEST(HostProcessTest, ClosedStandardStreamsTakeNoFileOfTheEngine) {
  // With a standard descriptor closed, the engine's first file must not take its number: read as
  // requests, or written into by the replies. A closed input is the end of input; replies to a
  // closed output go nowhere.
  struct Case {
    const char* redirections;
    bool inputOpen;
    bool outputOpen;
  };
  const std::vector<Case> cases = {
      {"<&-", false, true},      {">&-", true, false},           {"2>&-", true, true},
      {"<&- >&-", false, false}, {"<&- >&- 2>&-", false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    const fs::path user = nivola::testing::testHome() / ("user" + std::to_string(index++));
    // Twice: a fresh start, then one that opens the deployed files.
    for (int start = 0; start < 2; ++start) {
      const ProgramResult run = runProgram(
          {"/bin/sh", "-c", std::string("exec \"$0\" --user-data \"$1\" ") + c.redirections, host(), user.string()},
          {.input = "{\"id\":1,\"method\":\"ping\"}\n"});
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.err, "");
      const std::vector<std::string> out = lines(run.out);
      const std::size_t expected = c.outputOpen ? (c.inputOpen ? 2 : 1) : 0;
      EXPECT_EQ(out.size(), expected) << run.out;
      if (out.size() != expected || expected == 0) continue;
      expectReady(out[0]);
      if (expected == 2) {
        EXPECT_EQ(out[1].rfind("{\"id\":1,\"ok\":true,", 0), 0u) << out[1];
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(user)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(readFile(entry.path()).find("\"protocol\""), std::string::npos) << entry.path();
      }
    }
  }
}

TEST(HostProcessTest, BadCommandLinesGiveOnlyTheFatalEvent) {
  const std::string user = (nivola::testing::testHome() / "user").string();
  const std::vector<std::vector<std::string>> commandLines = {
      {host()},
      {host(), "--user-data"},
      {host(), "--user-data", user, "extra"},
      {host(), "--user-dat", user},
      {host(), "--User-data", user},
      {host(), "--user-data=" + user},
      {host(), "", user},
  };
  for (const auto& argv : commandLines) {
    const ProgramResult run = runProgram(argv, {.input = "{\"id\":1,\"method\":\"ping\"}\n"});
    EXPECT_EQ(run.exitStatus, 1) << argv.size();
    EXPECT_EQ(run.out, kFatal);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(fs::exists(user));
}

TEST(HostProcessTest, FailedStartUpGivesTheFatalEvent) {
  // A copy of the program whose data lacks a dictionary table and its source.
  const fs::path app = makeApplicationRoot(nivola::testing::testHome() / "app", "rev");
  fs::remove(app / "data" / "build" / "orvane_english.table.bin");
  fs::remove(app / "data" / "orvane_english.dict.yaml");
  fs::copy_file(host(), app / "Orvane.InputHost");
  const fs::path user = nivola::testing::testHome() / "user";

  const ProgramResult run = runProgram({(app / "Orvane.InputHost").string(), "--user-data", user.string()},
                                       {.input = "{\"id\":1,\"method\":\"ping\"}\n"});

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, kFatal);
  // librime logged why to its files; nothing reaches standard error.
  EXPECT_EQ(run.err, "");
  std::string logged;
  for (const auto& entry : fs::directory_iterator(user / "logs")) {
    if (entry.path().filename().string().find(".log.ERROR.") != std::string::npos) logged += readFile(entry.path());
  }
  EXPECT_NE(logged.find("orvane_english"), std::string::npos) << "no error was logged:\n" << logged;
  EXPECT_FALSE(fs::exists(user / "orvane-data-version"));
}

// librime's errors go to its log files or nowhere: not to standard error, never into the
// replies on standard output, and to no other place. glog takes GLOG_* variables from the
// environment that send every message to either stream, mail it through a program or link it
// from another folder, and it complains on standard error about each log file it cannot create.
TEST(HostProcessTest, LibraryLogsNeverReachTheStandardStreams) {
  const fs::path elsewhere = nivola::testing::testHome() / "elsewhere";
  nivola::testing::makeFolder(elsewhere, 0777);
  // A mail program that leaves a mark.
  const fs::path mailer = nivola::testing::testHome() / "mailer";
  nivola::testing::writeFile(mailer, "#!/bin/sh\ncat > \"" + (elsewhere / "mailed").string() + "\"\n", 0755);
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    bool logsNotWritable;  // run as an unprivileged user whose "logs" folder belongs to root
  };
  const std::vector<Case> cases = {
      {"glog to standard error", {"GLOG_logtostderr=1"}, false},
      {"glog to standard output", {"GLOG_logtostdout=1"}, false},
      {"glog copies from info up", {"GLOG_alsologtostderr=1", "GLOG_stderrthreshold=0"}, false},
      {"glog mails errors",
       {"GLOG_alsologtoemail=someone@localhost", "GLOG_logemaillevel=0", "GLOG_logmailer=" + mailer.string()},
       false},
      {"glog links the files elsewhere", {"GLOG_log_link=" + elsewhere.string()}, false},
      {"logs folder not writable", {}, true},
  };
  const bool root = ::geteuid() == 0;
  // An unprivileged child must reach its folder below the test's HOME.
  if (root) ::chmod(nivola::testing::testHome().c_str(), 0711);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logsNotWritable && !root) continue;  // needs root to become another user
    for (const auto& entry : fs::directory_iterator(elsewhere)) fs::remove_all(entry.path());
    const fs::path user = nivola::testing::testHome() / ("user" + std::to_string(index++));
    // A customisation librime cannot parse: it logs errors while it deploys, on a start that
    // still succeeds.
    nivola::testing::writeFile(user / "orvane.custom.yaml", "patch: [\n");
    std::vector<std::string> argv = {host(), "--user-data", user.string()};
    if (c.logsNotWritable) {
      nivola::testing::makeFolder(user / "logs", 0755);
      ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
    environment.insert(environment.end(), c.variables.begin(), c.variables.end());

    const ProgramResult run =
        runProgram(argv, {.input = "{\"id\":1,\"method\":\"compose\",\"input\":\"ni\"}\n", .environment = environment});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> out = lines(run.out);
    EXPECT_EQ(out.size(), 2u) << run.out;
    if (out.size() != 2) continue;
    expectReady(out[0]);
    EXPECT_EQ(out[1].rfind("{\"id\":1,\"ok\":true,", 0), 0u) << out[1];
    if (!c.logsNotWritable) {
      // The errors were logged, to the files.
      std::string logged;
      for (const auto& entry : fs::directory_iterator(user / "logs")) {
        if (entry.path().filename().string().find(".log.ERROR.") != std::string::npos) logged += readFile(entry.path());
      }
      EXPECT_NE(logged.find("Error parsing YAML"), std::string::npos) << "nothing was logged:\n" << logged;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

}  // namespace
}  // namespace orvane
