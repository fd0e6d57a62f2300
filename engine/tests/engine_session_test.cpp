// Sessions the engine opens for callers: their lifetime in librime and requests on them.
#include <string>
#include <utility>

#include "engine_protocol_fixture.h"

namespace orvane::testing {
namespace {

bool known(std::uint64_t id) { return rime_get_api()->find_session(id) != False; }

TEST_F(EngineTest, TheEngineClosesTheSessionsItOpensOnceAndOnlyOnce) {
  Engine::Session a = engine().openSession();
  const std::uint64_t first = a.id();
  ASSERT_NE(first, 0u);
  ASSERT_NE(first, session());
  EXPECT_TRUE(known(first));
  EXPECT_EQ(a.revision(), 0u);

  // A move hands the librime session over; the one moved from closes nothing.
  Engine::Session b = std::move(a);
  EXPECT_EQ(a.id(), 0u);
  EXPECT_EQ(b.id(), first);
  a = Engine::Session();
  EXPECT_TRUE(known(first));

  // Taking another session closes the one held before.
  b = engine().openSession();
  const std::uint64_t second = b.id();
  EXPECT_FALSE(known(first));
  EXPECT_TRUE(known(second));
  { Engine::Session gone = std::move(b); }
  EXPECT_FALSE(known(second));
  EXPECT_TRUE(known(session())) << "the engine's own session stays";
}

TEST_F(EngineTest, ARequestOnASessionActsOnItAndKeepsItsRevision) {
  Engine::Session other = engine().openSession();
  compose("ni");
  const std::uint64_t ownRevision = engine().revision();

  const json typed = engine().request(other, {{"method", "compose"}, {"input", "hao"}});
  EXPECT_EQ(typed.at("input"), "hao");
  EXPECT_EQ(typed.at("revision"), 1);
  EXPECT_EQ(other.revision(), 1u);
  EXPECT_EQ(rawInput(), "ni") << "the engine's own composition is untouched";
  EXPECT_EQ(engine().revision(), ownRevision);

  // The revision checked is the session's, not the engine's.
  EXPECT_EQ(engine().request(other, {{"method", "page"}, {"revision", 1}}).at("revision"), 2);
  EXPECT_EQ(other.revision(), 2u);

  // A failed request leaves the session's revision, the engine's own and its punctuation as
  // they were.
  engine().configure({{"punctuation", "chinese"}});
  const struct {
    const char* name;
    json request;
    const char* error;
  } failures[] = {
      {"stale", {{"method", "page"}, {"revision", 1}}, "STALE_COMPOSITION"},
      {"unknown method", {{"method", "bogus"}}, "Unsupported input method command"},
  };
  for (const auto& f : failures) {
    std::string error;
    try {
      engine().request(other, f.request, 0);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, f.error) << f.name;
    EXPECT_EQ(other.revision(), 2u) << f.name;
    EXPECT_EQ(engine().revision(), ownRevision) << f.name;
    EXPECT_TRUE(engine().chinesePunctuation()) << f.name;
  }
  EXPECT_EQ(call({{"method", "clear"}}).at("revision"), ownRevision + 1);
}

TEST_F(EngineTest, AConfigureOnASessionStoresWhatItCarries) {
  // A request's punctuation choice holds for that request on that session only: it never
  // stands in for the preference a "configure" stores.
  Engine::Session other = engine().openSession();
  const auto asciiPunct = [](std::uint64_t id) { return rime()->get_option(id, "ascii_punct") != False; };
  const struct {
    int choice;
    bool otherAsciiPunct;  // the session the configure came on, after it
  } cases[] = {{-1, true}, {0, true}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    engine().configure({{"punctuation", "chinese"}});
    const json reply =
        engine().request(other, {{"method", "configure"}, {"punctuation", "english"}, {"candidateCount", 7}}, c.choice);
    EXPECT_EQ(reply, (json{{"configured", true}}));
    EXPECT_FALSE(engine().chinesePunctuation());
    EXPECT_EQ(engine().candidateCount(), 7);
    EXPECT_EQ(asciiPunct(other.id()), c.otherAsciiPunct);
    // The own session, with no choice of its own, follows the stored preference.
    call({{"method", "clear"}});
    EXPECT_TRUE(asciiPunct(session()));
    EXPECT_EQ(schema(), "orvane_7");
  }
}

}  // namespace
}  // namespace orvane::testing
