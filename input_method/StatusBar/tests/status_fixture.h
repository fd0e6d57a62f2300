#pragma once
// A status bar on a fresh 1440x900 machine (visible frame 0,0,1440,875) with a private shared
// folder, pinned clocks, the icons of the source tree and a recording dispatch block.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runloop.h"
#include "platform/testing.h"
#include "status_bar/status_bar.h"
#include "test_files.h"

namespace orvane {

class StatusBarFixture : public ::testing::Test {
 public:
  static constexpr std::int64_t kNow = 1'700'000'000'000;
  static constexpr const char* kOwner = "6A1B4C2D-3E4F-4A5B-8C7D-9E0F1A2B3C4D";

  void SetUp() override {
    platform::testing::resetAppKit();
    platform::testing::setWallClockMillis(kNow);
    platform::testing::setUptime(1000);
    folder_ = nivola::testing::makeTemporaryFolder();
    bar_ = std::make_unique<QKNativeStatusBar>(
        folder_.string(),
        [this](const std::string& command, std::uint64_t context) { dispatched_.emplace_back(command, context); },
        STATUS_RESOURCES);
  }
  void TearDown() override {
    bar_.reset();
    platform::testing::resetClock();
    platform::testing::resetAppKit();
  }

  static nlohmann::json metadata(std::uint64_t context = 77, std::uint64_t status = 1, bool visible = true,
                                 bool desktopAllowed = true) {
    return {{"context", context},
            {"status", status},
            {"visible", visible},
            {"desktopAllowed", desktopAllowed},
            {"processIdentifier", 4242}};
  }
  static nlohmann::json leaseV2(double age = 0) {
    return {{"version", 2}, {"processIdentifier", 4242}, {"time", kNow - age}, {"visible", true}, {"owner", kOwner}};
  }
  static nlohmann::json leaseV1(std::uint64_t context = 77, double age = 0) {
    return {{"version", 1}, {"context", context}, {"time", kNow - age}, {"visible", true}};
  }
  void writeLease(const nlohmann::json& lease, mode_t mode = 0600) {
    nivola::testing::writeFile(folder_ / kRendererLeaseFile, lease.dump(), mode);
  }
  void writePosition(const std::string& text) { nivola::testing::writeFile(folder_ / kStatusPositionFile, text, 0600); }
  std::filesystem::path positionPath() const { return folder_ / kStatusPositionFile; }
  appkit::Rect frame() const { return bar_->panel()->frame(); }
  bool panelShown() const { return bar_->panel() && bar_->panel()->isVisible(); }
  // Runs the main loop (the pinned clock moves with it).
  static void run(double seconds) { platform::runloop::RunLoop::main().runFor(seconds); }

  std::filesystem::path folder_;
  std::unique_ptr<QKNativeStatusBar> bar_;
  std::vector<std::pair<std::string, std::uint64_t>> dispatched_;
};

inline void expectFrame(const appkit::Rect& actual, const appkit::Rect& expected) {
  EXPECT_DOUBLE_EQ(actual.x, expected.x);
  EXPECT_DOUBLE_EQ(actual.y, expected.y);
  EXPECT_DOUBLE_EQ(actual.width, expected.width);
  EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

}  // namespace orvane
