#include "platform/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing.h"

using platform::log::Level;
using platform::log::Logger;
using platform::log::Record;

TEST(Log, CapturedInOrderWithSubsystemAndLevel) {
  platform::testing::captureLog(true);
  Logger routing("com.orvane.nivola.findertools.finder", "routing");
  routing.error("resolve_failed_nonfile");
  std::thread([&] { routing.notice("resolve_succeeded"); }).join();
  Logger other("org.example", "other");
  other.write(Level::debug, "perform_request action=zip");
  auto records = platform::testing::capturedLog();
  platform::testing::captureLog(false);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0],
            (Record{"com.orvane.nivola.findertools.finder", "routing", Level::error, "resolve_failed_nonfile"}));
  EXPECT_EQ(records[1].message, "resolve_succeeded");
  EXPECT_EQ(records[1].level, Level::notice);
  EXPECT_EQ(records[2].subsystem, "org.example");
  // A new capture starts empty; outside a capture messages go to syslog and are not kept.
  routing.info("to syslog");
  platform::testing::captureLog(true);
  EXPECT_TRUE(platform::testing::capturedLog().empty());
  platform::testing::captureLog(false);
}
