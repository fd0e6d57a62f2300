// A person typing through the built Orvane.InputHost: requests go in on its standard input and
// replies come back on its standard output, exactly as the desktop application drives it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/keysyms.h"
#include "engine_protocol_fixture.h"

extern char** environ;

namespace orvane::testing {
namespace {

class HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& userData) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = (distDirectory() / "Orvane.InputHost").string();
    const std::string dir = userData.string();
    const char* argv[] = {program.c_str(), "--user-data", dir.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  ~HostProcess() {
    if (toHost_ >= 0) close(toHost_);
    if (fromHost_ >= 0) close(fromHost_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void sendLine(const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(write(toHost_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // The next output line, or "" after 10 s or at end of output.
  std::string readLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fromHost_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(fromHost_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  json request(json r) {
    sendLine(r.dump());
    lastLine = readLine();
    return json::parse(lastLine);
  }

  // Closes standard input and returns the exit status.
  int finish() {
    close(toHost_);
    toHost_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string lastLine;

 private:
  pid_t pid_ = -1;
  int toHost_ = -1;
  int fromHost_ = -1;
  std::string buffer_;
};

// The result of a success reply with the given id; fails the test on anything else.
json resultOf(const json& reply, int id) {
  EXPECT_EQ(reply.at("ok"), true) << reply;
  EXPECT_EQ(reply.at("id"), id);
  EXPECT_TRUE(reply.at("result").at("latencyMs").is_number_float());
  return reply.at("result");
}

TEST(HostTyping, PinyinAndEnglishThroughThePipes) {
  HostProcess host(nivola::testing::testHome() / "user-data");
  const json ready = json::parse(host.readLine());
  ASSERT_EQ(ready.at("event"), "ready");
  EXPECT_EQ(ready.at("result").at("schema"), "orvane");
  int id = 0;
  auto call = [&](json r) {
    r["id"] = ++id;
    return resultOf(host.request(r), id);
  };
  auto keys = [&](const char* method, const std::string& letters) {
    json last;
    for (char c : letters) last = call({{"method", method}, {"key", static_cast<int>(c)}});
    return last;
  };

  // Pinyin: the word is offered first and selecting it commits it.
  json reply = call({{"method", "compose"}, {"input", "nihao"}});
  ASSERT_FALSE(reply.at("candidates").empty());
  EXPECT_EQ(reply.at("candidates")[0].at("text"), "你好");
  EXPECT_NE(host.lastLine.find("你好"), std::string::npos) << "raw UTF-8, not escapes";
  reply = call({{"method", "select"}, {"revision", reply.at("revision")}, {"index", 0}});
  EXPECT_EQ(reply.at("commit"), "你好");
  EXPECT_EQ(reply.at("input"), "");

  // Return commits the raw letters typed key by key.
  reply = keys("key", "nihao");
  EXPECT_EQ(reply.at("input"), "nihao");
  reply = call({{"method", "key"}, {"key", nivola::keysym::kReturn}});
  EXPECT_TRUE(reply.at("handled"));
  EXPECT_EQ(reply.at("commit"), "nihao");

  // A comma ends the composition and follows it in its Chinese form.
  keys("key", "nihao");
  reply = call({{"method", "key"}, {"key", ','}});
  EXPECT_EQ(reply.at("commit"), "你好，");

  // English words.
  reply = keys("english-key", "hi");
  EXPECT_EQ(reply.at("preedit"), "hi");
  EXPECT_EQ(reply.at("candidates")[0].at("text"), "hi");
  reply = call({{"method", "english-key"}, {"key", ' '}});
  EXPECT_EQ(reply.at("commit"), "hi ");

  // Nine candidates a page once the composition in progress has ended.
  keys("key", "shi");
  EXPECT_EQ(call({{"method", "configure"}, {"candidateCount", 9}}).at("configured"), true);
  reply = keys("key", "i");
  EXPECT_EQ(reply.at("pageSize"), 5);
  call({{"method", "clear"}});
  reply = keys("key", "shi");
  EXPECT_EQ(reply.at("pageSize"), 9);
  EXPECT_EQ(reply.at("candidates").size(), 9u);

  // A choice made on an older picture of the candidates is refused and changes nothing.
  const auto current = reply.at("revision").get<std::uint64_t>();
  call({{"method", "page"}, {"revision", current}});
  const json stale = host.request({{"id", 77}, {"method", "select"}, {"revision", current}, {"index", 0}});
  EXPECT_EQ(stale, (json{{"error", "REQUEST_REJECTED"}, {"id", 77}, {"ok", false}}));
  reply = call({{"method", "candidate-range"}, {"revision", current + 1}, {"offset", -1}});
  EXPECT_EQ(reply.at("input"), "shi");
  EXPECT_EQ(reply.at("offset"), 9);

  EXPECT_EQ(host.finish(), 0);
}

TEST(HostTyping, EngineErrorsAreRejectedAndTheHostGoesOn) {
  HostProcess host(nivola::testing::testHome() / "user-data");
  ASSERT_EQ(json::parse(host.readLine()).at("event"), "ready");
  const json rejected = {{"error", "REQUEST_REJECTED"}, {"id", 5}, {"ok", false}};
  EXPECT_EQ(host.request({{"id", 1}, {"method", "compose"}, {"input", "ni"}}).at("ok"), true);
  EXPECT_EQ(host.request({{"id", 5}, {"method", "key"}, {"key", nivola::keysym::kTab}}), rejected);
  EXPECT_EQ(host.request({{"id", 5}, {"method", "compose"}, {"input", "NI"}}), rejected);
  EXPECT_EQ(host.request({{"id", 5}, {"method", "fly"}}), rejected);
  EXPECT_EQ(host.request({{"id", 5}, {"method", "configure"}, {"candidateCount", 6}}), rejected);
  EXPECT_EQ(host.request({{"id", 5}, {"method", "select"}, {"index", 0}}), rejected);
  const json reply = host.request({{"id", "last"}, {"method", "key"}, {"key", 'h'}});
  EXPECT_EQ(reply.at("id"), "last");
  EXPECT_EQ(reply.at("result").at("input"), "nih");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace orvane::testing
