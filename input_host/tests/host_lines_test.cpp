// The host's line handling: output encoding, the failure reply's id rule, line reading and the
// replies of one request line on a real engine.
#include <gtest/gtest.h>

#include <ios>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "input_host/host.h"

namespace orvane::input_host {
namespace {

using nlohmann::json;

TEST(FormatLineTest, CompactKeysInByteOrderAndRawUtf8) {
  json object = {{"b", 1},
                 {"B", 2},
                 {"a", "你好，世界"},
                 {"\xc3\xa9", 0},
                 {"aa", json::array()},
                 {"nested", {{"z", true}, {"Z", nullptr}}}};
  EXPECT_EQ(formatLine(object),
            "{\"B\":2,\"a\":\"你好，世界\",\"aa\":[],\"b\":1,\"nested\":{\"Z\":null,\"z\":true},"
            "\"\xc3\xa9\":0}\n");
  EXPECT_EQ(formatLine(json{{"text", "tab\tquote\"\x01"}}), "{\"text\":\"tab\\tquote\\\"\\u0001\"}\n");
}

TEST(FormatLineTest, InvalidUtf8IsAnErrorNeverReplaced) {
  for (const char* text : {"\xff", "\xe4\xbd", "ok\xc0\xaf", "\xed\xa0\x80"}) {
    EXPECT_THROW(formatLine(json{{"text", text}}), json::type_error) << text;
  }
}

TEST(FixedLinesTest, FatalEvent) {
  EXPECT_EQ(fatalLine(), "{\"error\":\"ENGINE_INITIALIZATION_FAILED\",\"event\":\"error\"}\n");
}

TEST(RejectedIdTest, DerivedFromTheRequest) {
  const struct {
    json request;
    std::int32_t id;
  } cases[] = {
      {json(), 0},
      {json::array(), 0},
      {json::object(), 0},
      {{{"method", "x"}}, 0},
      {{{"id", 7.9}}, 7},
      {{{"id", -7.9}}, -7},
      {{{"id", 0.5}}, 0},
      {{{"id", true}}, 1},
      {{{"id", false}}, 0},
      {{{"id", "7"}}, 0},
      {{{"id", nullptr}}, 0},
      {{{"id", json::array({1})}}, 0},
      {{{"id", {{"id", 3}}}}, 0},
      {{{"id", 42}}, 42},
      {{{"id", -1}}, -1},
      {{{"id", 2147483648LL}}, INT32_MIN},
      {{{"id", 4294967297ULL}}, 1},
      {{{"id", 18446744073709551615ULL}}, -1},
      {{{"id", -4294967297LL}}, -1},
      {{{"id", 4294967296.5}}, 0},
      {{{"id", 1e300}}, 0},
      {{{"id", -1e19}}, static_cast<std::int32_t>(0x76180000u)},
  };
  for (const auto& c : cases) EXPECT_EQ(rejectedId(c.request), c.id) << c.request.dump();
}

TEST(ReadLineTest, LinesEndAtNewlineAndOverLongLinesStop) {
  const std::string exact(kMaxLineBytes, 'x');
  std::stringbuf in("first\n\n" + exact + "\n" + exact + "y\nnever\n");
  std::string line;
  EXPECT_EQ(readLine(in, line), ReadStatus::Line);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(readLine(in, line), ReadStatus::Line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(readLine(in, line), ReadStatus::Line);
  EXPECT_EQ(line, exact);
  EXPECT_EQ(readLine(in, line), ReadStatus::TooLong);

  std::stringbuf last("a\r\nno newline");
  EXPECT_EQ(readLine(last, line), ReadStatus::Line);
  EXPECT_EQ(line, "a\r");
  EXPECT_EQ(readLine(last, line), ReadStatus::Line);
  EXPECT_EQ(line, "no newline");
  EXPECT_EQ(readLine(last, line), ReadStatus::End);
}

// Hands out its text, then fails the next read the way a file buffer does.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  int_type underflow() override { throw std::ios_base::failure("read error"); }

 private:
  std::string text_;
};

TEST(ReadLineTest, AReadErrorEndsTheInputAndDropsTheCutLine) {
  FailingBuffer in("whole\ncut");
  std::string line;
  EXPECT_EQ(readLine(in, line), ReadStatus::Line);
  EXPECT_EQ(line, "whole");
  EXPECT_EQ(readLine(in, line), ReadStatus::End);
}

class HandleLineTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.initialize(orvane::testing::distDir(), nivola::testing::testHome() / "user"); }
  Engine engine;
};

