#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/codec.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "base/unix_socket.h"
#include "base/url.h"
#include "base/utf8.h"
#include "test_support.h"

namespace {

using namespace nivola;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int released = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

// In a child, so closing the real standard streams cannot disturb the test run.
TEST(ReserveStandardDescriptorsTest, FillsClosedStreamsWithNull) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(2);
    if (!reserveStandardDescriptors()) _exit(10);
    if (!isOpen(0) || !isOpen(2)) _exit(11);
    // A file opened now must not become standard input.
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd <= 2) _exit(12);
    char c;
    if (::read(0, &c, 1) != 0) _exit(13);  // /dev/null: end of input at once
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IoTest, ReadAllStopsOneByteAfterTheCap) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(io::writeAll(fds[1], std::string(100, 'x')));
  ::close(fds[1]);
  auto small = io::readAll(fds[0], 10);
  EXPECT_TRUE(small.tooLarge);
  EXPECT_EQ(small.data.size(), 11u);
  EXPECT_EQ(small.error, 0);
  auto rest = io::readAll(fds[0], 89);
  EXPECT_FALSE(rest.tooLarge) << "exactly the cap is not too large";
  EXPECT_EQ(rest.data, std::string(89, 'x'));
  ::close(fds[0]);
}

TEST(IoTest, FailuresCarryTheirErrno) {
  auto bad = io::readAll(-1);
  EXPECT_EQ(bad.error, EBADF);
  errno = 0;
  EXPECT_FALSE(io::writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);

  // A non-blocking pipe that is full fails instead of blocking.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(io::writeAll(fds[1], std::string(1 << 20, 'y')));
  EXPECT_EQ(errno, EAGAIN);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A wait ends when input comes, or on its timeout, which counts the spinning part.
TEST(IoTest, WaitReadableEndsOnInputOrItsTimeout) {
  using Clock = std::chrono::steady_clock;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto seconds = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto start = Clock::now();
  EXPECT_EQ(io::waitReadable(fds[0], 0), 0) << "a wait of 0 looks once";
  EXPECT_EQ(io::waitReadable(fds[0], 0.05, 0.02), 0);
  EXPECT_GE(seconds(start), 0.05) << "the timeout counts the spinning part";
  // Spinning longer than the whole wait ends with the wait.
  start = Clock::now();
  EXPECT_EQ(io::waitReadable(fds[0], 0.02, 10), 0);
  EXPECT_LT(seconds(start), 5);

  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(io::waitReadable(fds[0], 10), 1);
  EXPECT_EQ(io::waitReadable(fds[0], 10, 1), 1);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[1]);
  EXPECT_EQ(io::waitReadable(fds[0], 10), 1) << "a hang-up ends the wait";
  ::close(fds[0]);
}

struct Utf8Case {
  const char* name;
  std::string text;
  std::optional<std::size_t> units;
};

