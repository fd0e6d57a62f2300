// The session operations written over librime's C++ classes, checked through the snapshot.

#include "../src/engine_internal.h"
#include "../src/rime_session_ops.h"
#include "engine_protocol_fixture.h"

namespace orvane::testing {
namespace {

TEST_F(EngineTest, SetInputReplacesTheInputAndComposes) {
  ASSERT_TRUE(rimeops::setInput(session(), "nihao"));
  const json reply = engine().snapshot();
  EXPECT_EQ(reply.at("input"), "nihao");
  EXPECT_EQ(reply.at("inputCaret"), 5);
  EXPECT_EQ(reply.at("candidates")[0].at("text"), "你好");
  EXPECT_FALSE(rimeops::setInput(session() + 1000, "ni"));
}

TEST_F(EngineTest, ChangePageStepsByThePageSizeWithinTheMenu) {
  compose("shi");
  const auto total = allCandidates().size();
  ASSERT_GT(total, 10u);
  EXPECT_FALSE(rimeops::changePage(session(), true)) << "nothing before the first page";
  ASSERT_TRUE(rimeops::highlightCandidate(session(), 2));
  ASSERT_TRUE(rimeops::changePage(session(), false));
  json reply = engine().snapshot();
  EXPECT_EQ(reply.at("page"), 1);
  EXPECT_EQ(reply.at("highlightedIndex"), 2) << "the highlight keeps its place on the page";
  ASSERT_TRUE(rimeops::changePage(session(), true));
  EXPECT_EQ(engine().snapshot().at("page"), 0);

  // Forward from the last page fails and stays put.
  const std::size_t lastPage = (total - 1) / 5;
  ASSERT_TRUE(rimeops::highlightCandidate(session(), lastPage * 5));
  EXPECT_FALSE(rimeops::changePage(session(), false));
  reply = engine().snapshot();
  EXPECT_EQ(reply.at("page"), lastPage);
  EXPECT_TRUE(reply.at("isLastPage"));

  call({{"method", "clear"}});
  EXPECT_FALSE(rimeops::changePage(session(), false)) << "no menu";
}

TEST_F(EngineTest, ChangePageOntoAShortLastPageClampsTheHighlight) {
  compose("nihao");
  const auto total = allCandidates().size();
  ASSERT_NE(total % 5, 0u) << "the last page must be short";
  const std::size_t lastPage = (total - 1) / 5;
  ASSERT_TRUE(rimeops::highlightCandidate(session(), lastPage * 5 - 1));  // end of the page before
  ASSERT_TRUE(rimeops::changePage(session(), false));
  const json reply = engine().snapshot();
  EXPECT_EQ(reply.at("page"), lastPage);
  EXPECT_EQ(reply.at("highlightedIndex"), (total - 1) % 5);
  EXPECT_TRUE(reply.at("isLastPage"));
}

TEST_F(EngineTest, HighlightClampsToTheLastCandidate) {
  compose("nihao");
  const auto total = allCandidates().size();
  ASSERT_TRUE(rimeops::highlightCandidate(session(), 3));
  json reply = engine().snapshot();
  EXPECT_EQ(reply.at("highlightedIndex"), 3);
  EXPECT_EQ(reply.at("page"), 0);
  ASSERT_TRUE(rimeops::highlightCandidate(session(), SIZE_MAX));
  reply = engine().snapshot();
  EXPECT_EQ(reply.at("page"), (total - 1) / 5);
  EXPECT_EQ(reply.at("highlightedIndex"), (total - 1) % 5);
  call({{"method", "clear"}});
  EXPECT_FALSE(rimeops::highlightCandidate(session(), 0));
}

TEST_F(EngineTest, EnglishLetterFailsWhenTheEngineRefusesTheInput) {
  // Only a session librime no longer knows refuses new input; the request path would stop
  // earlier at the schema, so the key logic is called directly.
  std::string own;
  std::string error;
  try {
    detail::englishKey(engine(), {rime(), session() + 1000, engine().revision()}, {{"key", 'a'}}, own);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "English composition unavailable");
  EXPECT_EQ(own, "");
}

}  // namespace
}  // namespace orvane::testing
