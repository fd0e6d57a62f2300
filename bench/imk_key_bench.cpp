// IMK key benchmark: the built OrvaneInput started from build/dist, typed into over its IMK
// socket (client -> controller -> input session -> engine -> client), against what that road
// cannot do without in the same run: Engine::request alone on the same script, plus the socket's
// own ping round trip. Prints the time per key of each and the ratio (target: at most 1.3x).
// Then the CPU share of the idle input method, its 0.1 s scene loop running (target: below 0.2%
// of one core), side by side with a bare 10 Hz timer loop (the wake-ups any such loop pays) over
// the same slices of time.
//   imk_key_bench <dist folder> [rounds] [idle seconds]
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <rime_api.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "engine/engine.h"
#include "platform/imk.h"
#include "platform/input_sources.h"
#include "platform_sim/remote_client.h"
#include "program_runner.h"
#include "typing_script.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivola::bench::middle;
using nlohmann::json;

constexpr const char* kConnection = "com.orvane.nivola.inputmethod.Orvane_Connection";
constexpr const char* kOwn = "com.orvane.nivola.inputmethod.Orvane.Hans";

// Time on a CPU of the process's threads, in seconds: the scheduler's nanosecond count, as the
// clock ticks of utime + stime (10 ms) are too coarse for an idle share of a tenth of a percent.
// Also the times a thread was put on a CPU: about one per wake-up for an idle process.
struct CpuUse {
  double seconds = 0;
  double runs = 0;
};
CpuUse cpuUse(pid_t pid) {
  CpuUse use;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    double onCpu = 0, waiting = 0, runs = 0;
    if (in >> onCpu >> waiting >> runs) {
      use.seconds += onCpu / 1e9;
      use.runs += runs;
    }
  }
  return use;
}

// The reference: a child that only wakes every 0.1 s on a timer, as the scene loop's run loop
// does (poll, then read the timer), and does nothing else. Ends with this process.
pid_t startBareTimerLoop() {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const itimerspec every{{0, 100'000'000}, {0, 100'000'000}};
  ::timerfd_settime(timer, 0, &every, nullptr);
  for (;;) {
    pollfd fd{timer, POLLIN, 0};
    ::poll(&fd, 1, -1);
    std::uint64_t expirations = 0;
    if (::read(timer, &expirations, sizeof expirations) < 0) continue;
  }
}

json request(platform_sim::RemoteClient& client, const json& r) {
  auto reply = client.request(r, 30);
  if (!reply || reply->value("ok", false) != true)
    throw std::runtime_error("the input method did not answer " + r.dump());
  return *reply;
}

// A lone Shift press and release: the session switches between Chinese and English.
void switchMode(platform_sim::RemoteClient& client) {
  request(client, {{"op", "key"}, {"type", 12}, {"keyCode", 56}, {"modifierFlags", 0x20000}});
  request(client, {{"op", "key"}, {"type", 12}, {"keyCode", 56}, {"modifierFlags", 0}});
}

