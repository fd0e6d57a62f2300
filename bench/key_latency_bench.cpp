// Key latency benchmark: a fixed script of pinyin and English typing, timed per request in the
// same run on the same data: bare librime (process_key, then the reads a reply needs: get_commit,
// get_context, get_input, get_caret_pos, get_option), the Engine's request call, a round trip
// through Orvane.InputHost's pipes (write the line, read the reply), and the same round trip to a
// bare reference program (key_latency_reference: the bare librime calls behind a line read and a
// hand-written reply line, no Engine, no JSON library, reporting its librime time). Reports the
// median and the 99th percentile of each, and the ratios to bare librime. Breakdown rows explain
// the round trip: the host's line handling run in this process (JSON in and out, no pipes), a
// "ping" round trip (the pipes and wake-ups alone), and the engine time the host itself measured
// ("latencyMs"). Every way runs once per round, in an order that turns from round to round; the
// host must commit what the Engine commits, and the reference what bare librime commits, in each
// round.
// All do the same work: bare librime and the reference learn nothing, as the engine does until
// learning is switched on, so every way looks words up in the same empty user dictionary. The
// benchmark waits for each reply by polling, not by sleeping, so that no round trip includes
// this process's own wake-up, and reads the replies once a way's timed loop is done.
// The target row is the host's round trip against raw librime's time plus the ping floor's,
// median of the rounds, with raw librime timed inside the reference program: a process woken by
// its pipe for every key, as the host is, where raw librime timed in this process runs with the
// caches this loop keeps warm (also printed).
//   key_latency_bench <application data root> [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <rime_api.h>
#include <nlohmann/json.hpp>

#include "base/keysyms.h"
#include "bench_support.h"
#include "engine/engine.h"
#include "input_host/host.h"
#include "program_runner.h"
#include "typing_script.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivola::bench::middle;
using nlohmann::json;

using namespace nivola::keysym;

struct Samples {
  std::vector<double> pinyin, english;
  void add(bool isEnglish, double us) { (isEnglish ? english : pinyin).push_back(us); }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::max(0.0, std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[std::min(rank, v.size() - 1)];
}

std::vector<double> all(const Samples& s) {
  std::vector<double> v = s.pinyin;
  v.insert(v.end(), s.english.begin(), s.english.end());
  return v;
}

// A program answering one line per request line on pipes: Orvane.InputHost or the reference.
class Piped {
 public:
  Piped(const std::vector<std::string>& argv, const char* name) : name_(name), program_(argv) {
    if (program_.readLine(kStartSeconds).value_or("").find("\"ready\"") == std::string::npos) {
      throw std::runtime_error(std::string(name_) + " not ready");
    }
  }
  ~Piped() { program_.finish(kReplySeconds); }  // end of input: the program tears down and exits

  // Writes a request line (with its newline) and returns the reply line. Polls for the reply for
  // a while before sleeping on it: a reader's wake-up is the reader's cost, paid in full on a
  // virtual machine's idle processor, and it would also make the program's write slower.
  std::string roundTrip(const std::string& line) {
    program_.write(line);
    std::optional<std::string> reply = program_.readLine(kReplySeconds, kPollSeconds);
    if (!reply) throw std::runtime_error(std::string("no reply from ") + name_);
    return *reply;
  }