TEST_F(HandleLineTest, SuccessEchoesTheIdAndAddsLatency) {
  for (const char* id : {"1", "\"abc\"", "{\"z\":1,\"a\":[true,null]}", "[1,\"x\"]", "null", "-2.5"}) {
    const std::string reply = handleLine(engine, std::string("{\"method\":\"ping\",\"id\":") + id + "}  \r\t");
    const json parsed = json::parse(reply);
    EXPECT_EQ(parsed.at("id"), json::parse(id));
    EXPECT_EQ(reply.rfind("{\"id\":" + json::parse(id).dump() + ",\"ok\":true,\"result\":{", 0), 0u) << reply;
    EXPECT_TRUE(parsed.at("result").at("latencyMs").is_number_float());
    EXPECT_GE(parsed.at("result").at("latencyMs").get<double>(), 0.0);
    EXPECT_EQ(parsed.at("result").at("schema"), "orvane");
    EXPECT_EQ(reply.back(), '\n');
  }
}

TEST_F(HandleLineTest, FailuresGiveTheRejectedReply) {
  const struct {
    std::string line;
    int id;
  } cases[] = {
      {"", 0},
      {"[]", 0},
      {"{\"method\":\"ping\"}", 0},
      {"{\"id\":7.9,\"method\":\"compose-nothing\"}", 7},
      {"{\"id\":true,\"method\":\"nope\"}", 1},
      {"{\"id\":\"s\",\"method\":\"nope\"}", 0},
      {"{\"id\":5}", 5},
      {"{\"id\":5,\"method\":3}", 5},
      {"{\"id\":1,\"method\":\"ping\"} x", 0},
      {"{\"id\":1,\"method\":\"ping\"} // comment", 0},
      {"{\"id\":1,\"method\":\"ping\",}", 0},
      {"{\"id\":\"\xff\",\"method\":\"ping\"}", 0},
      {std::string("{\"id\":1,\"method\":\"ping\"}\0", 25), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handleLine(engine, c.line),
              "{\"error\":\"REQUEST_REJECTED\",\"id\":" + std::to_string(c.id) + ",\"ok\":false}\n")
        << c.line;
  }
}

// The program reuses one set of kept values for every line: a line answers only from itself,
// never from what the line before it left there.
TEST_F(HandleLineTest, KeptValuesAreTheAnswerAndNothingCarriesOver) {
  LineValues values;
  const struct {
    std::string line;
    std::string replyStart;
  } lines[] = {
      {"{\"id\":9,\"method\":\"ping\"}", "{\"id\":9,\"ok\":true,\"result\":{"},
      {"{\"id\":", "{\"error\":\"REQUEST_REJECTED\",\"id\":0,\"ok\":false}\n"},
      {"{\"id\":4,\"method\":\"ping\"}", "{\"id\":4,\"ok\":true,\"result\":{"},
      {"{\"method\":\"ping\"}", "{\"error\":\"REQUEST_REJECTED\",\"id\":0,\"ok\":false}\n"},
      {"[3]", "{\"error\":\"REQUEST_REJECTED\",\"id\":0,\"ok\":false}\n"},
  };
  for (const auto& l : lines) {
    const std::string reply = handleLine(engine, l.line, values);
    EXPECT_EQ(reply.rfind(l.replyStart, 0), 0u) << l.line << " -> " << reply;
    EXPECT_EQ(reply, formatLine(values.reply)) << l.line;
    EXPECT_EQ(values.request, json::parse(l.line, nullptr, false).is_discarded() ? json() : json::parse(l.line))
        << l.line;
  }
}

TEST_F(HandleLineTest, NestingIsBoundedSoNoLineExhaustsTheStack) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The request object is the first level.
  const std::string deepest = nested(kMaxNestingDepth - 1);
  EXPECT_EQ(handleLine(engine, "{\"id\":" + deepest + ",\"method\":\"ping\"}")
                .rfind("{\"id\":" + deepest + ",\"ok\":true", 0),
            0u);
  const std::string rejectedLine = "{\"error\":\"REQUEST_REJECTED\",\"id\":0,\"ok\":false}\n";
  EXPECT_EQ(handleLine(engine, "{\"id\":" + nested(kMaxNestingDepth) + ",\"method\":\"ping\"}"), rejectedLine);
  const std::size_t most = (kMaxLineBytes - 40) / 2;
  EXPECT_EQ(handleLine(engine, "{\"id\":" + nested(most) + ",\"method\":\"ping\"}"), rejectedLine);
  EXPECT_EQ(handleLine(engine, std::string(kMaxLineBytes, '{')), rejectedLine);
}

}  // namespace
}  // namespace orvane::input_host
