// finder_menu_bench <dist folder> [rounds]
// The Finder extension's two costs, each against its reference, measured interleaved (A B A B)
// in the same run:
//  1. building and registering the context menu for 256 selected items (FinderMenuBuilder and
//     the tag store, as a menu request does) against decoding the menu snapshot alone (what every
//     snapshot notification costs); target: at most 3x.
//  2. the whole road of a chosen tool: this process acts as the extension (FinderSync inside the
//     built NivolaFinder.appex) and a resident NivolaTools carries the request out (confirmation
//     answered through the state folder, copy-path, snapshot broadcast back), against starting
//     NivolaTools --status once; target: at most 1.5x.
// Prints medians and ratios; exit status 1 when a target is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "finder_extension/finder_sync.h"
#include "finder_tools/menu_builder.h"
#include "platform/finder_sync.h"
#include "platform/notifications.h"
#include "platform/runloop.h"
#include "platform/state.h"
#include "platform/testing.h"
#include "platform/ui.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using finder_tools::FinderMenuSnapshot;
using platform::runloop::RunLoop;

namespace {

double millis(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using nivola::bench::middle;

// A snapshot as full as a user's: every favourite and template slot taken, five applications.
FinderMenuSnapshot fullSnapshot() {
  FinderMenuSnapshot snapshot;
  for (int i = 0; i < 64; ++i) {
    snapshot.favorites.push_back(
        {"收藏 " + std::to_string(i), "favorite:/Users/me/Projects/folder-" + std::to_string(i)});
    snapshot.templates.push_back({"模板 " + std::to_string(i) + ".docx", "template:" + std::string(63, 'a') + "b"});
  }
  snapshot.applications = {"terminal", "iterm", "vscode", "sublime", "emacs"};
  snapshot.preferences.hiddenActions = {"airdrop"};
  snapshot.hasCut = true;
  return snapshot;
}

struct Result {
  const char* name;
  double ours;
  double reference;
  double target;
  std::vector<double> ratios;  // one per pair
};

Result menuBench(int rounds) {
  const FinderMenuSnapshot snapshot = fullSnapshot();
  const nlohmann::json text = snapshot.encode();
  finder_tools::FinderMenuContext context;
  for (int i = 0; i < 256; ++i) context.paths.push_back("/Users/me/Pictures/2026/photo-" + std::to_string(i) + ".png");
  context.target = "/Users/me/Pictures/2026";
  context.allImages = true;
  finder_extension::FinderMenuRequestStore store;
  auto target = std::make_shared<int>(0);
  // Every measured run is checked for its work: the whole snapshot decoded, a menu with items.
  const auto pairs = nivola::bench::inPairs(
      rounds,
      [&] {
        std::int64_t items = 0;
        const double took = millis([&] {
          finder_tools::FinderMenuBuilder builder(snapshot, context, target, [](const auto&) {});
          const auto menu = builder.menu();
          store.registerMenu(*menu);
          items = menu->numberOfItems();
        });
        if (items == 0) throw std::runtime_error("the menu has no items");
        return took;
      },
      [&] {
        std::size_t favorites = 0;
        const double took = millis([&] { favorites = FinderMenuSnapshot::decode(text)->favorites.size(); });
        if (favorites != snapshot.favorites.size()) throw std::runtime_error("the snapshot did not decode whole");
        return took;
      });
  return {"menu for 256 items / snapshot decode", middle(pairs.ours), middle(pairs.reference), 3.0, pairs.ratios};
}

Result roadBench(const fs::path& dist, int rounds) {
  const fs::path app = dist / "Nivola Tools.app";
  const std::string tools = (app / "Contents/MacOS/NivolaTools").string();
  platform::testing::setMainBundlePath((app / "Contents/PlugIns/NivolaFinder.appex").string());
  platform::testing::captureLog(true);
  const fs::path file = nivola::testing::makeTemporaryFolder() / "bench.txt";
  nivola::testing::writeFile(file, "x");

  nivola::testing::RunningProgram resident({tools});
  auto& center = platform::notifications::DistributedNotificationCenter::defaultCenter();
  std::size_t broadcasts = 0;
  center.addObserver(FinderMenuSnapshot::changed(), [&](const auto&) { ++broadcasts; });
  // The resident application's first broadcast says it listens.
  if (!RunLoop::main().runUntil([&] { return broadcasts > 0; }, 60))
    throw std::runtime_error("NivolaTools did not start");

  platform::state::setValue("finder", "selection", std::vector<std::string>{file.string()});
  auto sync = std::make_shared<finder_extension::FinderSync>();
  auto pasteboard = platform::ui::Pasteboard::general();
  auto status = [&] {
    return millis([&] {
      if (nivola::testing::runProgram({tools, "--status"}).exitStatus != 0) throw std::runtime_error("--status failed");
    });
  };
  auto road = [&] {
    pasteboard.setString("before");
    platform::state::update("dialogs", [](nlohmann::json& v) {
      v["answers"] = nlohmann::json::array({{{"button", 0}}});
    });
    RunLoop::main().runFor(0.05);  // a --status run's own broadcast
    broadcasts = 0;
    const double took = millis([&] {
      const auto menu = sync->menu(platform::finder_sync::MenuKind::contextualMenuForItems);
      platform::finder_sync::itemAtPath(*menu, {"拷贝路径"})->perform();
      if (!RunLoop::main().runUntil([&] { return broadcasts > 0; }, 60, 0.0005))
        throw std::runtime_error("NivolaTools did not answer");
    });
    if (pasteboard.string() != file.string()) throw std::runtime_error("the path was not copied");
    return took;
  };
  status();  // warm-up
  road();
  const auto pairs = nivola::bench::inPairs(rounds, road, status);
  return {"menu choice to NivolaTools' reply / --status", middle(pairs.ours), middle(pairs.reference), 1.5,
          pairs.ratios};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: finder_menu_bench <dist folder> [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  std::vector<Result> results;
  try {
    results.push_back(menuBench(rounds * 5));
    results.push_back(roadBench(argv[1], rounds));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "finder_menu_bench: %s\n", error.what());
    return 1;
  }
  bool met = true;
  std::printf("Finder extension\n");
  for (const Result& r : results) {
    const double ratio = middle(r.ratios);
    met = met && ratio <= r.target;
    std::printf(
        "  %-46s ours %8.3f ms  reference %8.3f ms  ratio %.2fx [%.2f - %.2f] (target at most %.1fx; median of "
        "%zu interleaved pairs)%s\n",
        r.name, r.ours, r.reference, ratio, *std::min_element(r.ratios.begin(), r.ratios.end()),
        *std::max_element(r.ratios.begin(), r.ratios.end()), r.target, r.ratios.size(),
        ratio <= r.target ? "" : "  ABOVE TARGET");
  }
  return met ? 0 : 1;
}
