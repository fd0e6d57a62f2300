// A session that outlives its engine never touches it: librime is finalized with the engine, so
// any call would reach freed state. Each case runs in a child process, which starts librime
// once and ends it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <rime_api.h>

#include "input_session/input_session.h"
#include "platform/imk.h"
#include "session_fixture.h"
#include "test_support.h"

namespace orvane {
namespace {

// Runs body in a child; true when it returned true without crashing.
template <typename Body>
bool inChild(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::shared_ptr<Engine> startEngine(const char* name) {
  auto engine = std::make_shared<Engine>();
  engine->initialize(nivola::testing::distDirectory(), nivola::testing::testHome() / name);
  return engine;
}

platform::imk::KeyEvent key(char16_t c) {
  platform::imk::KeyEvent e;
  e.characters = std::u16string(1, c);
  e.charactersIgnoringModifiers = e.characters;
  return e;
}

TEST(SessionLifetime, ASessionOutlivingItsEngineLeavesItAlone) {
  EXPECT_TRUE(inChild([] {
    auto engine = startEngine("outlived");
    const std::string preferences = (nivola::testing::testHome() / "preferences.json").string();
    auto session = QKInputSession::create(engine, preferences, true);
    auto client = std::make_shared<platform::imk::TextClient>();
    if (!session->handleEvent(key(u'n'), client) || client->markedText() != u"n") return false;
    engine.reset();  // librime is finalized here
    // Every entry that would commit a composition still answers without the engine: the
    // composition is abandoned and the entry does its own part.
    auto composing = [&] {
      QKInputSessionTestPeer::setView(*session, {{"input", "ni"}, {"preedit", "ni"}});
      client->setMarkedText(u"ni", platform::imk::Range{2, 0}, platform::imk::kNoRange);
    };
    auto abandoned = [&] { return client->markedRange().location == platform::imk::kNotFound; };
    composing();
    const bool chinese = session->chinese();
    session->sceneCommand("mode");
    if (session->chinese() == chinese || !abandoned() || client->text() != u"") return false;
    composing();
    session->symbol(u"*");
    if (!abandoned() || client->text() != u"*") return false;
    composing();
    if (!session->applyToolAction("paste", u"x", 0, 0, session->context())) return false;
    if (!abandoned() || client->text() != u"*x") return false;
    composing();
    if (session->handleEvent(key(u'i'), client) || !abandoned() || client->text() != u"*x") return false;
    session->settings();
    session->deactivate(client);
    session->activate(client);
    session.reset();  // does not destroy a librime session of a finalized engine
    return true;
  }));
}

TEST(SessionLifetime, SessionsDestroyedBeforeTheEngineCloseTheirLibrimeSessions) {
  EXPECT_TRUE(inChild([] {
    auto engine = startEngine("ordered");
    const std::string preferences = (nivola::testing::testHome() / "preferences.json").string();
    auto session = QKInputSession::create(engine, preferences, false);
    const std::uint64_t id = session->session();
    const rime_api_t* rime = rime_get_api();
    if (!rime->find_session(id)) return false;
    session.reset();
    return !rime->find_session(id) && rime->find_session(engine->session().id());
  }));
}

}  // namespace
}  // namespace orvane
