// Orvane.InputControl --status against ps -e, measured in the same run on the same machine: both
// start a program and scan /proc (the status report looks for the running input method among
// every process). The input method is installed in a temporary HOME so the scan happens. The two
// run in pairs, which goes first alternating; every measured run is checked for its answer.
// Prints the median of the pairs' ratios and their spread; the target is a ratio of at most 2.
//   input_control_bench <dist folder> [pairs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "platform/bundle.h"
#include "program_runner.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// Seconds one run takes; throws unless `answered` accepts what it printed.
double timedRun(const std::vector<std::string>& argv, const nivola::testing::RunOptions& options,
                bool (*answered)(const std::string& out)) {
  nivola::testing::ProgramResult result;
  const double seconds = nivola::bench::timed([&] { result = nivola::testing::runProgram(argv, options); });
  if (result.exitStatus != 0 || !answered(result.out)) throw std::runtime_error(argv[0] + " gave no answer");
  return seconds;
}

// The status report: one JSON object that found the installed bundle.
bool statusAnswered(const std::string& out) {
  const auto report = nlohmann::json::parse(out, nullptr, false);
  return report.is_object() && report.value("installed", false) == true && report.contains("running");
}

// The process list: a heading and at least this process's own line.
bool processesListed(const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 2; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: input_control_bench <dist folder> [pairs]\n");
    return 2;
  }
  const fs::path dist = argv[1];
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 41;

  const fs::path home = nivola::testing::makeTemporaryFolder();
  const fs::path bundle = home / "Library/Input Methods/OrvaneInput.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file("/bin/true", bundle / "Contents/MacOS/OrvaneInput");
  platform::bundle::writePropertyList((bundle / "Contents/Info.plist").string(),
                                      {{"CFBundleIdentifier", "com.orvane.nivola.inputmethod.Orvane"},
                                       {"CFBundleExecutable", "OrvaneInput"},
                                       {"CFBundleVersion", "128"}},
                                      platform::bundle::PlistFormat::xml, {.mode = 0644});

  nivola::testing::RunOptions options;
  options.environment = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  const std::vector<std::string> status{(dist / "Orvane.InputControl").string(), "--status"};
  const std::vector<std::string> ps{"/usr/bin/ps", "-e"};
  int result = 0;
  try {
    // One of each first, so neither pays for a cold cache alone.
    timedRun(status, options, statusAnswered);
    timedRun(ps, options, processesListed);
    const auto measured = nivola::bench::inPairs(
        pairs, [&] { return timedRun(status, options, statusAnswered); },
        [&] { return timedRun(ps, options, processesListed); });
    std::printf("Orvane.InputControl --status: %.2f ms (median of %d)\n", nivola::bench::middle(measured.ours) * 1e3,
                pairs);
    std::printf("ps -e: %.2f ms (median of %d)\n", nivola::bench::middle(measured.reference) * 1e3, pairs);
    std::printf("ratio: %.2f [%.2f - %.2f] (target at most 2; median of %d interleaved pairs)%s\n", measured.ratio(),
                measured.lowest(), measured.highest(), pairs, measured.ratio() <= 2 ? "" : "  MISSED");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "input_control_bench: %s\n", error.what());
    result = 1;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return result;
}
