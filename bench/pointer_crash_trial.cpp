// Crash trial of NivolaPointerHost: applies a skin and SIGKILLs the host at a random moment during
// or after the apply, again and again. After every trial the stand-in window server's cursors must
// equal the seed (restored by the watchdog, or by a --restore when the host died before its
// watchdog was ready) and the watchdog must have ended. Runs in a fresh HOME and TMPDIR of its own.
//   pointer_crash_trial <dist folder> [trials]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "platform/cursors.h"
#include "pointer_host/animation.h"
#include "program_runner.h"
#include "test_files.h"

namespace {

namespace cursors = platform::cursors;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using Registry = std::vector<std::pair<std::string, cursors::Cursor>>;
constexpr const char* kPreflight = "com.orvane.nivola.preflight";

bool equal(const Registry& a, const Registry& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first || a[i].second.images != b[i].second.images ||
        a[i].second.frameCount != b[i].second.frameCount)
      return false;
  return true;
}

bool watchdogRunning(const fs::path& directory) {
  const std::string needle = std::string("--watch") + '\0' + directory.string() + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      if (nivola::testing::readFile(entry.path() / "cmdline").find(needle) != std::string::npos) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

// Frames as the desktop application sends them: base64 PNGs of distinct patterns.
json skinEntry(const std::string& role, int frames) {
  json list = json::array();
  for (int i = 0; i < frames; ++i) {
    const cursors::Cursor cursor = cursors::defaultCursor(role + std::to_string(i), 48);
    const cursors::Image& pattern = cursor.images[0];
    const std::string png =
        nivola::pointer::png({.width = pattern.width, .height = pattern.height, .pixels = pattern.rgba});
    list.push_back(
        {{"png", nivola::codec::toBase64(png)}, {"duration", 40 + 10 * i}, {"hotspotX", 2}, {"hotspotY", 3}});
  }
  return {{"role", role}, {"frames", list}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pointer_crash_trial <dist folder> [trials]\n");
    return 2;
  }
  const std::string host = (fs::path(argv[1]) / "NivolaPointerHost").string();
  const int trials = argc > 2 ? std::atoi(argv[2]) : 50;

  char home[] = "/tmp/pointer-crash-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("TMPDIR", home, 1);
  ::unsetenv("XDG_STATE_HOME");
  const fs::path work = nivola::testing::makeTemporaryFolder(0700);
  cursors::seedDefault();
  const Registry seed = cursors::registeredCursors();

  const json config = {{"size", 32},
                       {"parentId", ::getpid()},
                       {"entries",
                        {skinEntry("arrow", 3), skinEntry("hand", 2), skinEntry("text", 4), skinEntry("wait", 1),
                         skinEntry("sizeNS", 2)}}};
  nivola::testing::writeFile(work / "config.json", config.dump(), 0600);

  std::mt19937 random(std::random_device{}());
  int restored = 0;
  int watchdogEnded = 0;
  int afterReady = 0;
  int leftForNextRun = 0;
  int preflightLeft = 0;
  for (int trial = 1; trial <= trials; ++trial) {
    nivola::testing::RunningProgram program({host, "--apply", (work / "config.json").string()});
    // During the apply (which takes a few hundred milliseconds) and after READY.
    const int delay = std::uniform_int_distribution<int>(0, 900)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(program.pid(), SIGKILL);
    program.finish(5);
    if (program.readLine(0.05) == std::optional<std::string>("READY")) ++afterReady;

    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (watchdogRunning(work) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ended = !watchdogRunning(work);
    watchdogEnded += ended;
    // Killed before its watchdog was ready: the recovery file waits for the next run.
    if (ended && fs::exists(work / "originals.plist")) {
      ++leftForNextRun;
      nivola::testing::runProgram({host, "--restore", work.string()});
    }
    Registry now = cursors::registeredCursors();
    // A host killed between the preflight registration and its removal leaves that private name
    // behind (no system cursor is touched); the next run's preflight removes it.
    const auto preflight = std::find_if(now.begin(), now.end(), [](const auto& c) { return c.first == kPreflight; });
    if (preflight != now.end()) {
      ++preflightLeft;
      now.erase(preflight);
    }
    const bool same = equal(now, seed);
    restored += same;
    if (!same || !ended)
      std::fprintf(stderr, "trial %d (killed after %d ms): %s%s\n", trial, delay, same ? "" : "cursors differ ",
                   ended ? "" : "watchdog still running");
  }
  std::printf(
      "pointer crash trial: %d trials, cursors equal to the seed in %d, watchdog ended in %d "
      "(%d killed after READY, %d left for a --restore, %d left the preflight name registered)\n",
      trials, restored, watchdogEnded, afterReady, leftForNextRun, preflightLeft);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return restored == trials && watchdogEnded == trials ? 0 : 1;
}
