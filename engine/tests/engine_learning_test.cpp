// Learning on the real engine and data across restarts: while learning is disabled a selected
// candidate is not recorded (it keeps its rank after a restart and the user dictionary does not
// grow); once enabled, the selection is recorded and leads after the next restart.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace orvane::testing;

// One engine start on `user` in a child process (librime sets up once per process): answers
// `requests` in order and returns the replies; a failed request gives {"error": text}.
std::vector<json> runEngine(const fs::path& user, const std::vector<json>& requests) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      Engine engine;
      engine.initialize(distDir(), user);
      for (const json& request : requests) {
        try {
          out += engine.request(request).dump() + "\n";
        } catch (const std::exception& e) {
          out += json{{"error", e.what()}}.dump() + "\n";
        }
      }
    } catch (const std::exception& e) {
      out += json{{"error", std::string("start-up: ") + e.what()}}.dump() + "\n";
    }
    std::size_t written = 0;
    while (written < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  std::vector<json> replies;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    replies.push_back(json::parse(text.substr(start, end - start)));
  }
  return replies;
}

// Bytes of the user dictionaries' data files. leveldb's own text log ("LOG", "LOG.old") is
// rewritten at every open and holds no entries, so it is left out.
std::uintmax_t userDictionaryBytes(const fs::path& user) {
  std::uintmax_t total = 0;
  for (const auto& folder : fs::directory_iterator(user)) {
    if (folder.path().extension() != ".userdb") continue;
    for (const auto& file : fs::recursive_directory_iterator(folder.path())) {
      if (file.is_regular_file() && file.path().filename().string().rfind("LOG", 0) != 0) {
        total += file.file_size();
      }
    }
  }
  return total;
}

std::vector<std::string> texts(const json& reply) {
  std::vector<std::string> out;
  for (const auto& candidate : reply.at("candidates")) out.push_back(candidate.at("text"));
  return out;
}

json configure(int count) { return {{"method", "configure"}, {"candidateCount", count}}; }
json compose(const char* input) { return {{"method", "compose"}, {"input", input}}; }
json learning(bool enabled) { return {{"method", "learning"}, {"enabled", enabled}}; }
// Selects the fifth candidate of the page; each run starts at revision 0 and every one of
// these requests takes one snapshot, so the revision is the number of snapshots before it.
json selectFifth(std::uint64_t revision) { return {{"method", "select"}, {"revision", revision}, {"index", 4}}; }

class LearningAcrossRestarts : public ::testing::TestWithParam<int> {};

TEST_P(LearningAcrossRestarts, DisabledRecordsNothingAndEnabledRecords) {
  const int count = GetParam();
  const fs::path user = nivola::testing::testHome() / "user";

  // The untouched ranking, and the dictionary as a start without commits leaves it.
  std::vector<json> replies = runEngine(user, {configure(count), compose("ni")});
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_FALSE(replies[1].contains("error")) << replies[1];
  EXPECT_EQ(replies[1].at("pageSize"), count);
  const std::vector<std::string> ranking = texts(replies[1]);
  ASSERT_GE(ranking.size(), 5u);
  const std::string fifth = ranking[4];
  const std::uintmax_t untouched = userDictionaryBytes(user);
  ASSERT_GT(untouched, 0u) << "no user dictionary was opened";

  // Learning disabled, as every start begins: the fifth candidate is chosen twice.
  replies =
      runEngine(user, {configure(count), compose("ni"), selectFifth(1), compose("ni"), selectFifth(3), compose("ni")});
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[2].value("commit", ""), fifth) << replies[2];
  EXPECT_EQ(replies[4].value("commit", ""), fifth) << replies[4];
  EXPECT_EQ(replies[5].at("learningEnabled"), false);
  EXPECT_EQ(texts(replies[5]), ranking) << "learnt within the session";
  EXPECT_EQ(userDictionaryBytes(user), untouched) << "the user dictionary grew while learning was disabled";

  // After a restart nothing was learnt. Now with learning enabled the same choice is recorded.
  replies = runEngine(user, {configure(count), compose("ni"), learning(true), compose("ni"), selectFifth(3)});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(texts(replies[1]), ranking) << "learnt across the restart while disabled";
  EXPECT_EQ(replies[2].at("learningEnabled"), true);
  EXPECT_EQ(replies[4].value("commit", ""), fifth) << replies[4];

  // After the next restart the recorded choice leads, although learning starts disabled again:
  // what was learnt is still offered. A choice made now is not recorded.
  replies = runEngine(user, {configure(count), compose("ni"), selectFifth(1)});
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_FALSE(texts(replies[1]).empty()) << replies[1];
  EXPECT_EQ(texts(replies[1])[0], fifth) << "the enabled choice was not learnt";
  EXPECT_EQ(replies[1].at("learningEnabled"), false);
  EXPECT_GT(userDictionaryBytes(user), untouched);
  const std::string other = texts(replies[1])[4];
  EXPECT_EQ(replies[2].value("commit", ""), other);

  replies = runEngine(user, {configure(count), compose("ni")});
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_GE(texts(replies[1]).size(), 5u);
  EXPECT_EQ(texts(replies[1])[0], fifth);
  EXPECT_EQ(texts(replies[1])[4], other) << "a choice made while disabled was learnt";
}

// The three page sizes are three schemas; each must keep learning under the option's control.
INSTANTIATE_TEST_SUITE_P(PageSizes, LearningAcrossRestarts, ::testing::Values(5, 7, 9));

}  // namespace
}  // namespace orvane
