// file_transfer_bench [work folder on one file system] [folder on another]
// Copy-to and move-to across file systems, as the tools carry them out, against `cp -a` and
// `mv` on the same data: one 512 MiB file, a tree of 10,000 small files and a 1 GiB sparse file
// (4 KiB of data). Ours is timed twice: ToolCore::transfer in this process, and the real program
// (NivolaTools --stdin) with its start-up. Each round runs every side once, in an order that
// rotates from round to round, with written data flushed (sync) before each side; the 512 MiB
// rows take more rounds than the others. Each row prints the median of its rounds and their
// spread as the speed ratio (reference time / our time; 1.0
// is as fast as the reference), and the rounds measured are checked to have done the same work:
// the same names, sizes, modes, times and bytes, and the sparse file's holes kept. A last row
// without a target copies an empty file: what the program adds to every transfer (start-up,
// the request, the reveal, the snapshot broadcast and exit) with next to no data.
// Defaults: $TMPDIR (or /tmp) and /dev/shm, which must lie on different file systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "bench_support.h"
#include "finder_tools/tool_core.h"
#include "platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nivola::bench::middle;

namespace {

constexpr int kRounds = 3;
// Copying 512 MiB into tmpfs swings by a third from run to run on a busy machine (the kernel's
// page allocation), for cp and for us alike: the median needs more pairs there, most of all for
// the copy, whose time is all kernel work. A multiple of three puts each side in each place of
// the order equally often.
constexpr int kLargeCopyRounds = 15;
constexpr int kLargeMoveRounds = 9;

double seconds(const std::function<void()>& work) {
  ::sync();  // nothing the last side wrote is left for this one to flush
  return nivola::bench::timed(work);
}

void run(const std::vector<std::string>& argv) { nivola::bench::runOrThrow(argv); }

void makeLargeFile(const fs::path& path) { nivola::bench::writeRandomFile(path, 512, 42); }

void makeTree(const fs::path& root) { nivola::bench::writeSmallFileTree(root, "content of "); }

void makeEmptyFile(const fs::path& path) { std::ofstream(path, std::ios::binary); }

// 1 GiB long, one 4 KiB block of data in the middle.
void makeSparseFile(const fs::path& path) {
  nivola::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const std::string block(4096, 's');
  if (!fd || ::ftruncate(fd.get(), off_t{1} << 30) != 0 ||
      ::pwrite(fd.get(), block.data(), block.size(), off_t{1} << 29) != static_cast<ssize_t>(block.size()))
    throw std::runtime_error("cannot make " + path.string());
}

off_t allocated(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : 0;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  static std::vector<char> p(1 << 20), q(1 << 20);  // once: the tree has 10,000 files
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return !x && !y;
}

// Every item below the two tops alike: names, kinds, sizes, modes, modification times, link
// targets and bytes. Names the first difference.
std::string difference(const fs::path& a, const fs::path& b) {
  std::vector<fs::path> items{""};
  if (fs::is_directory(fs::symlink_status(a))) {
    for (const auto& entry : fs::recursive_directory_iterator(a)) items.push_back(fs::relative(entry.path(), a));
  }
  std::size_t inB = 1;
  if (fs::is_directory(fs::symlink_status(b))) {
    inB = 1 + static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(b), {}));
  }
  if (items.size() != inB) return "item count " + std::to_string(items.size()) + " against " + std::to_string(inB);
  for (const auto& item : items) {
    const fs::path p = item.empty() ? a : a / item, q = item.empty() ? b : b / item;
    struct stat x {
    }, y{};
    if (::lstat(p.c_str(), &x) != 0 || ::lstat(q.c_str(), &y) != 0) return item.string() + " missing";
    // A folder's own size is the file system's business.
    if (x.st_mode != y.st_mode || (!S_ISDIR(x.st_mode) && x.st_size != y.st_size))
      return item.string() + " mode or size";
    if (!S_ISDIR(x.st_mode) && (x.st_mtim.tv_sec != y.st_mtim.tv_sec || x.st_mtim.tv_nsec != y.st_mtim.tv_nsec))
      return item.string() + " modification time";
    if (S_ISLNK(x.st_mode) && fs::read_symlink(p) != fs::read_symlink(q)) return item.string() + " link";
    if (S_ISREG(x.st_mode) && !sameBytes(p, q)) return item.string() + " bytes";
  }
  return "";
}

