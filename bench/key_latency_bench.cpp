// Key latency benchmark: a fixed script of pinyin and English typing, timed per request in the
// same run on the same data: bare librime (process_key, then the reads a reply needs: get_commit,
// get_context, get_input, get_caret_pos, get_option), the Engine's request call, a round trip
// through Orvane.InputHost's pipes (write the line, read the reply), and the same round trip to a
// bare reference program (key_latency_reference: the bare librime calls behind a line read and a
// hand-written reply line, no Engine, no JSON library). Reports the median and the 99th
// percentile of each, and the ratios to bare librime. Breakdown rows explain the round trip: the
// host's line handling run in this process (JSON in and out, no pipes), a "ping" round trip (the
// pipes and wake-ups alone), and the engine time the host itself measured ("latencyMs"). Every
// way runs once per round, in an order that turns from round to round; the host must commit what
// the Engine commits, and the reference what bare librime commits, in each round.
// The target row is the host's round trip against the reference program's, median of the rounds:
// both pay what any process doing this librime work over a pipe pays (waking a process whose
// caches went cold, its dictionaries mapped), which the sum of bare librime in this process and
// the ping floor leaves out. That sum is still printed as the earlier comparison.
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
#include "engine/engine.h"
#include "input_host/host.h"
#include "program_runner.h"
#include "typing_script.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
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

  // Writes a request line (with its newline) and returns the reply line.
  std::string roundTrip(const std::string& line) {
    program_.write(line);
    std::optional<std::string> reply = program_.readLine(kReplySeconds);
    if (!reply) throw std::runtime_error(std::string("no reply from ") + name_);
    return *reply;
  }

 private:
  static constexpr double kStartSeconds = 600;  // the first start deploys the data
  static constexpr double kReplySeconds = 60;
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
    const rime_api_t* api = engine.api;
    // Bare librime: one session that changes schema where the typing changes language, as the
    // Engine's session and the host's do, so all three pay for the same switches.
    const RimeSessionId rawSession = api->create_session();
    api->select_schema(rawSession, "orvane");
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

    Samples raw, viaEngine, viaLine, viaHost, viaBare, pingHost, insideHost;
    const std::string ping = "{\"id\":0,\"method\":\"ping\"}\n";
    const std::string clear = "{\"id\":0,\"method\":\"clear\"}\n";
    // Per round: the round trip's total against the reference program's (the target), and
    // against raw librime's plus the pipe floor's (the earlier comparison).
    std::vector<double> roundTripRatios, sumRatios;
    std::size_t hostReplyBytes = 0, referenceReplyBytes = 0;
    for (int round = -2; round < rounds; ++round) {  // two rounds of warm-up
      const bool keep = round >= 0;
      double rawTotal = 0, hostTotal = 0, pingTotal = 0, referenceTotal = 0;
      std::string engineCommits, hostCommits, rawCommits, referenceCommits;
      const auto viaRaw = [&] {
        for (const bench::Step& step : steps) {
          const auto start = Clock::now();
          if (step.english != rawEnglish) {
            api->select_schema(rawSession, step.english ? "orvane_english_words" : "orvane");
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
      const auto viaPipes = [&] {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto start = Clock::now();
          const std::string reply = host.roundTrip(lines[i]);
          const double us = bench::micros(Clock::now() - start);
          hostTotal += us;
          const json parsed = json::parse(reply, nullptr, false);
          if (!parsed.is_object() || !parsed.value("ok", false)) throw std::runtime_error("host refused: " + reply);
          hostCommits += parsed.at("result").value("commit", std::string());
          if (keep) viaHost.add(steps[i].english, us);
          if (keep) hostReplyBytes += reply.size();
          if (keep) insideHost.add(steps[i].english, parsed.at("result").at("latencyMs").get<double>() * 1000);
        }
      };
      // The reference program: the bare calls of viaRaw in a process of their own on the same
      // pipes; its composition is cleared after the round, as viaRaw's is.
      const auto viaReference = [&] {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const auto start = Clock::now();
          const std::string reply = reference.roundTrip(lines[i]);
          const double us = bench::micros(Clock::now() - start);
          referenceTotal += us;
          const json parsed = json::parse(reply, nullptr, false);
          if (!parsed.is_object() || !parsed.value("ok", false)) throw std::runtime_error("reference refused: " + reply);
          referenceCommits += parsed.at("result").value("commit", std::string());
          if (keep) viaBare.add(steps[i].english, us);
          if (keep) referenceReplyBytes += reply.size();
        }
        reference.roundTrip(clear);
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
      if (keep) roundTripRatios.push_back(hostTotal / referenceTotal);
      if (keep) sumRatios.push_back(hostTotal / (rawTotal + pingTotal));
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
    const auto spread = [](const std::vector<double>& v) {
      return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    const double perReply = static_cast<double>(viaHost.pinyin.size() + viaHost.english.size());
    std::printf("reply line bytes, mean: host %.0f, reference %.0f\n", static_cast<double>(hostReplyBytes) / perReply,
                static_cast<double>(referenceReplyBytes) / perReply);
    const double sum = bench::median(sumRatios);
    std::printf("InputHost round trip vs raw librime + ping floor (earlier comparison), median of the rounds: "
                "%.2fx [%.2f - %.2f]\n",
                sum, spread(sumRatios).first, spread(sumRatios).second);
    const double ratio = bench::median(roundTripRatios);
    std::printf("InputHost round trip vs the reference program's, median of the rounds: %.2fx [%.2f - %.2f] "
                "(target at most 1.15x)%s\n",
                ratio, spread(roundTripRatios).first, spread(roundTripRatios).second, ratio <= 1.15 ? "" : "  MISSED");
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
