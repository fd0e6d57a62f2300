// A person typing through the built Orvane.InputHost: requests go in on its standard input and
// replies come back on its standard output, exactly as the desktop application drives it.

#include <string>

#include "base/keysyms.h"
#include "engine_protocol_fixture.h"

namespace orvane::testing {
namespace {

class HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& userData)
      : program_({(distDirectory() / "Orvane.InputHost").string(), "--user-data", userData.string()}) {}

  // The next output line, or "" after 10 s or at end of output.
  std::string readLine() { return program_.readLine(10).value_or(""); }

  json request(json r) {
    program_.writeLine(r.dump());
    lastLine = readLine();
    return json::parse(lastLine);
  }

  // Closes standard input and returns the exit status.
  int finish() { return program_.finish(); }

  std::string lastLine;

 private:
  nivola::testing::RunningProgram program_;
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
