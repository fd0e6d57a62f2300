#include "finder_tools/action_dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_support.h"

using namespace finder_tools;

namespace {

class ActionDispatchTest : public ::testing::Test {
 protected:
  ToolCore core{nivola::testing::testHome() / "preferences.json"};
  ActionHandlers handlers;
};

// A branch shared by two actions, as the image conversions share one.
std::string convert(ToolCore& core, const ActionCall& call) {
  return call.request.action + " of " + std::to_string(call.selection.size()) + " with " +
         core.store.filename().string();
}

}  // namespace

TEST_F(ActionDispatchTest, FilledSlotsRunThroughTheTable) {
  handlers.add(ActionFamily::media, "png", convert);
  handlers.add(ActionFamily::media, "jpeg", convert);
  handlers.add(ActionFamily::files, "cut",
               [](ToolCore&, const ActionCall& call) { return "cut " + call.selection.front().string(); });

  EXPECT_EQ(handlers.run(core, {{"jpeg"}, {"/a", "/b"}}), "jpeg of 2 with preferences.json");
  EXPECT_EQ(handlers.run(core, {{"png"}, {"/a"}}), "png of 1 with preferences.json");
  EXPECT_EQ(handlers.run(core, {{"cut"}, {"/x"}}), "cut /x");
  EXPECT_NE(handlers.find("png"), nullptr);
  EXPECT_EQ(handlers.find("webp"), nullptr);
  EXPECT_EQ(handlers.find("images"), nullptr);
}

TEST_F(ActionDispatchTest, UnknownActionIsRefusedBeforeAnyHandler) {
  bool ran = false;
  handlers.add(ActionFamily::files, "paste", [&](ToolCore&, const ActionCall&) {
    ran = true;
    return std::string("pasted");
  });
  for (const char* action : {"images", "Paste", ""}) {
    try {
      handlers.run(core, {{action}, {"relative"}});
      ADD_FAILURE() << "ran " << action;
    } catch (const ToolFailure& failure) {
      EXPECT_EQ(failure.message, "未知操作") << action;
    }
  }
  EXPECT_FALSE(ran);
}

TEST_F(ActionDispatchTest, RegisteredActionWithoutHandlerIsAProgrammingError) {
  EXPECT_THROW(handlers.run(core, {{"webp"}}), std::logic_error);
}

TEST_F(ActionDispatchTest, SlotsAreFilledOnceByTheirOwnFamily) {
  handlers.add(ActionFamily::attributes, "trash", convert);
  EXPECT_THROW(handlers.add(ActionFamily::attributes, "trash", convert), std::logic_error);   // twice
  EXPECT_THROW(handlers.add(ActionFamily::files, "png", convert), std::logic_error);          // media's
  EXPECT_THROW(handlers.add(ActionFamily::media, "images", convert), std::logic_error);       // unknown
  EXPECT_THROW(handlers.add(ActionFamily::media, "png", ActionHandler{}), std::logic_error);  // empty
  // A refused registration leaves the slot as it was.
  EXPECT_EQ(handlers.find("png"), nullptr);
  EXPECT_EQ(handlers.run(core, {{"trash"}}), "trash of 0 with preferences.json");
}
