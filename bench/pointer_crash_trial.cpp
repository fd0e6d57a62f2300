// Crash trial of NivolaPointerHost. Each trial applies a skin and, at a random moment spread over
// the apply itself and the time after READY, kills one of the processes involved:
//   host      the host (SIGKILL): its watchdog restores, or nothing was touched yet;
//   watchdog  the watchdog (SIGKILL), then the skin is ended: the host restores by itself;
//   parent    the host's parent (SIGKILL): the host sees it gone and restores;
//   both      the host and then its watchdog (SIGKILL): whatever is left waits in the recovery
//             file, and the next apply puts it back first.
// Every other trial runs against a slow window server (each cursor call answers late). After a
// trial every field of every registered cursor must equal the seed's (for "both", unless the
// recovery file still holds them), no process of the trial may be left, and a new apply must
// reach READY, show the skin and, once ended, leave exactly the seed again. Counts per mode.
// Runs in a fresh HOME and TMPDIR of its own.
//   pointer_crash_trial <dist folder> [trials]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "bench_support.h"
#include "cursor_registry.h"
#include "platform/cursors.h"
#include "pointer_host/animation.h"
#include "program_runner.h"
#include "test_files.h"

extern char** environ;

namespace {

namespace cursors = platform::cursors;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivola::bench::difference;
using nivola::bench::Registry;
using nivola::bench::secondsSince;
using nlohmann::json;

constexpr const char* kPreflight = "com.orvane.nivola.preflight";
constexpr const char* kModes[] = {"host", "watchdog", "parent", "both"};
// Milliseconds each call of the slow window server takes.
constexpr int kSlowCall = 15;

void sleepMillis(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

// The registry without the preflight name (a host killed between registering and removing it
// leaves it; no system cursor is touched by it and the next preflight removes it).
Registry withoutPreflight(Registry registry, bool& hadPreflight) {
  const auto found =
      std::find_if(registry.begin(), registry.end(), [](const auto& c) { return c.first == kPreflight; });
  hadPreflight = found != registry.end();
  if (hadPreflight) registry.erase(found);
  return registry;
}

// Processes whose command line holds all the words, in order, as whole arguments.
std::vector<pid_t> processesWith(const std::vector<std::string>& words) {
  std::string needle;
  for (const std::string& word : words) needle += word + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      if (nivola::testing::readFile(entry.path() / "cmdline").find(needle) != std::string::npos)
        found.push_back(std::stoi(name));
    } catch (const std::exception&) {
    }
  }
  return found;
}

std::vector<pid_t> watchdogs(const fs::path& directory) { return processesWith({"--watch", directory.string()}); }

bool alive(pid_t pid) {
  // A zombie counts as gone.
  try {
    const std::string stat = nivola::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  } catch (const std::exception&) {
    return false;
  }
}

// Waits until the function holds, at most `seconds`.
template <typename Check>
bool waitFor(Check&& check, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!check()) {
    if (Clock::now() > deadline) return false;
    sleepMillis(10);
  }
  return true;
}

// Frames as the desktop application sends them: base64 PNGs of distinct patterns.
json skinEntry(const std::string& role, int frames) {
  json list = json::array();
  for (int i = 0; i < frames; ++i) {
    const cursors::Cursor cursor = cursors::defaultCursor(role + std::to_string(i), 48);
    const cursors::Image& pattern = cursor.images[0];
    const std::string png =
        nivola::pointer_host::png({.width = pattern.width, .height = pattern.height, .pixels = pattern.rgba});
    list.push_back(
        {{"png", nivola::codec::toBase64(png)}, {"duration", 40 + 10 * i}, {"hotspotX", 2}, {"hotspotY", 3}});
  }
  return {{"role", role}, {"frames", list}};
}

json skinEntries() {
  return {skinEntry("arrow", 3), skinEntry("hand", 2), skinEntry("text", 4), skinEntry("wait", 1),
          skinEntry("sizeNS", 2)};
}

void writeConfig(const fs::path& path, pid_t parent) {
  const json config = {{"size", 32}, {"parentId", parent}, {"entries", skinEntries()}};
  nivola::testing::writeFile(path, config.dump(), 0600);
}

