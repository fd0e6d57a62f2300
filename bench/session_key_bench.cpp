// Input session key path benchmark: one script of pinyin and English typing, timed in the same
// run on the same data two ways: the whole key path of an input session (handleEvent: the
// preferences re-read, the routes, Engine::request on the session's own Engine::Session, delivery
// into an in-process text client) and Engine::request alone on the engine's own session. Prints
// the time per key of each and their ratio over the whole script (target: at most 1.2x).
//   session_key_bench <application data root> [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <rime_api.h>
#include <nlohmann/json.hpp>

#include "base/keysyms.h"
#include "bench_support.h"
#include "engine/engine.h"
#include "input_session/input_session.h"
#include "platform/imk.h"
#include "typing_script.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivola::bench::middle;
using nlohmann::json;
using namespace nivola::keysym;

struct Samples {
  std::vector<double> perKey;
  double total = 0;
  void add(double us) {
    perKey.push_back(us);
    total += us;
  }
};

int run(const fs::path& dist, int rounds, const fs::path& work) {
  auto engine = std::make_shared<orvane::Engine>();
  engine->initialize(dist, work / "engine");
  const std::string preferences = (work / "preferences.json").string();
  // English letters go through the engine's English candidates, as in the host's script.
  std::ofstream(preferences) << R"({"englishCandidates":true})";
  auto session = orvane::QKInputSession::create(engine, preferences, true);
  auto client = std::make_shared<platform::imk::TextClient>();
  session->activate(client);

  const std::vector<bench::Step> steps = bench::typingScript();
  std::vector<json> requests;
  for (const bench::Step& s : steps)
    requests.push_back({{"method", s.english ? "english-key" : "key"}, {"key", s.key}});

  Samples viaSession, viaEngine;
  std::vector<double> ratios;  // one per measured round: the session's total over the engine's
  double timestamp = 1000;
  auto typeThroughSession = [&](bool keep) {
    double total = 0;
    bool english = false;
    for (const bench::Step& step : steps) {
      if (step.english != english) {
        orvane::QKSceneCommand("mode");  // untimed, as the reference switches schema inside its request
        english = step.english;
      }
      const platform::imk::KeyEvent event = bench::keyEventFor(step.key, timestamp += 0.1);
      const auto start = Clock::now();
      session->handleEvent(event, client);
      const auto end = Clock::now();
      total += bench::micros(end - start);
      if (keep) viaSession.add(bench::micros(end - start));
    }
    if (english) orvane::QKSceneCommand("mode");
    // The script commits Chinese words and English text; a session that typed nothing measured nothing.
    if (client->text().find(u"\u4f60\u597d") == std::u16string::npos ||
        client->text().find(u"hello") == std::u16string::npos) {
      throw std::runtime_error("the session did not type the script");
    }
    session->clear(client);
    client->setText(u"", platform::imk::Range{0, 0});
    return total;
  };
  auto typeThroughEngine = [&](bool keep) {
    double total = 0;
    std::string committed;
    for (const json& request : requests) {
      const auto start = Clock::now();
      const json reply = engine->request(request);
      const auto end = Clock::now();
      total += bench::micros(end - start);
      if (keep) viaEngine.add(bench::micros(end - start));
      if (reply.contains("commit") && reply["commit"].is_string()) committed += reply["commit"].get<std::string>();
    }
    rime_get_api()->clear_composition(engine->session().id());
    // The same work: the engine committed the script's Chinese words too.
    if (committed.find("\u4f60\u597d") == std::string::npos)
      throw std::runtime_error("the engine did not type the script");
    return total;
  };
  for (int round = -2; round < rounds; ++round) {  // two rounds of warm-up
    const bool keep = round >= 0;
    // Which goes first alternates from round to round.
    double ours = 0, reference = 0;
    if (round % 2 == 0) {
      ours = typeThroughSession(keep);
      reference = typeThroughEngine(keep);
    } else {
      reference = typeThroughEngine(keep);
      ours = typeThroughSession(keep);
    }
    if (keep) ratios.push_back(ours / reference);
  }

  std::printf("Input session key path, %zu keys per round, %d rounds (microseconds per key)\n", steps.size(), rounds);
  std::printf("%-26s %10s %10s\n", "", "mean", "median");
  const double keys = static_cast<double>(viaEngine.perKey.size());
  std::printf("%-26s %10.1f %10.1f\n", "Engine::request", viaEngine.total / keys, middle(viaEngine.perKey));
  std::printf("%-26s %10.1f %10.1f\n", "handleEvent (whole path)", viaSession.total / keys, middle(viaSession.perKey));
  const double ratio = middle(ratios);
  std::printf("ratio over the script: %.2fx [%.2f - %.2f] (target at most 1.20x; median of %d interleaved rounds)%s\n",
              ratio, *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              rounds, ratio <= 1.2 ? "" : "  MISSED");
  session.reset();  // sessions go before the engine
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::keyBenchMain(argc, argv, "session_key_bench", 40, run); }