int run(const fs::path& dist, int rounds, const fs::path& work, double idleSeconds) {
  // The input method and this process share one simulated machine below the work folder.
  ::setenv("HOME", work.c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  const fs::path bundle = dist / "OrvaneInput.app";
  namespace tis = platform::input_sources;
  if (tis::registerInputSource(bundle.string()) != tis::noErr || tis::enable("com.orvane.nivola.inputmethod.Orvane") ||
      tis::enable(kOwn) || tis::select(kOwn))
    throw std::runtime_error("cannot select the input mode");
  const fs::path shared = work / "Library/Application Support/OrvaneInput";
  fs::create_directories(shared);
  std::ofstream(shared / "preferences.json") << R"({"englishCandidates":true})";

  nivola::testing::RunningProgram program({(bundle / "Contents/MacOS/OrvaneInput").string()});
  std::optional<platform_sim::RemoteClient> connection;
  for (int i = 0; i < 600 && !connection; ++i) {
    connection = platform_sim::RemoteClient::connect(kConnection);
    if (!connection) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!connection) throw std::runtime_error("OrvaneInput did not come up");
  auto& client = *connection;
  request(client, {{"op", "activate"}});

  // The reference engine, in this process, on the same data.
  orvane::Engine engine;
  engine.initialize(dist, work / "reference");
  const std::vector<bench::Step> steps = bench::typingScript();
  std::vector<json> engineRequests;
  for (const bench::Step& s : steps)
    engineRequests.push_back({{"method", s.english ? "english-key" : "key"}, {"key", s.key}});
  const std::string ping = R"({"op":"ping"})";
  constexpr double kPollSeconds = 0.005;

  double viaSocket = 0, viaEngine = 0, pings = 0;
  std::vector<double> ratios;  // one per measured round: the road over Engine::request + ping
  std::size_t keys = 0;
  // One run of the script through the socket, each key followed by a ping; the microseconds of
  // the keys and of the pings.
  auto typeThroughSocket = [&]() -> std::pair<double, double> {
    double keysTook = 0, pingsTook = 0;
    bool english = false;
    std::string last;
    for (const bench::Step& step : steps) {
      if (step.english != english) {
        switchMode(client);  // untimed, as the reference switches schema inside its request
        english = step.english;
      }
      const json key = platform_sim::RemoteClient::keyRequest(bench::keyEventFor(step.key, 0));
      const std::string line = key.dump();
      // Replies are waited for by polling and read after the timing, for the keys and the
      // pings alike: this process's own wake-up and parsing are not the road's.
      const auto start = Clock::now();
      auto reply = client.exchangeLine(line, 30, kPollSeconds);
      const auto end = Clock::now();
      if (!reply) throw std::runtime_error("a key got no answer");
      last = std::move(*reply);
      keysTook += bench::micros(end - start);
      const auto pingStart = Clock::now();
      if (!client.exchangeLine(ping, 30, kPollSeconds)) throw std::runtime_error("a ping got no answer");
      const auto pingEnd = Clock::now();
      pingsTook += bench::micros(pingEnd - pingStart);
    }
    if (english) switchMode(client);
    const std::string text = json::parse(last, nullptr, false).value("text", "");
    if (text.find("你好") == std::string::npos || text.find("hello") == std::string::npos)
      throw std::runtime_error("the input method did not type the script: " + text);
    request(client, {{"op", "set-text"}, {"text", ""}});
    return {keysTook, pingsTook};
  };
  auto typeThroughEngine = [&] {
    double took = 0;
    std::string committed;
    for (const json& r : engineRequests) {
      const auto start = Clock::now();
      const json reply = engine.request(r);
      const auto end = Clock::now();
      took += bench::micros(end - start);
      if (reply.contains("commit") && reply["commit"].is_string()) committed += reply["commit"].get<std::string>();
    }
    rime_get_api()->clear_composition(engine.session().id());
    // The same work: the engine committed the script's Chinese words too.
    if (committed.find("你好") == std::string::npos) throw std::runtime_error("the engine did not type the script");
    return took;
  };
  for (int round = -2; round < rounds; ++round) {  // two rounds of warm-up
    // Which goes first alternates from round to round.
    std::pair<double, double> road;
    double engineTook = 0;
    if (round % 2 == 0) {
      road = typeThroughSocket();
      engineTook = typeThroughEngine();
    } else {
      engineTook = typeThroughEngine();
      road = typeThroughSocket();
    }
    if (round < 0) continue;
    viaSocket += road.first;
    pings += road.second;
    viaEngine += engineTook;
    ratios.push_back(road.first / (engineTook + road.second));
    keys += steps.size();
  }

  const double n = static_cast<double>(keys);
  std::printf("IMK socket key path, %zu keys per round, %d rounds (microseconds per key, mean)\n", steps.size(),
              rounds);
  std::printf("%-40s %10.1f\n", "Engine::request", viaEngine / n);
  std::printf("%-40s %10.1f\n", "socket ping round trip", pings / n);
  std::printf("%-40s %10.1f\n", "key through the IMK socket (whole road)", viaSocket / n);
  const double ratio = middle(ratios);
  std::printf(
      "ratio to Engine::request + ping: %.2fx [%.2f - %.2f] (target at most 1.30x; median of %d interleaved "
      "rounds)%s\n",
      ratio, *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), rounds,
      ratio <= 1.3 ? "" : "  MISSED");

  // Idle: the client gone, the scene loop ticking every 0.1 s. Measured in slices, each over the
  // same interval for the input method and the bare loop.
  request(client, {{"op", "deactivate"}});
  connection.reset();
  const pid_t bare = startBareTimerLoop();
  if (bare < 0) throw std::runtime_error("cannot start the bare timer loop");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  constexpr int kSlices = 5;
  std::vector<double> ours, reference, ourRuns, referenceRuns;
  for (int slice = 0; slice < kSlices; ++slice) {
    const CpuUse ourStart = cpuUse(program.pid()), bareStart = cpuUse(bare);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds / kSlices));
    const CpuUse ourEnd = cpuUse(program.pid()), bareEnd = cpuUse(bare);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    ours.push_back((ourEnd.seconds - ourStart.seconds) / wall * 100);
    reference.push_back((bareEnd.seconds - bareStart.seconds) / wall * 100);
    ourRuns.push_back((ourEnd.runs - ourStart.runs) / wall);
    referenceRuns.push_back((bareEnd.runs - bareStart.runs) / wall);
  }
  ::kill(bare, SIGKILL);
  ::waitpid(bare, nullptr, 0);

  // Both must have kept their 10 Hz, and the scene loop its heartbeat (rewritten every 0.5 s).
  const double ourRate = middle(ourRuns), referenceRate = middle(referenceRuns);
  if (ourRate < 8 || referenceRate < 8)
    throw std::runtime_error("a loop fell behind 10 Hz: " + std::to_string(ourRate) + " and " +
                             std::to_string(referenceRate) + " wake-ups per second");
  std::ifstream stateFile(shared / "scene-state.json");
  const json heartbeat = json::parse(stateFile, nullptr, false);
  const double age = heartbeat.is_object() && heartbeat.contains("time") && heartbeat["time"].is_number()
                         ? static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count()) -
                               heartbeat["time"].get<double>()
                         : 1e9;
  if (heartbeat.value("processIdentifier", 0) != program.pid() || age > 2000)
    throw std::runtime_error("the scene state file is not the running loop's heartbeat");

  const double share = middle(ours), bareShare = middle(reference);
  const auto [low, high] = std::minmax_element(ours.begin(), ours.end());
  std::printf("idle, %d slices of %.0f s side by side (share of one core, median; wake-ups per second)\n", kSlices,
              idleSeconds / kSlices);
  std::printf("%-40s %9.3f%% %8.1f\n", "bare 10 Hz timer loop", bareShare, referenceRate);
  std::printf("%-40s %9.3f%% %8.1f   (slices %.3f%% to %.3f%%)\n", "OrvaneInput's idle scene loop", share, ourRate,
              *low, *high);
  std::printf("ratio to the bare timer loop: %.2fx\n", share / bareShare);
  std::printf("idle scene loop at 10 Hz: %.3f%% of one core, median of %d slices over %.0f s (target below 0.2%%)%s\n",
              share, kSlices, idleSeconds, share < 0.2 ? "" : "  MISSED");

  ::kill(program.pid(), SIGTERM);
  if (program.finish(10) != 0) throw std::runtime_error("OrvaneInput did not end cleanly");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An optional third argument: the idle window in seconds (10 by default).
  const double idleSeconds = argc > 3 ? std::max(5.0, std::atof(argv[3])) : 10;
  return bench::keyBenchMain(std::min(argc, 3), argv, "imk_key_bench", 20,
                             [idleSeconds](const fs::path& dist, int rounds, const fs::path& work) {
                               return run(dist, rounds, work, idleSeconds);
                             });
}