struct Counts {
  int trials = 0;
  int slow = 0;
  int killedBeforeReady = 0;
  int restoredAtOnce = 0;    // the seed was back once every process had ended
  int leftForNextRun = 0;    // the recovery file held what the next apply put back
  int recoveryFileLeft = 0;  // a recovery file stayed (host killed before its watchdog was ready)
  int preflightLeft = 0;
  int nextApplyOk = 0;
  int faults = 0;
};

// A new apply after the trial: it must restore what is left first, reach READY with the skin on
// every replaced name, and leave exactly the seed once ended.
std::optional<std::string> nextApply(const std::string& host, const fs::path& work, const Registry& seed) {
  writeConfig(work / "config.json", ::getpid());
  nivola::testing::RunningProgram program({host, "--apply", (work / "config.json").string()});
  if (program.readLine(60) != std::optional<std::string>("READY")) return "the next apply did not reach READY";
  const json status = json::parse(nivola::testing::readFile(work / "status.json"));
  const std::size_t replaced = status.value("registeredRoles", std::size_t{0});
  std::size_t changed = 0;
  for (const auto& [name, cursor] : cursors::registeredCursors()) {
    const auto before = std::find_if(seed.begin(), seed.end(), [&](const auto& c) { return c.first == name; });
    changed += before == seed.end() || before->second.images != cursor.images;
  }
  if (replaced == 0 || changed != replaced)
    return "the next apply replaced " + std::to_string(changed) + " cursors, its report says " +
           std::to_string(replaced);
  program.closeInput();
  if (program.readLine(60) != std::optional<std::string>("RESTORED") || program.finish(60) != 0)
    return "the next apply did not restore";
  if (!waitFor([&] { return watchdogs(work).empty(); }, 10)) return "the next apply's watchdog stayed";
  if (fs::exists(work / "originals.plist")) return "the next apply left its recovery file";
  if (auto diff = difference(cursors::registeredCursors(), seed)) return "after the next apply: " + *diff;
  return std::nullopt;
}

// A parent for the host that the trial can kill: a child of this process that starts the host
// and waits. Its standard input stays open through the pipe this process holds.
struct Parent {
  pid_t pid = 0;
  int input = -1;  // write end of the host's standard input
};

