// Start-up benchmark: time from starting Orvane.InputHost to its ready line on deployed data,
// beside the bare librime calls that start-up needs (setup, initialize, quick maintenance,
// create_session, select_schema), measured in the same run on the same user data.
// The bare calls run as a program of their own (this one, in its helper mode), which times them
// in process and prints that figure as its first line; its start to that line is the third
// figure, separating what process start and loading librime's libraries cost from what the host
// itself adds.
//   startup_bench <application data root> [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <rime_api.h>

#include "bare_rime.h"
#include "bench_support.h"
#include "engine/module_list.h"
#include "program_runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivola::bench::middle;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The first start deploys the data: allow it minutes.
constexpr double kLineTimeout = 600;

// Starts a program and returns the milliseconds until its first line, or a negative value.
// Then ends its input, on which it tears down and exits.
double startToFirstLine(const std::vector<std::string>& args, std::string* firstLine) {
  std::optional<std::string> line;
  Clock::time_point start, ready;
  try {
    start = Clock::now();
    nivola::testing::RunningProgram program(args);
    line = program.readLine(kLineTimeout);
    ready = Clock::now();
    program.finish(kLineTimeout);
  } catch (const std::exception& e) {
    line = e.what();
    if (firstLine) *firstLine = *line;
    return -1;
  }
  if (firstLine) *firstLine = line.value_or("");
  return line ? ms(ready - start) : -1;
}

// The bare calls with the host's start-up values. Returns their milliseconds, or a negative value;
// with `announce`, also prints that figure as a line before the teardown, as the host prints its
// ready line before its own.
double bareCalls(const fs::path& appRoot, const fs::path& user, bool announce = false) {
  const std::string shared = (appRoot / "data").string(), userDir = user.string(), logs = (user / "logs").string();
  const auto start = Clock::now();
  RimeApi* api = bench::startBareRime(shared, userDir, logs);
  const RimeSessionId session = api->create_session();
  const bool ok = session != 0 && api->select_schema(session, "orvane");
  const double elapsed = ms(Clock::now() - start);
  if (announce) {
    std::printf("%.3f\n", ok ? elapsed : -1);
    std::fflush(stdout);
  }
  api->destroy_session(session);
  api->finalize();
  return ok ? elapsed : -1;
}

// The bare calls' own milliseconds as the helper mode prints them, or a negative value.
double bareFigure(const std::string& line) {
  char* end = nullptr;
  const double value = std::strtod(line.c_str(), &end);
  return end != line.c_str() && *end == '\0' ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Helper mode: a bare program (same libraries, no host code) that prints a line once the
  // bare calls are done, so process start and library loading are measured as for the host.
  if (argc == 4 && std::string(argv[1]) == "--bare") {
    return bareCalls(argv[2], argv[3], true) < 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <application data root> [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path appRoot = fs::canonical(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string host = (appRoot / "Orvane.InputHost").string();
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::string templ = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const std::string user = (fs::path(templ) / "user").string();

  // First start deploys the data; every measured start then runs on deployed data.
  std::string firstLine;
  const double firstStart = startToFirstLine({host, "--user-data", user}, &firstLine);
  if (firstStart < 0) {
    std::fprintf(stderr, "the host did not start: %s\n", firstLine.c_str());
    return 1;
  }
  std::printf("ready line: %s\nfirst start (deploys the data): %.1f ms\n", firstLine.c_str(), firstStart);

  // The host and the bare program in pairs, which starts first alternating; each pair's ratio
  // counts.
  std::vector<double> hostTimes, bareTimes, bareProgramTimes, pairRatios;
  for (int i = 0; i < rounds; ++i) {
    double h = -1, p = -1;
    std::string bareLine, hostLine;
    const auto startHost = [&] { h = startToFirstLine({host, "--user-data", user}, &hostLine); };
    const auto startBare = [&] { p = startToFirstLine({self, "--bare", appRoot.string(), user}, &bareLine); };
    if (i % 2 == 0) {
      startHost();
      startBare();
    } else {
      startBare();
      startHost();
    }
    const double b = p < 0 ? -1 : bareFigure(bareLine);
    // Each measured start did the work: the host's ready event, the bare calls' own figure.
    if (h < 0 || b < 0 || p < 0 || hostLine.find("\"event\":\"ready\"") == std::string::npos) {
      std::fprintf(stderr, "round %d failed\n", i);
      return 1;
    }
    hostTimes.push_back(h);
    bareTimes.push_back(b);
    bareProgramTimes.push_back(p);
    pairRatios.push_back(h / p);
  }
  const double host_ = middle(hostTimes), bare = middle(bareTimes), bareProgram = middle(bareProgramTimes);
  std::printf("rounds: %d (medians)\n", rounds);
  std::printf("Orvane.InputHost, process start to ready event:  %8.2f ms\n", host_);
  // In process, without the process start and library loading the host pays: the floor of the
  // calls alone. The target is on the next row, whose program pays them too.
  std::printf("bare librime start-up calls (in process):         %8.2f ms   ratio %.2f (no target: no process start)\n",
              bare, host_ / bare);
  const double pairRatio = middle(pairRatios);
  std::printf(
      "bare program, process start to the same calls:    %8.2f ms   ratio %.2f [%.2f - %.2f] of the pairs "
      "(target at most 1.05)%s\n",
      bareProgram, pairRatio, *std::min_element(pairRatios.begin(), pairRatios.end()),
      *std::max_element(pairRatios.begin(), pairRatios.end()), pairRatio <= 1.05 ? "" : "  MISSED");
  std::printf("(the bare program pays the same process start and librime loading as the host)\n");
  std::error_code ignored;
  fs::remove_all(templ, ignored);
  return 0;
}
