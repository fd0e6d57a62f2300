// Candidate window benchmark: one script of pinyin typing, timed in the same run two ways: the
// session's key path with its candidate window composed and drawn on a recording canvas after
// every key, and Engine::request alone on the engine's own session. Prints the time per key of
// each and their ratio (target: at most 1.25x), then the time to rasterise the window of "nihao"
// at backing scale 2 with cairo. Key times are the thread's processor time, so other work on
// the machine does not count against either way.
//   candidate_window_bench <application data root> [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "base/utf8.h"
#include "bench_support.h"
#include "candidate_window/candidate_window.h"
#include "engine/engine.h"
#include "input_session/input_session.h"
#include "platform/graphics.h"
#include "platform/imk.h"
#include "typing_script.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivola::bench::middle;
using nlohmann::json;
using namespace nivola::keysym;

std::vector<int> script() {
  std::vector<int> keys;
  for (const char* word : {"nihao ", "women2", "zhongguo ", "shijie,", "jintiantianqihenhao ", "xiexie", "shurufa "}) {
    for (const char* c = word; *c; ++c) keys.push_back(static_cast<unsigned char>(*c));
  }
  keys.push_back(kEscape);
  return keys;
}

int run(const fs::path& dist, int rounds, const fs::path& work) {
  auto engine = std::make_shared<orvane::Engine>();
  engine->initialize(dist, work / "engine");
  const std::string preferences = (work / "preferences.json").string();
  std::ofstream(preferences) << "{}";
  auto session = orvane::QKInputSession::create(engine, preferences, true);
  auto panel = orvane::QKCandidatePanel::attach(session, work.string(), work.string());
  auto client = std::make_shared<platform::imk::TextClient>();
  session->activate(client);

  const std::vector<int> keys = script();
  std::vector<json> requests;
  for (int key : keys) requests.push_back({{"method", "key"}, {"key", key}});

  // Each round types the script both ways, which goes first alternating; each round's ratio
  // counts, and the median of the rounds is printed with their spread. Both ways must commit the
  // same text in every round measured.
  std::vector<double> windowTimes, engineTimes, ratios;
  std::size_t drawn = 0;
  double timestamp = 1000;
  platform::graphics::RecordingCanvas canvas;
  const auto viaWindow = [&](bool keep) {
    const double start = bench::threadMicros();
    for (int key : keys) {
      session->handleEvent(bench::keyEventFor(key, timestamp += 0.1), client);
      if (const auto window = panel->window(); window && window->isVisible()) {
        canvas.clear();
        window->draw(canvas);
        drawn += keep;
      }
    }
    const double total = bench::threadMicros() - start;
    const std::u16string typed = client->text();
    session->clear(client);
    client->setText(u"", platform::imk::Range{0, 0});
    return std::make_pair(total, typed);
  };
  const auto viaEngine = [&] {
    std::string committed;
    const double start = bench::threadMicros();
    for (const json& request : requests) {
      const json reply = engine->request(request);
      committed += reply.value("commit", std::string());
    }
    const double total = bench::threadMicros() - start;
    rime_get_api()->clear_composition(engine->session().id());
    return std::make_pair(total, committed);
  };
  for (int round = -2; round < rounds; ++round) {  // two rounds of warm-up
    const bool keep = round >= 0;
    std::pair<double, std::u16string> window;
    std::pair<double, std::string> direct;
    if (round % 2 == 0) {
      window = viaWindow(keep);
      direct = viaEngine();
    } else {
      direct = viaEngine();
      window = viaWindow(keep);
    }
    if (window.second.find(u"\u4f60\u597d") == std::u16string::npos)
      throw std::runtime_error("the session did not type the script");
    if (nivola::utf8::toUtf16(direct.second).value_or(u"") != window.second)
      throw std::runtime_error("the session and the engine committed different texts");
    if (!keep) continue;
    windowTimes.push_back(window.first);
    engineTimes.push_back(direct.first);
    ratios.push_back(window.first / direct.first);
  }
  if (drawn == 0) throw std::runtime_error("the candidate window was never shown");

  const double perRound = static_cast<double>(keys.size());
  const double ratio = middle(ratios);
  std::printf("Candidate window key path, %zu keys per round, %d interleaved rounds (processor microseconds per key)\n",
              keys.size(), rounds);
  std::printf("%-44s %10.1f\n", "Engine::request", middle(engineTimes) / perRound);
  std::printf("%-44s %10.1f\n", "handleEvent + window composed and drawn", middle(windowTimes) / perRound);
  std::printf("ratio, median of the rounds: %.2fx [%.2f - %.2f] (target at most 1.25x)%s\n", ratio,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratio <= 1.25 ? "" : "  MISSED");

  for (char c : std::string("nihao")) session->handleEvent(bench::keyEventFor(c, timestamp += 0.1), client);
  const auto window = panel->window();
  if (!window || !window->isVisible()) throw std::runtime_error("no window for nihao");
  const int renders = 50;
  const auto start = Clock::now();
  std::size_t pixels = 0;
  for (int i = 0; i < renders; ++i) pixels += window->render(2).pixels.size();
  const auto end = Clock::now();
  std::printf("cairo render of the nihao window at scale 2 (%.0f x %.0f points): %.1f microseconds (%zu bytes)\n",
              window->frame().width, window->frame().height, bench::micros(end - start) / renders, pixels / renders);
  panel.reset();
  session.reset();  // sessions go before the engine
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::keyBenchMain(argc, argv, "candidate_window_bench", 20, run); }