Parent startParent(const std::string& host, const fs::path& work) {
  int go[2];
  int input[2];
  if (::pipe(go) != 0 || ::pipe(input) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(go[1]);
    ::close(input[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    const std::string config = (work / "config.json").string();
    const char* argv[] = {host.c_str(), "--apply", config.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    if (posix_spawn(&child, host.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(go[0]);
  ::close(input[0]);
  writeConfig(work / "config.json", pid);
  const char byte = 1;
  if (::write(go[1], &byte, 1) != 1) throw std::runtime_error("write");
  ::close(go[1]);
  return {pid, input[1]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pointer_crash_trial <dist folder> [trials]\n");
    return 2;
  }
  const std::string host = fs::absolute(fs::path(argv[1]) / "NivolaPointerHost").string();
  const int trials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;

  char home[] = "/tmp/pointer-crash-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("TMPDIR", home, 1);
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path work = nivola::testing::makeTemporaryFolder(0700);
  cursors::seedDefault();
  const Registry seed = cursors::registeredCursors();

  // How long an apply takes to READY, at each server speed, so the kills spread over it.
  double applySeconds[2] = {0, 0};
  for (int slow = 0; slow < 2; ++slow) {
    cursors::setDelay(slow ? kSlowCall : 0);
    writeConfig(work / "config.json", ::getpid());
    const auto start = Clock::now();
    nivola::testing::RunningProgram program({host, "--apply", (work / "config.json").string()});
    if (program.readLine(60) != std::optional<std::string>("READY")) {
      std::fprintf(stderr, "pointer_crash_trial: the host does not reach READY\n");
      return 1;
    }
    applySeconds[slow] = secondsSince(start);
    program.finish(60);
  }
  cursors::clearFaults();
  std::printf("pointer crash trial: apply to READY %.0f ms, %.0f ms with a slow window server (%d ms a call)\n",
              applySeconds[0] * 1000, applySeconds[1] * 1000, kSlowCall);

  std::mt19937 random(std::random_device{}());
  std::map<std::string, Counts> counts;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string mode = kModes[trial % 4];
    const bool slow = (trial / 4) % 2 == 1;
    Counts& count = counts[mode];
    ++count.trials;
    count.slow += slow;
    cursors::setDelay(slow ? kSlowCall : 0);
    // Over the apply itself and up to half as long again after READY.
    const double killAt = std::uniform_real_distribution<double>(0, 1.5 * applySeconds[slow])(random);
    std::string fault;
    bool ready = false;

    if (mode == "parent") {
      std::error_code ignored;
      fs::remove(work / "status.json", ignored);
      Parent parent = startParent(host, work);
      sleepMillis(killAt * 1000);
      // The apply report stands from READY until the host restores.
      ready = fs::exists(work / "status.json");
      ::kill(parent.pid, SIGKILL);
      ::waitpid(parent.pid, nullptr, 0);
      const auto hosts = [&] {
        auto found = processesWith({host, "--apply"});
        std::erase_if(found, [](pid_t pid) { return !alive(pid); });
        return found;
      };
      if (!waitFor([&] { return hosts().empty(); }, 30)) fault = "the host outlived its parent";
      ::close(parent.input);
    } else {
      writeConfig(work / "config.json", ::getpid());
      nivola::testing::RunningProgram program({host, "--apply", (work / "config.json").string()});
      sleepMillis(killAt * 1000);
      if (mode == "host" || mode == "both") {
        const std::vector<pid_t> watching = watchdogs(work);
        ::kill(program.pid(), SIGKILL);
        if (mode == "both")
          for (pid_t pid : watching) ::kill(pid, SIGKILL);
        program.finish(30);
        ready = program.readLine(0.05) == std::optional<std::string>("READY");
      } else {
        // The watchdog, as soon as there is one, then the end of the skin.
        waitFor([&] { return !watchdogs(work).empty() || !alive(program.pid()); }, 30);
        for (pid_t pid : watchdogs(work)) ::kill(pid, SIGKILL);
        const auto line = program.readLine(30);
        ready = line == std::optional<std::string>("READY");
        program.closeInput();
        const int status = program.finish(30);
        if (ready && (program.readLine(5) != std::optional<std::string>("RESTORED") || status != 0))
          fault = "the host did not restore without its watchdog";
      }
    }
    count.killedBeforeReady += !ready;
    if (fault.empty() && !waitFor([&] { return watchdogs(work).empty(); }, 30)) fault = "a watchdog stayed";
    // A watchdog killed by this trial leaves its lock to no one; one left by a host that died
    // is gone by now too.
    bool hadPreflight = false;
    const Registry now = withoutPreflight(cursors::registeredCursors(), hadPreflight);
    count.preflightLeft += hadPreflight;
    const bool recoveryFile = fs::exists(work / "originals.plist");
    count.recoveryFileLeft += recoveryFile;
    // A host that lived on took its recovery file away: used by its restore, or never used.
    if (recoveryFile && (mode == "watchdog" || mode == "parent") && fault.empty())
      fault = "the host left its recovery file behind";
    const auto diff = difference(now, seed);
    if (!diff) {
      ++count.restoredAtOnce;
    } else if (mode == "both" && recoveryFile) {
      ++count.leftForNextRun;
    } else if (fault.empty()) {
      fault = "cursors differ: " + *diff;
    }
    cursors::clearFaults();
    if (auto next = nextApply(host, work, seed)) {
      if (fault.empty()) fault = *next;
    } else {
      ++count.nextApplyOk;
    }
    if (!fault.empty()) {
      ++count.faults;
      std::fprintf(stderr, "trial %d (%s, %s server, killed after %.0f ms%s): %s\n", trial + 1, mode.c_str(),
                   slow ? "slow" : "fast", killAt * 1000, ready ? ", after READY" : "", fault.c_str());
      // Back to the seed for the next trial.
      cursors::seedDefault();
      std::error_code ignored;
      fs::remove(work / "originals.plist", ignored);
    }
  }

  int faults = 0;
  std::printf("pointer crash trial: %d trials\n", trials);
  for (const char* mode : kModes) {
    const Counts& c = counts[mode];
    faults += c.faults;
    std::printf(
        "  %-8s %3d trials (%d slow server, %d killed before READY): %d restored at once, %d put back by the next "
        "apply, recovery file left %d, preflight name left %d, next apply sound %d, faults %d\n",
        mode, c.trials, c.slow, c.killedBeforeReady, c.restoredAtOnce, c.leftForNextRun, c.recoveryFileLeft,
        c.preflightLeft, c.nextApplyOk, c.faults);
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return faults == 0 ? 0 : 1;
}
