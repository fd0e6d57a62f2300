// Conversion quality benchmark: Simplified-Chinese strings typed whole as toneless pinyin without
// separators, the first candidate committed until nothing is left, learning off. Prints the share
// of strings converted exactly and of characters right for the engine (Engine::request on the
// engine data) beside stock luna_pinyin_simp (librime's C API on Debian's rime data, its user
// dictionary off), same strings, same run. librime starts once per process, so the stock side
// runs as this program in its helper mode.
//   quality_bench <application data root> <typed.tsv> [misses file]
// typed.tsv: "<pinyin>\t<expected text>" a line (bench/quality/to_pinyin.js writes it).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <rime_api.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "program_runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kStockSharedData = "/usr/share/rime-data";
constexpr const char* kStockSchema = "luna_pinyin_simp";

struct Typed {
  std::string pinyin, expected;
};

std::vector<Typed> readTyped(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Typed> typed;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    typed.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  if (typed.empty()) throw std::runtime_error("no typed strings in " + path.string());
  return typed;
}

std::u32string codePoints(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Characters of `expected` that `got` has right: its length less the edit distance, at least 0.
std::size_t charactersRight(const std::string& got, const std::string& expected) {
  const std::u32string a = codePoints(got), b = codePoints(expected);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return b.size() > row[b.size()] ? b.size() - row[b.size()] : 0;
}

// The engine: compose the pinyin, then select the first candidate until the composition ends.
std::string typeWithEngine(orvane::Engine& engine, const std::string& pinyin) {
  json reply = engine.request({{"method", "compose"}, {"input", pinyin}});
  std::string committed;
  for (std::size_t guard = 0; guard <= pinyin.size() && !reply.at("candidates").empty(); ++guard) {
    reply = engine.request({{"method", "select"}, {"revision", reply.at("revision")}, {"index", 0}});
    committed += reply.at("commit").get<std::string>();
  }
  engine.request({{"method", "clear"}});
  return committed;
}

// Stock librime: the same keys and selections through the C API.
std::string typeWithStock(const rime_api_t* api, RimeSessionId session, const std::string& pinyin) {
  api->clear_composition(session);
  for (const char c : pinyin) api->process_key(session, static_cast<unsigned char>(c), 0);
  std::string committed;
  for (std::size_t guard = 0; guard <= pinyin.size(); ++guard) {
    RIME_STRUCT(RimeContext, context);
    bool composing = false;
    if (api->get_context(session, &context)) {
      composing = context.menu.num_candidates > 0;
      api->free_context(&context);
    }
    if (!composing) break;
    api->select_candidate_on_current_page(session, 0);
    RIME_STRUCT(RimeCommit, commit);
    if (api->get_commit(session, &commit)) {
      if (commit.text) committed += commit.text;
      api->free_commit(&commit);
    }
  }
  api->clear_composition(session);
  return committed;
}

// Helper mode: stock luna_pinyin_simp with its user dictionary off; one output line per input.
int runStock(const fs::path& typedFile, const fs::path& user) {
  const auto typed = readTyped(typedFile);
  fs::create_directories(user / "logs");
  std::ofstream(user / (std::string(kStockSchema) + ".custom.yaml"))
      << "patch:\n  translator/enable_user_dict: false\n";
  const std::string userDir = user.string(), logs = (user / "logs").string();
  RimeApi* api = rime_get_api();
  RIME_STRUCT(RimeTraits, traits);
  traits.shared_data_dir = kStockSharedData;
  traits.user_data_dir = userDir.c_str();
  traits.distribution_name = "Rime";
  traits.distribution_code_name = "rime";
  traits.distribution_version = "stock";
  traits.app_name = "rime.quality_bench";
  traits.min_log_level = 2;
  traits.log_dir = logs.c_str();
  api->setup(&traits);
  api->initialize(&traits);
  if (api->start_maintenance(True)) api->join_maintenance_thread();
  const RimeSessionId session = api->create_session();
  if (!session || !api->select_schema(session, kStockSchema)) {
    std::fprintf(stderr, "stock schema %s unavailable\n", kStockSchema);
    return 1;
  }
  for (const Typed& t : typed) std::printf("%s\n", typeWithStock(api, session, t.pinyin).c_str());
  std::fflush(stdout);
  api->destroy_session(session);
  api->finalize();
  return 0;
}

struct Score {
  std::size_t strings = 0, characters = 0;
  double seconds = 0;
};

Score score(const std::vector<Typed>& typed, const std::vector<std::string>& got) {
  Score s;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (got[i] == typed[i].expected) ++s.strings;
    s.characters += charactersRight(got[i], typed[i].expected);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--stock") return runStock(argv[2], argv[3]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: quality_bench <application data root> <typed.tsv> [misses file]\n");
    return 2;
  }
  const fs::path dist = fs::absolute(argv[1]);
  const fs::path typedFile = fs::absolute(argv[2]);
  char templ[] = "/tmp/orvane-quality-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path work = templ;

  int status = 0;
  try {
    const auto typed = readTyped(typedFile);
    std::size_t totalCharacters = 0;
    for (const Typed& t : typed) totalCharacters += codePoints(t.expected).size();

    std::vector<std::string> ours;
    auto start = Clock::now();
    {
      orvane::Engine engine;
      engine.initialize(dist, work / "engine");
      start = Clock::now();
      for (const Typed& t : typed) ours.push_back(typeWithEngine(engine, t.pinyin));
    }
    const double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    const std::string self = fs::canonical("/proc/self/exe").string();
    nivola::testing::RunOptions options;
    options.timeout = 1200;  // the first start deploys Debian's luna_pinyin
    const auto stockRun =
        nivola::testing::runProgram({self, "--stock", typedFile.string(), (work / "stock").string()}, options);
    if (stockRun.exitStatus != 0) throw std::runtime_error("stock librime failed: " + stockRun.err);
    std::vector<std::string> stock;
    for (std::size_t pos = 0; pos < stockRun.out.size();) {
      const auto end = stockRun.out.find('\n', pos);
      stock.push_back(stockRun.out.substr(pos, end - pos));
      pos = end == std::string::npos ? stockRun.out.size() : end + 1;
    }
    if (stock.size() != typed.size()) throw std::runtime_error("stock librime answered a different number of strings");

    const Score a = score(typed, ours), b = score(typed, stock);
    const double n = static_cast<double>(typed.size()), c = static_cast<double>(totalCharacters);
    std::printf("Conversion quality: %zu strings, %zu characters, typed whole, first candidate committed\n",
                typed.size(), totalCharacters);
    std::printf("%-26s %14s %17s\n", "", "strings right", "characters right");
    std::printf("%-26s %13.1f%% %16.1f%%\n", "Engine (engine data)", 100 * a.strings / n, 100 * a.characters / c);
    std::printf("%-26s %13.1f%% %16.1f%%\n", "stock luna_pinyin_simp", 100 * b.strings / n, 100 * b.characters / c);
    std::printf("%-26s %+12.1f pt %+15.1f pt   (target: strings >= +8.0 pt, characters >= 0)\n", "difference",
                100 * (a.strings - static_cast<double>(b.strings)) / n,
                100 * (a.characters - static_cast<double>(b.characters)) / c);
    std::printf("engine time per string: %.2f ms\n", 1000 * oursSeconds / n);

    if (argc > 3) {
      std::ofstream misses(argv[3]);
      for (std::size_t i = 0; i < typed.size(); ++i) {
        if (ours[i] != typed[i].expected || stock[i] != typed[i].expected) {
          misses << typed[i].expected << '\t' << ours[i] << '\t' << stock[i] << '\t' << typed[i].pinyin << '\n';
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quality_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