// Gives every item below `top` the same times, so copies of separately made sources compare.
void settleTimes(const fs::path& top) {
  const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  std::vector<fs::path> items{top};
  if (fs::is_directory(fs::symlink_status(top)))
    for (const auto& entry : fs::recursive_directory_iterator(top)) items.push_back(entry.path());
  for (const auto& item : items) ::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct Row {
  std::string name;
  std::vector<double> ours, reference;
  double target;  // the least speed ratio; 0: a breakdown row without a target
  std::string note{};
};

class Bench {
 public:
  Bench(fs::path work, fs::path away) : work_(std::move(work)), away_(std::move(away)) {
    fs::create_directories(home_);
    fs::create_directories(away_);
    tools_ = nivola::testing::distDirectory() / "Nivola Tools.app" / "Contents" / "MacOS" / "NivolaTools";
    environment_ = {"HOME=" + home_.string(), "TMPDIR=" + work_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  }

  // Copies (or moves) what `make` makes from work to away, each side in rounds of its own. Each
  // side's result is checked against what was made and removed as soon as that side is done, so
  // every side starts with the memory the one before it used just freed: the kernel hands out
  // pages freed moments ago faster than pages long free (which this machine's host takes back),
  // and an uneven share of those would decide a row instead of the copying.
  void measure(const std::string& name, const std::function<void(const fs::path&)>& make, bool move, double target,
               int rounds = kRounds) {
    Row inProcess{(move ? "move-to " : "copy-to ") + name, {}, {}, target};
    Row program{inProcess.name + " (program)", {}, {}, target};
    const std::string rowNames[3] = {move ? "mv" : "cp -a", inProcess.name, program.name};
    off_t oursOnDisk = 0, referenceOnDisk = 0;
    // A copy is compared with its source; a move with a twin of its source made alike.
    const fs::path expected = work_ / ((move ? "expected-" : "source-") + name);
    make(expected);
    if (move) settleTimes(expected);
    for (int round = 0; round < rounds; ++round) {
      const fs::path sources[3] = {work_ / "cp-side", work_ / "ours-side", work_ / "tools-side"};
      for (const auto& source : sources) {
        fs::remove_all(source);
        fs::create_directories(source);
        if (move) {
          make(source / name);
          settleTimes(source / name);
        }
      }
      const auto from = [&](int side) { return move ? sources[side] / name : expected; };
      const fs::path to[3] = {away_ / "cp", away_ / "ours", away_ / "tools"};
      for (const auto& folder : to) fs::create_directories(folder);
      saveFavorite(to[2]);
      double took[3] = {};
      const std::function<void()> sides[3] = {
          [&] {
            run(move ? std::vector<std::string>{"/bin/mv", from(0).string(), to[0].string() + "/"}
                     : std::vector<std::string>{"/bin/cp", "-a", from(0).string(), to[0].string() + "/"});
          },
          [&] { core_.transfer({from(1)}, to[1], move); },
          [&] { runTools(from(2), to[2], move); },
      };
      for (int i = 0; i < 3; ++i) {
        const int side = (round + i) % 3;
        took[side] = seconds(sides[side]);
        // The same work on every side, checked on the rounds measured.
        const fs::path made = to[side] / from(side).filename();
        const std::string diff = difference(expected, made);
        if (!diff.empty()) throw std::runtime_error(rowNames[side] + ": not the same copy: " + diff);
        if (move && fs::exists(fs::symlink_status(from(side))))
          throw std::runtime_error(rowNames[side] + ": source left");
        if (side == 0) {
          referenceOnDisk = std::max(referenceOnDisk, allocated(made));
        } else {
          oursOnDisk = std::max(oursOnDisk, allocated(made));
        }
        fs::remove_all(made);
      }
      inProcess.reference.push_back(took[0]);
      inProcess.ours.push_back(took[1]);
      program.reference.push_back(took[0]);
      program.ours.push_back(took[2]);
      for (const auto& folder : to) fs::remove_all(folder);
      for (const auto& source : sources) fs::remove_all(source);
    }
    fs::remove_all(expected);
    if (name.find("tree") == std::string::npos && name.find("empty") == std::string::npos) {
      const std::string note = "on disk: ours " + std::to_string(oursOnDisk / 1024) + " KiB, reference " +
                               std::to_string(referenceOnDisk / 1024) + " KiB";
      if (oursOnDisk > referenceOnDisk + (1 << 20)) throw std::runtime_error(name + ": holes not kept, " + note);
      inProcess.note = program.note = note;
    }
    rows_.push_back(inProcess);
    rows_.push_back(program);
  }

  bool report(const fs::path& here, const fs::path& there) const {
    std::printf("file transfer across file systems (%s -> %s), reference cp -a / mv, interleaved rounds\n",
                here.c_str(), there.c_str());
    std::printf("  speed ratio = reference time / our time, median of the rounds [lowest - highest] over N rounds\n");
    bool met = true;
    for (const Row& row : rows_) {
      std::vector<double> ratios;
      for (std::size_t i = 0; i < row.ours.size(); ++i) ratios.push_back(row.reference[i] / row.ours[i]);
      const double ratio = middle(ratios);
      met = met && ratio >= row.target;
      char target[64] = "no target: the fixed cost of a transfer";
      if (row.target > 0) std::snprintf(target, sizeof target, "target at least %.2fx", row.target);
      std::printf("  %-36s ours %7.3f s  reference %7.3f s  ratio %.2fx [%.2f - %.2f] over %zu (%s)%s%s%s\n",
                  row.name.c_str(), middle(row.ours), middle(row.reference), ratio,
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                  ratios.size(), target, ratio >= row.target ? "" : "  MISSED", row.note.empty() ? "" : "  ",
                  row.note.c_str());
    }
    return met;
  }

 private:
  void saveFavorite(const fs::path& folder) {
    finder_tools::ToolCore tools(home_ / "Library" / "Application Support" / "Nivola" / "FinderTools" /
                                 "preferences.json");
    finder_tools::ToolPreferences preferences;
    preferences.favorites = {folder.string()};
    tools.save(preferences);
  }

  void runTools(const fs::path& item, const fs::path& folder, bool move) const {
    const nlohmann::json request = {
        {"action", move ? "move-to" : "copy-to"}, {"paths", {item.string()}}, {"value", "favorite:" + folder.string()}};
    const auto result = nivola::testing::runProgram(
        {tools_.string(), "--stdin"}, {.input = request.dump(), .environment = environment_, .timeout = 600});
    if (result.exitStatus != 0 || !nlohmann::json::parse(result.out, nullptr, false).value("ok", false))
      throw std::runtime_error("NivolaTools --stdin failed: " + result.out + result.err);
  }

  fs::path work_, away_;
  fs::path home_ = work_ / "home";
  fs::path tools_;
  std::vector<std::string> environment_;
  finder_tools::ToolCore core_{work_ / "preferences.json"};
  std::vector<Row> rows_;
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
  try {
    Bench bench(work, away);
    bench.measure("512MiB-file", makeLargeFile, false, 1.0, kLargeCopyRounds);
    bench.measure("512MiB-file", makeLargeFile, true, 1.0, kLargeMoveRounds);
    bench.measure("1GiB-sparse-file", makeSparseFile, false, 0.5);  // at most twice cp -a's time
    bench.measure("10000-file-tree", makeTree, false, 0.8);
    bench.measure("10000-file-tree", makeTree, true, 0.8);
    bench.measure("empty-file", makeEmptyFile, false, 0);
    // A missed target is printed with its row; the other benchmarks still run.
    bench.report(here, there);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "file_transfer_bench: %s\n", error.what());
    fs::remove_all(work);
    fs::remove_all(away);
    return 1;
  }
  fs::remove_all(work);
  fs::remove_all(away);
  // The benchmark after this one starts with nothing of these files left for the disk to do.
  ::sync();
  return 0;
}
