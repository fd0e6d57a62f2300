#pragma once
// What the benchmarks share: timing a piece of work, running a reference program, and writing a
// large file of distinct random blocks or a tree of small files.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace nivola::bench {

// Wall-clock seconds since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall-clock seconds the work takes.
inline double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return secondsSince(start);
}

// The middle of the values (the mean of the two middle ones for an even count); 0 for none.
inline double middle(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Ours and the reference measured in pairs, which side goes first alternating, so that neither
// always meets the machine as the other left it. Each side gives the seconds it took and throws
// when it did not do its work.
struct Pairs {
  std::vector<double> ours, reference, ratios;  // ratios: ours / reference, one per pair
  double ratio() const { return middle(ratios); }
  double lowest() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
  double highest() const { return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()); }
};
inline Pairs inPairs(int pairs, const std::function<double()>& ours, const std::function<double()>& reference) {
  Pairs result;
  for (int i = 0; i < pairs; ++i) {
    double o = 0, r = 0;
    if (i % 2 == 0) {
      o = ours();
      r = reference();
    } else {
      r = reference();
      o = ours();
    }
    result.ours.push_back(o);
    result.reference.push_back(r);
    result.ratios.push_back(o / r);
  }
  return result;
}

// Runs a program to its end; throws when it fails.
inline void runOrThrow(const std::vector<std::string>& argv) {
  const auto result = nivola::testing::runProgram(argv, {.timeout = 600});
  if (result.exitStatus != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

// `mebibytes` blocks of random bytes, no two alike (nothing for a file system to share).
inline void writeRandomFile(const std::filesystem::path& path, int mebibytes, unsigned seed) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 random(seed);
  for (auto& byte : block) byte = static_cast<char>(random());
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < mebibytes; ++i) {
    block[static_cast<std::size_t>(i)] ^= 1;
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// 100 folders dir0..dir99 of 100 files file0.txt..file99.txt each; file f of folder d holds
// `lead` followed by "d/f" and a newline.
inline void writeSmallFileTree(const std::filesystem::path& root, const std::string& lead = "") {
  for (int d = 0; d < 100; ++d) {
    const std::filesystem::path dir = root / ("dir" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << lead << d << "/" << f << "\n";
  }
}

}  // namespace nivola::bench