 private:
  static constexpr double kStartSeconds = 600;  // the first start deploys the data
  static constexpr double kReplySeconds = 60;
  static constexpr double kPollSeconds = 0.005;
  const char* name_;
  nivola::testing::RunningProgram program_;
};

void report(const char* name, const Samples& s, const Samples& base) {
  const auto v = all(s);
  const auto b = all(base);
  std::printf("%-18s %8zu %11.1f %9.1f %11.1f %11.1f %9.2fx\n", name, v.size(), percentile(v, 0.5), percentile(v, 0.99),
              percentile(s.pinyin, 0.5), percentile(s.english, 0.5), percentile(v, 0.5) / percentile(b, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: key_latency_bench <application data root> [rounds]\n");
    return 2;
  }
  const fs::path dist = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  char templ[] = "/tmp/orvane-key-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path work = templ;

  int status = 0;
  try {
    orvane::Engine engine;
    engine.initialize(dist, work / "engine");
    const rime_api_t* api = rime_get_api();
    // Bare librime: one session that changes schema where the typing changes language, as the
    // Engine's session and the host's do, so all three pay for the same switches.
    const RimeSessionId rawSession = api->create_session();
    api->select_schema(rawSession, "orvane");
    api->set_option(rawSession, "incognito_mode", True);
    bool rawEnglish = false;
    std::size_t rawInputBytes = 0;  // kept so the reads are not optimised away
    Piped host({(dist / "Orvane.InputHost").string(), "--user-data", (work / "host").string()}, "the host");
    const fs::path referenceProgram = fs::canonical("/proc/self/exe").parent_path() / "key_latency_reference";
    Piped reference({referenceProgram.string(), dist.string(), (work / "reference").string()}, "the reference");

    const auto steps = bench::typingScript();
    std::vector<json> requests;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      json r = {{"method", steps[i].english ? "english-key" : "key"}, {"key", steps[i].key}};
      requests.push_back(r);
      r["id"] = i;
      lines.push_back(r.dump() + "\n");
    }

    Samples raw, viaEngine, viaLine, viaHost, viaBare, pingHost, insideHost, insideReference;
    const std::string ping = "{\"id\":0,\"method\":\"ping\"}\n";
    const std::string clear = "{\"id\":0,\"method\":\"clear\"}\n";
    // Per round, the round trip's total against: raw librime's, timed in the reference program,
    // plus the pipe floor's (the target); raw librime's timed in this process plus the pipe
    // floor's; and the reference program's round trip.
    std::vector<double> roundTripRatios, sumRatios, woken;
    std::size_t hostReplyBytes = 0, referenceReplyBytes = 0;
    for (int round = -2; round < rounds; ++round) {  // two rounds of warm-up
      const bool keep = round >= 0;
      double rawTotal = 0, hostTotal = 0, pingTotal = 0, referenceTotal = 0, referenceRawTotal = 0;
      std::string engineCommits, hostCommits, rawCommits, referenceCommits;
      const auto viaRaw = [&] {
        for (const bench::Step& step : steps) {
          const auto start = Clock::now();
          if (step.english != rawEnglish) {
            api->select_schema(rawSession, step.english ? "orvane_english_words" : "orvane");
            api->set_option(rawSession, "incognito_mode", True);
            rawEnglish = step.english;
          }
          api->process_key(rawSession, step.key, 0);
          // What a reply needs: the commit, the composition and menu, the raw input and its
          // caret, and whether learning is on.
          RimeCommit commit{};
          RIME_STRUCT_INIT(RimeCommit, commit);
          if (api->get_commit(rawSession, &commit)) {
            if (commit.text) rawCommits += commit.text;
            api->free_commit(&commit);
          }
          RimeContext context{};
          RIME_STRUCT_INIT(RimeContext, context);
          if (api->get_context(rawSession, &context)) api->free_context(&context);
          const char* input = api->get_input(rawSession);
          rawInputBytes += input ? std::strlen(input) : 0;
          rawInputBytes += api->get_caret_pos(rawSession);
          rawInputBytes += api->get_option(rawSession, "incognito_mode") ? 1 : 0;
          const double us = bench::micros(Clock::now() - start);
          rawTotal += us;
          if (keep) raw.add(step.english, us);
        }
        api->clear_composition(rawSession);
      };
      const auto viaRequest = [&] {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto start = Clock::now();
          const json reply = engine.request(requests[i]);
          const auto end = Clock::now();
          if (keep) viaEngine.add(steps[i].english, bench::micros(end - start));
          engineCommits += reply.value("commit", std::string());
        }
      };
      // The host's own line handling (parse, request, reply line) in this process, without pipes;
      // as in the host, the request's values are freed after the reply line is out.
      const auto viaLines = [&] {
        orvane::input_host::LineValues values;
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const std::string_view line(lines[i].data(), lines[i].size() - 1);
          const auto start = Clock::now();
          const std::string reply = orvane::input_host::handleLine(engine, line, values);
          const auto end = Clock::now();
          values = {};
          if (keep) viaLine.add(steps[i].english, bench::micros(end - start));
        }
      };
      std::vector<std::string> replies(steps.size());
      std::vector<double> times(steps.size());
      const auto viaPipes = [&] {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto start = Clock::now();
          replies[i] = host.roundTrip(lines[i]);
          times[i] = bench::micros(Clock::now() - start);
        }
        for (std::size_t i = 0; i < steps.size(); ++i) {
          hostTotal += times[i];
          const json parsed = json::parse(replies[i], nullptr, false);
          if (!parsed.is_object() || !parsed.value("ok", false))
            throw std::runtime_error("host refused: " + replies[i]);
          hostCommits += parsed.at("result").value("commit", std::string());
          if (!keep) continue;
          viaHost.add(steps[i].english, times[i]);
          hostReplyBytes += replies[i].size();
          insideHost.add(steps[i].english, parsed.at("result").at("latencyMs").get<double>() * 1000);
        }
      };
      // The reference program: the bare calls of viaRaw in a process of their own on the same
      // pipes; its composition is cleared after the round, as viaRaw's is.
      const auto viaReference = [&] {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto start = Clock::now();
          replies[i] = reference.roundTrip(lines[i]);
          times[i] = bench::micros(Clock::now() - start);
        }
        reference.roundTrip(clear);
        for (std::size_t i = 0; i < steps.size(); ++i) {
          referenceTotal += times[i];
          const json parsed = json::parse(replies[i], nullptr, false);
          if (!parsed.is_object() || !parsed.value("ok", false))
            throw std::runtime_error("reference refused: " + replies[i]);
          referenceCommits += parsed.at("result").value("commit", std::string());
          const double inside = parsed.at("result").at("latencyMs").get<double>() * 1000;
          referenceRawTotal += inside;
          if (!keep) continue;
          viaBare.add(steps[i].english, times[i]);
          insideReference.add(steps[i].english, inside);
          referenceReplyBytes += replies[i].size();
        }
      };
      // The pipe floor: a request the engine answers without touching the composition.
      const auto viaPing = [&] {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto start = Clock::now();
          host.roundTrip(ping);
          const double us = bench::micros(Clock::now() - start);
          pingTotal += us;
          if (keep) pingHost.add(steps[i].english, us);
        }
      };
      // Every way once per round, the order turning from round to round.
      const std::function<void()> ways[] = {viaRaw, viaRequest, viaLines, viaPipes, viaReference, viaPing};
      constexpr int kWays = static_cast<int>(std::size(ways));
      for (int i = 0; i < kWays; ++i) ways[((round + 2) % kWays + i) % kWays]();
      // The same work: the host committed what the Engine committed in this process, the
      // reference what bare librime committed.
      if (hostCommits != engineCommits || engineCommits.empty())
        throw std::runtime_error("the host committed \"" + hostCommits + "\", the engine \"" + engineCommits + "\"");
      if (referenceCommits != rawCommits || rawCommits.empty())
        throw std::runtime_error("the reference committed \"" + referenceCommits + "\", bare librime \"" + rawCommits +
                                 "\"");
      // The same words; the engine also spaces English words apart, which bare librime does not.
      const auto words = [](std::string text) {
        std::erase(text, ' ');
        return text;
      };
      if (words(hostCommits) != words(referenceCommits))
        throw std::runtime_error("the host committed \"" + hostCommits + "\", the reference \"" + referenceCommits +
                                 "\"");
      if (keep) roundTripRatios.push_back(hostTotal / referenceTotal);
      if (keep) sumRatios.push_back(hostTotal / (rawTotal + pingTotal));
      if (keep) woken.push_back(hostTotal / (referenceRawTotal + pingTotal));
    }

    std::printf("Key latency, %zu requests per round, %d rounds (microseconds)\n", steps.size(), rounds);
    std::printf("%-18s %8s %11s %9s %11s %11s %10s\n", "", "requests", "median", "p99", "pinyin med", "english med",
                "vs raw");
    report("librime raw", raw, raw);
    report("Engine::request", viaEngine, raw);
    report("  line handling", viaLine, raw);
    report("InputHost pipes", viaHost, raw);
    report("  ping (floor)", pingHost, raw);
    report("  inside host", insideHost, raw);
    report("reference pipes", viaBare, raw);
    report("  inside reference", insideReference, raw);
    const auto spread = [](const std::vector<double>& v) {
      return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    const double perReply = static_cast<double>(viaHost.pinyin.size() + viaHost.english.size());
    std::printf("reply line bytes, mean: host %.0f, reference %.0f\n", static_cast<double>(hostReplyBytes) / perReply,
                static_cast<double>(referenceReplyBytes) / perReply);
    std::printf("InputHost round trip vs the reference program's, median of the rounds: %.2fx [%.2f - %.2f]\n",
                middle(roundTripRatios), spread(roundTripRatios).first, spread(roundTripRatios).second);
    std::printf(
        "InputHost round trip vs raw librime in this process + ping floor, median of the rounds: "
        "%.2fx [%.2f - %.2f]\n",
        middle(sumRatios), spread(sumRatios).first, spread(sumRatios).second);
    const double ratio = middle(woken);
    std::printf(
        "InputHost round trip vs raw librime + ping floor, median of the rounds: %.2fx [%.2f - %.2f] "
        "(target at most 1.15x)%s\n",
        ratio, spread(woken).first, spread(woken).second, ratio <= 1.15 ? "" : "  MISSED");
    api->destroy_session(rawSession);
    if (rawInputBytes == 0) throw std::runtime_error("bare librime composed nothing");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "key_latency_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
