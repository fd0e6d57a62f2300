// file_transfer_bench [work folder on one file system] [folder on another]
// Copy-to and move-to across file systems, as the tools carry them out (ToolCore::transfer, no
// item ever replaced), against `cp -a` and `mv` measured in the same run on the same data: one
// 512 MiB file and a tree of 10,000 small files. Prints each time and the speed ratio
// (reference time / our time; 1.0 is as fast as the reference).
// Defaults: $TMPDIR (or /tmp) and /dev/shm, which must lie on different file systems.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "finder_core/tool_core.h"
#include "platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const std::vector<std::string>& argv) {
  const auto result = nivola::testing::runProgram(argv, {.timeout = 600});
  if (result.exitStatus != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

void makeLargeFile(const fs::path& path) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 random(42);
  for (auto& byte : block) byte = static_cast<char>(random());
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 512; ++i) {
    block[static_cast<std::size_t>(i)] ^= 1;  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void makeTree(const fs::path& root) {
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = root / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "content of " << d << "/" << f << "\n";
    }
  }
}

struct Row {
  std::string name;
  double ours;
  double reference;
  double target;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path here = argc > 1 ? fs::path(argv[1]) : fs::path(platform::files::temporaryDirectory());
  const fs::path there = argc > 2 ? fs::path(argv[2]) : fs::path("/dev/shm");
  struct stat a {
  }, b{};
  if (::stat(here.c_str(), &a) != 0 || ::stat(there.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    std::fprintf(stderr, "file_transfer_bench: %s and %s must be folders on different file systems\n", here.c_str(),
                 there.c_str());
    return 2;
  }
  const fs::path work = here / ("nivola-transfer-bench-" + std::to_string(::getpid()));
  const fs::path away = there / ("nivola-transfer-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  fs::create_directories(away);
  finder_tools::ToolCore core(work / "preferences.json");
  std::vector<Row> rows;

  try {
    const auto measure = [&](const std::string& name, const std::function<void(const fs::path&)>& make, double target) {
      // Sources on the first file system, destinations on the second; each side gets a fresh
      // source and an empty destination, and the best of three rounds counts.
      double ours = 1e9, reference = 1e9, oursMove = 1e9, referenceMove = 1e9;
      for (int round = 0; round < 3; ++round) {
        const fs::path source = work / ("source-" + name);
        make(source);
        const fs::path oursTo = away / "ours";
        const fs::path cpTo = away / "cp";
        fs::create_directories(oursTo);
        fs::create_directories(cpTo);
        reference = std::min(reference, seconds([&] { run({"/bin/cp", "-a", source.string(), cpTo.string() + "/"}); }));
        ours = std::min(ours, seconds([&] { core.transfer({source}, oursTo, false); }));
        fs::remove_all(oursTo);
        fs::remove_all(cpTo);

        const fs::path moveSource = work / ("move-" + name);
        fs::rename(source, moveSource);
        const fs::path mvSource = work / ("mv-" + name);
        make(mvSource);
        fs::create_directories(oursTo);
        fs::create_directories(cpTo);
        referenceMove = std::min(referenceMove, seconds([&] {
                                   run({"/bin/mv", mvSource.string(), cpTo.string() + "/"});
                                 }));
        oursMove = std::min(oursMove, seconds([&] { core.transfer({moveSource}, oursTo, true); }));
        fs::remove_all(oursTo);
        fs::remove_all(cpTo);
      }
      rows.push_back({"copy-to " + name, ours, reference, target});
      rows.push_back({"move-to " + name, oursMove, referenceMove, target});
    };
    measure("512MiB-file", makeLargeFile, 0.9);
    measure("10000-file-tree", makeTree, 0.8);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "file_transfer_bench: %s\n", error.what());
    fs::remove_all(work);
    fs::remove_all(away);
    return 1;
  }
  fs::remove_all(work);
  fs::remove_all(away);

  std::printf("file transfer across file systems (%s -> %s), reference cp -a / mv\n", here.c_str(), there.c_str());
  bool met = true;
  for (const Row& row : rows) {
    const double ratio = row.reference / row.ours;
    met = met && ratio >= row.target;
    std::printf("  %-26s ours %7.3f s  reference %7.3f s  ratio %.2fx (target %.1fx)%s\n", row.name.c_str(), row.ours,
                row.reference, ratio, row.target, ratio >= row.target ? "" : "  BELOW TARGET");
  }
  return met ? 0 : 1;
}
