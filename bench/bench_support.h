#pragma once
// What the benchmarks share: timing a piece of work, running a reference program, and writing a
// large file of distinct random blocks.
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

// Wall-clock seconds the work takes.
inline double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

}  // namespace nivola::bench
