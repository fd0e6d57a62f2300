// Accessibility stand-in: element trees read with per-message timeouts, from any thread.
#include "platform/accessibility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "platform/testing.h"

namespace ax = platform::accessibility;
namespace hooks = platform::testing;

namespace {

const nivola::json::Value kTree = nivola::json::Value::parse(R"({
  "AXWindows": [
    {"AXRole": "AXScrollArea", "AXPosition": [0, 0], "AXSize": [1440, 900],
     "AXChildren": [{"AXRole": "AXImage", "AXPosition": [10, 20], "AXSize": [64, 64]}, "not an element"]},
    {"AXRole": {"error": -25205}}
  ]
})");

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Accessibility, AttributesOfAnApplicationsTree) {
  hooks::setAccessibilityTree(4242, kTree);
  auto app = ax::createApplication(4242);
  ax::Value windows;
  ASSERT_EQ(ax::copyAttributeValue(app, "AXWindows", windows), ax::error::success);
  const auto& list = std::get<ax::ElementList>(windows);
  ASSERT_EQ(list.size(), 2u);

  std::vector<ax::Value> values;
  ASSERT_EQ(ax::copyMultipleAttributeValues(list[0], {"AXRole", "AXSubrole", "AXPosition", "AXSize"}, false, values),
            ax::error::success);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(std::get<std::string>(values[0]), "AXScrollArea");
  EXPECT_EQ(std::get<ax::ErrorValue>(values[1]).code, ax::error::noValue);
  EXPECT_EQ(std::get<ax::PointValue>(values[2]).y, 0);
  EXPECT_EQ(std::get<ax::SizeValue>(values[3]).width, 1440);
  EXPECT_EQ(ax::copyMultipleAttributeValues(list[0], {"AXRole", "AXSubrole"}, true, values), ax::error::noValue);

  ax::Value children;
  ASSERT_EQ(ax::copyAttributeValue(list[0], "AXChildren", children), ax::error::success);
  const auto& kids = std::get<ax::ElementList>(children);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_NE(kids[0], nullptr);
  EXPECT_EQ(kids[1], nullptr) << "an entry that is no element";

  ax::Value role;
  EXPECT_EQ(ax::copyAttributeValue(list[1], "AXRole", role), ax::error::attributeUnsupported);
  EXPECT_EQ(ax::copyAttributeValue(ax::createApplication(4243), "AXWindows", role), ax::error::cannotComplete);
  EXPECT_EQ(ax::setMessagingTimeout(app, -1), ax::error::illegalArgument);
  hooks::setAccessibilityTree(4242, nullptr);
  EXPECT_EQ(ax::copyAttributeValue(app, "AXWindows", role), ax::error::cannotComplete);
}

TEST(Accessibility, AMessageGivesUpAtItsTimeout) {
  hooks::setAccessibilityTree(4242, kTree);
  auto app = ax::createApplication(4242);
  // A slow answer far past the short timeout, so a busy machine cannot blur the two.
  hooks::setAccessibilityMessageDelay(2.0);
  ax::Value value;
  ASSERT_EQ(ax::setMessagingTimeout(app, 0.01), ax::error::success);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ax::copyAttributeValue(app, "AXWindows", value), ax::error::cannotComplete);
  EXPECT_LT(since(start), 1.5);
  ASSERT_EQ(ax::setMessagingTimeout(app, 30), ax::error::success);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ax::copyAttributeValue(app, "AXWindows", value), ax::error::success);
  EXPECT_GE(since(start), 1.95);
  hooks::setAccessibilityMessageDelay(0);
  hooks::setAccessibilityTree(4242, nullptr);
}

TEST(Accessibility, TreesAreReadFromOtherThreadsWhileReplaced) {
  hooks::setAccessibilityTree(4242, kTree);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      auto app = ax::createApplication(4242);
      while (!stop) {
        ax::Value windows;
        if (ax::copyAttributeValue(app, "AXWindows", windows) == ax::error::success) {
          for (const auto& window : std::get<ax::ElementList>(windows)) {
            std::vector<ax::Value> values;
            ax::copyMultipleAttributeValues(window, {"AXRole", "AXChildren"}, false, values);
          }
          ++reads;
        }
      }
    });
  }
  for (int i = 0; i < 300; ++i) hooks::setAccessibilityTree(4242, i % 3 == 0 ? nivola::json::Value() : kTree);
  hooks::setAccessibilityTree(4242, kTree);
  while (reads < 100) std::this_thread::yield();
  stop = true;
  for (auto& reader : readers) reader.join();
  hooks::setAccessibilityTree(4242, nullptr);
}

TEST(Accessibility, FocusedElementSettableAttributesAndBooleans) {
  hooks::setAccessibilityTree(4343, nivola::json::Value::parse(R"({
    "AXFocusedUIElement": {"AXRole": "AXTextField", "AXValue": "abc", "AXContainsProtectedContent": true,
                           "AXSubrole": {"error": -25212}, "_settable": ["AXValue", "AXSelectedText"]},
    "AXMainWindow": {"_pid": 99, "AXRole": "AXWindow"}
  })"));
  auto app = ax::createApplication(4343);
  ax::Value focused;
  ASSERT_EQ(ax::copyAttributeValue(app, ax::kFocusedUIElementAttribute, focused), ax::error::success);
  const auto* element = std::get_if<ax::ElementRef>(&focused);
  ASSERT_TRUE(element && *element);
  EXPECT_EQ(ax::processIdentifier(*element), 4343);

  std::vector<ax::Value> values;
  ASSERT_EQ(ax::copyMultipleAttributeValues(*element, {"AXRole", "AXSubrole", ax::kContainsProtectedContentAttribute},
                                            false, values),
            ax::error::success);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(values[0]), "AXTextField");
  EXPECT_EQ(std::get<ax::ErrorValue>(values[1]).code, ax::error::noValue);
  EXPECT_EQ(std::get<double>(values[2]), 1.0);  // a boolean is the number 1

  struct Case {
    const char* attribute;
    int status;
    bool settable;
  };
  for (const Case& c :
       {Case{"AXValue", ax::error::success, true}, Case{"AXSelectedText", ax::error::success, true},
        Case{"AXRole", ax::error::success, false}, Case{"AXTitle", ax::error::attributeUnsupported, false}}) {
    SCOPED_TRACE(c.attribute);
    bool settable = !c.settable;
    EXPECT_EQ(ax::isAttributeSettable(*element, c.attribute, settable), c.status);
    if (c.status == ax::error::success) {
      EXPECT_EQ(settable, c.settable);
    }
  }
  // "_pid" makes an element of another process, which answers only while that one has a tree.
  ax::Value window;
  ASSERT_EQ(ax::copyAttributeValue(app, "AXMainWindow", window), ax::error::success);
  const auto& other = std::get<ax::ElementRef>(window);
  EXPECT_EQ(ax::processIdentifier(other), 99);
  ax::Value role;
  EXPECT_EQ(ax::copyAttributeValue(other, "AXRole", role), ax::error::cannotComplete);
  bool settable = false;
  EXPECT_EQ(ax::isAttributeSettable(other, "AXRole", settable), ax::error::cannotComplete);
  hooks::setAccessibilityTree(4343, nivola::json::Value());
}
