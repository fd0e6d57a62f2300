// item_removal_bench [work folder]
// The "trash" and "delete-permanent" branches of NivolaTools on a folder of 10,000 files, run in
// process through the dispatcher (their confirmation answered), against `gio trash` and `rm -rf`
// on the same tree, interleaved round by round. Prints each time and the ratio of our time to
// the reference's; the target is at most 1.2. Ours runs in this process while each reference
// starts its program, whose start-up is part of its time (most of it for gio trash's one rename).
// Default work folder: $TMPDIR (or /tmp). The trash is kept below it, so every move is a rename.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "finder_tools/tool_core.h"
#include "nivola_tools/dispatcher.h"
#include "platform/files.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;
constexpr double kTarget = 1.2;

void ours(finder_tools::ToolCore& core, const std::string& action, const fs::path& folder) {
  const std::string answer = nivola_tools::run(core, {action, {folder.string()}}, false);
  if (answer.rfind("已完成", 0) != 0) throw std::runtime_error(action + ": " + answer);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(platform::files::temporaryDirectory());
  const fs::path work = base / ("nivola-removal-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "data");
  // Both trashes live on the work folder's file system.
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  finder_tools::ToolCore core(work / "preferences.json");
  // The confirmation list is answered with its action button.
  platform::testing::setDialogResponder([](const platform::ui::DialogRequest&) {
    platform::ui::DialogResponse response;
    response.button = 1;
    return response;
  });

  struct Row {
    std::string name;
    std::vector<double> ours{}, reference{}, ratios{};  // ratios: one per pair, ours over the reference
    void add(double o, double r) {
      ours.push_back(o);
      reference.push_back(r);
      ratios.push_back(o / r);
    }
  };
  Row trash{"trash (gio trash)"}, remove{"delete-permanent (rm -rf)"};
  try {
    for (int round = 0; round < kRounds; ++round) {
      const fs::path a = work / ("ours-" + std::to_string(round));
      const fs::path b = work / ("reference-" + std::to_string(round));
      nivola::bench::writeSmallFileTree(a);
      nivola::bench::writeSmallFileTree(b);
      // Which goes first alternates from round to round.
      auto pair = [&](const std::function<void()>& mine, const std::function<void()>& theirs, Row& row) {
        double o = 0, r = 0;
        if (round % 2 == 0) {
          o = nivola::bench::timed(mine);
          r = nivola::bench::timed(theirs);
        } else {
          r = nivola::bench::timed(theirs);
          o = nivola::bench::timed(mine);
        }
        row.add(o, r);
      };
      pair([&] { ours(core, "trash", a); },
           [&] {
             nivola::bench::runOrThrow({"/usr/bin/gio", "trash", b.string()});
           },
           trash);
      if (fs::exists(a) || fs::exists(b)) throw std::runtime_error("an item was left behind");
      nivola::bench::writeSmallFileTree(a);
      nivola::bench::writeSmallFileTree(b);
      pair([&] { ours(core, "delete-permanent", a); },
           [&] {
             nivola::bench::runOrThrow({"/bin/rm", "-rf", b.string()});
           },
           remove);
      if (fs::exists(a) || fs::exists(b)) throw std::runtime_error("an item was left behind");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "item_removal_bench: %s\n", error.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);

  std::printf("removal of a folder of 10,000 files (%s), median of %d interleaved pairs\n", base.c_str(), kRounds);
  bool met = true;
  for (const Row& row : {trash, remove}) {
    const double ratio = nivola::bench::middle(row.ratios);
    met = met && ratio <= kTarget;
    std::printf("  %-28s ours %8.4f s  reference %8.4f s  ratio %.2fx [%.2f - %.2f] (target at most %.1fx)%s\n",
                row.name.c_str(), nivola::bench::middle(row.ours), nivola::bench::middle(row.reference), ratio,
                *std::min_element(row.ratios.begin(), row.ratios.end()),
                *std::max_element(row.ratios.begin(), row.ratios.end()), kTarget,
                ratio <= kTarget ? "" : "  ABOVE TARGET");
  }
  return met ? 0 : 1;
}