// A socket file is bound and reached at a path of any length, through its folder as it is: a
// link in the folder's place is not followed, and what cannot be named is refused with its reason.
TEST(UnixSocketTest, BindsAndConnectsAtAPathOfAnyLengthButNeverThroughALink) {
  std::string folder = nivola::testing::makeTemporaryFolder().string();
  while (folder.size() < 300) {
    folder += "/" + std::string(60, 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  }
  const std::string path = folder + "/s.sock";
  const UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bindSocket(server.get(), path), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connectSocket(client.get(), path), 0) << std::strerror(errno);

  const std::string link = folder + "-link";
  ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"a link in the folder's place, to a socket there", link + "/s.sock", ENOTDIR},
      {"a link in the folder's place, to a free name", link + "/t.sock", ENOTDIR},
      {"no such folder", folder + "/none/s.sock", ENOENT},
      {"a name longer than an address holds", folder + "/" + std::string(100, 'n'), ENAMETOOLONG},
      {"no name", folder + "/", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    errno = 0;
    EXPECT_EQ(connectSocket(fd.get(), c.path), -1);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(bindSocket(fd.get(), c.path), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_NE(::access((folder + "/t.sock").c_str(), F_OK), 0) << "nothing was bound through the link";
}

TEST(Utf8Test, StrictValidationAndUtf16Length) {
  const Utf8Case cases[] = {
      {"empty", "", 0},
      {"ascii", "ni hao", 6},
      {"two Chinese characters", "你好", 2},
      {"astral takes a pair", "a\xF0\x9F\x98\x80", 3},
      {"largest code point", "\xF4\x8F\xBF\xBF", 2},
      {"overlong slash", "\xC0\xAF", std::nullopt},
      {"overlong three bytes", "\xE0\x80\xAF", std::nullopt},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"cut short", "\xE4\xBD", std::nullopt},
      {"lone continuation", "\x80", std::nullopt},
      {"bad continuation", "\xE4\x41\xA0", std::nullopt},
      {"0xFF", "\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::utf16Length(c.text), c.units) << c.name;
    EXPECT_EQ(utf8::isValid(c.text), c.units.has_value()) << c.name;
    auto units = utf8::toUtf16(c.text);
    EXPECT_EQ(units.has_value(), c.units.has_value()) << c.name;
    if (units) {
      EXPECT_EQ(units->size(), *c.units) << c.name;
      EXPECT_EQ(utf8::fromUtf16(*units), c.text) << c.name << " round trip";
    }
  }
}

TEST(Utf8Test, UnpairedSurrogatesDoNotConvert) {
  EXPECT_EQ(utf8::fromUtf16(u"\xD83D"), std::nullopt);
  EXPECT_EQ(utf8::fromUtf16(u"\xDE00x"), std::nullopt);
  EXPECT_EQ(utf8::fromUtf16(std::u16string{0xD83D, u'x'}), std::nullopt);
  EXPECT_EQ(utf8::fromUtf16(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
}

TEST(CodecTest, HexRoundTripsAndRefusesDefects) {
  const std::uint8_t bytes[] = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(codec::toHex(bytes), "007fabff");
  EXPECT_EQ(codec::toHex(bytes, codec::HexCase::upper), "007FABFF");
  EXPECT_EQ(codec::fromHex("007FabFF"), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(codec::fromHex("abc"), std::nullopt);
  EXPECT_EQ(codec::fromHex("zz"), std::nullopt);
}

TEST(CodecTest, Base64MatchesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(codec::toBase64(std::string_view(plain)), encoded);
    auto back = codec::fromBase64(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // The last two: bits past the end that are not zero ("Zh==" would be a second text of "f").
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!", "=Zm9", "Zm=v", "Zh==", "Zm9="}) {
    EXPECT_EQ(codec::fromBase64(bad), std::nullopt) << bad;
  }
}

TEST(UrlTest, EachSetKeepsItsOwnBytes) {
  using url::Keep;
  const std::string text = std::string("a/b c&d=e+f#g?h:i@j!k$l'm(n)o*p,q;r~s_t.u-v%w") + '\0' + "\xE4\xBD\xA0";
  const std::pair<Keep, const char*> rows[] = {
      {Keep::unreserved,
       "a%2Fb%20c%26d%3De%2Bf%23g%3Fh%3Ai%40j%21k%24l%27m%28n%29o%2Ap%2Cq%3Br~s_t.u-v%25w%00%E4%BD%A0"},
      {Keep::unreservedAndSlash,
       "a/b%20c%26d%3De%2Bf%23g%3Fh%3Ai%40j%21k%24l%27m%28n%29o%2Ap%2Cq%3Br~s_t.u-v%25w%00%E4%BD%A0"},
      {Keep::path, "a/b%20c&d=e+f%23g%3Fh:i@j!k$l'm(n)o*p,q;r~s_t.u-v%25w%00%E4%BD%A0"},
  };
  for (const auto& [keep, encoded] : rows) {
    EXPECT_EQ(url::percentEncode(text, keep), encoded);
    EXPECT_EQ(url::percentDecode(encoded), text) << encoded;
  }
}

TEST(UrlTest, DecodingRefusesAnIncompleteEscape) {
  EXPECT_EQ(url::percentDecode("%e4%BD%a0x"), "\xE4\xBD\xA0x");
  for (const char* bad : {"%", "%4", "a%4", "%g0", "%0g", "100%"})
    EXPECT_EQ(url::percentDecode(bad), std::nullopt) << bad;
}

TEST(JsonTest, ReadsOneCompleteTextOnly) {
  EXPECT_EQ(json::parse(R"({"a":[1,2]})"), (json::Value{{"a", {1, 2}}}));
  EXPECT_EQ(json::parse(" 7 \n"), json::Value(7));
  for (std::string bad : {std::string("{} x"), std::string("/* c */ {}"), std::string("{\"a\":1}\0tail", 12),
                          std::string("\0", 1), std::string(""), std::string("{")}) {
    EXPECT_EQ(json::parse(bad), std::nullopt) << bad;
    EXPECT_THROW(json::parseOrThrow(bad), json::ParseError) << bad;
  }
  EXPECT_EQ(json::parseObject("[1]"), std::nullopt);
  EXPECT_TRUE(json::parseObject("{}"));
}

TEST(JsonTest, NestingIsCappedWithoutExhaustingTheStack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth)));
  EXPECT_EQ(json::parse(nested(json::kMaxDepth + 1)), std::nullopt);
  // 80,000 levels of objects and arrays: refused, and the process is still here.
  std::string deep;
  for (int i = 0; i < 40000; ++i) deep += "{\"a\":[";
  EXPECT_EQ(json::parse(deep), std::nullopt);
  EXPECT_EQ(json::parse(nested(10), 5), std::nullopt);
}

TEST(JsonTest, CompactOutputKeepsRawUtf8AndRefusesInvalidText) {
  json::Value v = {{"b", "你好"}, {"a", 1}};
  EXPECT_EQ(json::dumpCompact(v), "{\"a\":1,\"b\":\"你好\"}");
  json::Value bad = std::string("\xC0\xAF");
  EXPECT_THROW(json::dumpCompact(bad), json::Value::type_error);
  EXPECT_EQ(json::tryDumpCompact(bad), std::nullopt);
}

TEST(JsonTest, MemberReadersTakeOnlyTheirOwnType) {
  const json::Value object = json::parse(R"({"yes":true,"one":1,"no":false,"text":"t","five":5.0,"half":0.5,
                                             "minus":-1,"big":18446744073709551615,"huge":1e300,"null":null})")
                                 .value();
  struct Case {
    const char* key;
    bool isTrue;
    std::optional<bool> flag;
    std::optional<double> number;
    std::optional<std::uint64_t> whole;
    bool text;
  };
  const Case cases[] = {
      {"yes", true, true, std::nullopt, std::nullopt, false},
      // A number is not a flag, a flag not a number.
      {"one", false, std::nullopt, 1.0, 1, false},
      {"no", false, false, std::nullopt, std::nullopt, false},
      {"text", false, std::nullopt, std::nullopt, std::nullopt, true},
      // JSON has one kind of number: 5.0 is the whole number 5.
      {"five", false, std::nullopt, 5.0, 5, false},
      {"half", false, std::nullopt, 0.5, std::nullopt, false},
      // A negative number is not unsigned, never wrapped around.
      {"minus", false, std::nullopt, -1.0, std::nullopt, false},
      {"big", false, std::nullopt, 18446744073709551615.0, UINT64_MAX, false},
      {"huge", false, std::nullopt, 1e300, std::nullopt, false},
      {"null", false, std::nullopt, std::nullopt, std::nullopt, false},
      {"missing", false, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json::member(object, c.key) != nullptr, std::string_view(c.key) != "missing");
    EXPECT_EQ(json::isTrue(object, c.key), c.isTrue);
    EXPECT_EQ(json::boolMember(object, c.key), c.flag);
    EXPECT_EQ(json::numberMember(object, c.key), c.number);
    EXPECT_EQ(json::unsignedMember(object, c.key), c.whole);
    EXPECT_EQ(json::stringMember(object, c.key) != nullptr, c.text);
  }
  EXPECT_EQ(json::numberMember(object, "yes", /*allowBool=*/true), 1.0);
  EXPECT_EQ(*json::stringMember(object, "text"), "t");
  // Not an object: every member is missing, nothing throws.
  for (const json::Value& notObject : {json::Value(), json::Value(3), json::Value::array({true}), json::Value("yes")}) {
    EXPECT_EQ(json::member(notObject, "yes"), nullptr);
    EXPECT_FALSE(json::isTrue(notObject, "yes"));
    EXPECT_EQ(json::unsignedMember(notObject, "yes"), std::nullopt);
  }
}

