#include "file_stamp/file_stamp.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "test_support.h"

namespace orvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// On a file system with whole-second times, a file written at 12.3 s and rewritten with the same
// length at 12.8 s (or at 13.9 s on one that stamps from a lagging coarse clock) keeps the stamp
// 12 s: a stamp stands for what a read found only when both times were two seconds old at the read.
TEST(FileStamp, IsTrustedOnlyWhenBothTimesWereTwoSecondsOldAtTheRead) {
  const std::int64_t whole = 1'700'000'012 * kSecond;
  struct Case {
    const char* what;
    std::int64_t modified, changed, readAt;
    bool trusted;
  };
  const Case cases[] = {
      {"read later in the same second", whole, whole, whole + kSecond / 2, false},
      {"read in the next second", whole, whole, whole + kSecond + kSecond / 2, false},
      {"read a moment short of two seconds", whole, whole, whole + 2 * kSecond - 1, false},
      {"read two seconds on", whole, whole, whole + 2 * kSecond, true},
      {"read an hour on", whole, whole, whole + 3600 * kSecond, true},
      {"content old, change time young", whole - 10 * kSecond, whole, whole + kSecond, false},
      {"change time old, content young", whole, whole - 10 * kSecond, whole + kSecond, false},
      {"times ahead of the clock", whole + 5 * kSecond, whole + 5 * kSecond, whole, false},
  };
  for (const auto& c : cases) {
    const QKFileStamp stamp{1, 2, 7, c.modified, c.changed};
    EXPECT_EQ(QKStampTrusted(stamp, c.readAt), c.trusted) << c.what;
  }
  // The stamp clock counts as the file system does: a file just written is not trusted yet.
  const auto path = nivola::testing::testHome() / "just-written.json";
  nivola::testing::writeFile(path, "{}");
  const auto stamp = QKStampOf(path.string());
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(QKStampTrusted(*stamp, QKStampClock()));
  EXPECT_TRUE(QKStampTrusted(*stamp, QKStampClock() + 2 * kSecond));
}

}  // namespace
}  // namespace orvane
