// Orvane.InputControl --status against ps -e, measured in the same run on the same machine: both
// start a program and scan /proc (the status report looks for the running input method among
// every process). The input method is installed in a temporary HOME so the scan happens.
// Prints the medians and their ratio; the target is a ratio of at most 2.
//   input_control_bench <dist folder> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "program_runner.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double medianMs(const std::vector<std::string>& argv, const nivola::testing::RunOptions& options, int rounds,
                bool& failed) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto r = nivola::testing::runProgram(argv, options);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.exitStatus != 0) failed = true;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: input_control_bench <dist folder> [rounds]\n");
    return 2;
  }
  const fs::path dist = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 41;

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
  bool failed = false;
  // One of each first, so neither pays for a cold cache alone.
  medianMs({(dist / "Orvane.InputControl").string(), "--status"}, options, 1, failed);
  medianMs({"/usr/bin/ps", "-e"}, options, 1, failed);
  double status = medianMs({(dist / "Orvane.InputControl").string(), "--status"}, options, rounds, failed);
  double ps = medianMs({"/usr/bin/ps", "-e"}, options, rounds, failed);
  std::error_code ec;
  fs::remove_all(home, ec);
  if (failed) {
    std::fprintf(stderr, "input_control_bench: a run failed\n");
    return 1;
  }
  std::printf("Orvane.InputControl --status: %.2f ms (median of %d)\n", status, rounds);
  std::printf("ps -e: %.2f ms (median of %d)\n", ps, rounds);
  std::printf("ratio: %.2f (target at most 2)\n", status / ps);
  return 0;
}