TEST(JsonTest, WholeNumberReadersRefuseEveryOddValue) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<json::Value> value;  // nothing: the member is missing
    std::optional<std::uint64_t> whole;
    std::optional<std::uint64_t> positive;
  };
  const Case cases[] = {
      {"one", json::Value(1), 1, 1},
      {"one written 1.0", json::Value(1.0), 1, 1},
      // 0 is a whole number but not a positive one, however it is written.
      {"zero", json::Value(0), 0, std::nullopt},
      {"zero written 0.0", json::Value(0.0), 0, std::nullopt},
      {"negative zero", json::Value(-0.0), 0, std::nullopt},
      // Never wrapped around to a large number.
      {"minus one", json::Value(-1), std::nullopt, std::nullopt},
      {"minus one written -1.0", json::Value(-1.0), std::nullopt, std::nullopt},
      {"most negative", json::Value(INT64_MIN), std::nullopt, std::nullopt},
      // Never truncated.
      {"a half", json::Value(0.5), std::nullopt, std::nullopt},
      {"one and a half", json::Value(1.5), std::nullopt, std::nullopt},
      // Beyond what a double holds exactly, an integer keeps every bit.
      {"2^53 + 1", json::Value(9007199254740993ull), 9007199254740993ull, 9007199254740993ull},
      {"2^64 - 1", json::Value(UINT64_MAX), UINT64_MAX, UINT64_MAX},
      {"2^64 as a double", json::Value(18446744073709551616.0), std::nullopt, std::nullopt},
      {"huge", json::Value(1e300), std::nullopt, std::nullopt},
      {"not a number", json::Value(kNaN), std::nullopt, std::nullopt},
      {"infinity", json::Value(kInfinity), std::nullopt, std::nullopt},
      {"minus infinity", json::Value(-kInfinity), std::nullopt, std::nullopt},
      {"true", json::Value(true), std::nullopt, std::nullopt},
      {"false", json::Value(false), std::nullopt, std::nullopt},
      {"a digit as text", json::Value("1"), std::nullopt, std::nullopt},
      {"null", json::Value(nullptr), std::nullopt, std::nullopt},
      {"an array of one", json::Value::array({1}), std::nullopt, std::nullopt},
      {"an object", json::Value{{"n", 1}}, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value object = json::Value::object();
    if (c.value) {
      object["n"] = *c.value;
      EXPECT_EQ(json::unsignedValue(*c.value), c.whole);
      EXPECT_EQ(json::positiveValue(*c.value), c.positive);
    }
    EXPECT_EQ(json::unsignedMember(object, "n"), c.whole);
    EXPECT_EQ(json::positiveMember(object, "n"), c.positive);
  }
  EXPECT_EQ(json::positiveMember(json::Value::array({1}), "n"), std::nullopt);
}

}  // namespace
