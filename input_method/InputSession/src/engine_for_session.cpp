// Engine::forSession: the input method serves all its sessions with one Engine, lending it each
// session's librime session, revision and punctuation for one request.
#include <rime_api.h>

#include "engine/engine.h"

namespace orvane {

nlohmann::json Engine::forSession(std::uint64_t callerSession, std::uint64_t& callerRevision,
                                  const nlohmann::json& request, int punctuation) {
  const bool savedPunctuation = chinesePunctuation;
  const std::uint64_t savedSession = session;
  const std::uint64_t savedRevision = revision;
  auto restore = [&] {
    session = savedSession;
    revision = savedRevision;
    chinesePunctuation = savedPunctuation;
  };
  if (punctuation >= 0) chinesePunctuation = punctuation != 0;
  session = callerSession;
  revision = callerRevision;
  try {
    // Switching learning off takes effect at once; switching it on waits until nothing is
    // being composed, so a word half typed incognito is not learnt.
    const char* input = api->get_input(session);
    const bool composing = input && *input;
    if (!(systemLearning && composing)) {
      const bool incognito = !systemLearning;
      if ((api->get_option(session, "incognito_mode") != False) != incognito) {
        api->set_option(session, "incognito_mode", incognito ? True : False);
      }
    }
    nlohmann::json reply = this->request(request);
    callerRevision = revision;
    restore();
    return reply;
  } catch (...) {
    restore();
    throw;
  }
}

}  // namespace orvane
