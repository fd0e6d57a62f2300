// Pointer skin benchmark: a 24-frame skin of 128-pixel frames for all twelve roles (size 32, so
// three strips of 32, 64 and 128 pixels by 24 cells each). Three rows, each the median of a few
// interleaved pairs with their spread:
//   - preparing and installing it in this process against libpng encoding the same strips alone
//     (target at most 1.5);
//   - the real NivolaPointerHost applying it to READY (lock, leftovers, prepare, capture,
//     preflight, recovery file, watchdog, install and verification) against the floor of libpng
//     decoding every frame and encoding the same strips (target at most 2.5);
//   - the same program's restore once the skin ends, to RESTORED, against the same floor
//     (target at most 2.5).
// The process keeps its heap as the program does (keepHeapMemory), so both sides of a pair run
// under the allocator settings the program uses.
//   pointer_skin_bench <dist folder> [rounds]
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "bench_support.h"
#include "cursor_registry.h"
#include "platform/cursors.h"
#include "platform/state.h"
#include "pointer_host/animation.h"
#include "pointer_host/host.h"
#include "pointer_host/store.h"
#include "program_runner.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivola::bench::middle;
using nivola::bench::Registry;
using nivola::bench::secondsSince;
using nlohmann::json;
using namespace nivola::pointer_host;

const char* kRoles[] = {"arrow",       "text",    "wait",   "move",   "hand",     "cross",
                        "unavailable", "working", "sizeWE", "sizeNS", "sizeNWSE", "sizeNESW"};

// A cursor-like frame: a soft-edged disc on a clear background, moving and changing colour.
Image frameImage(int role, int index) {
  Image image = Image::blank(128, 128);
  const double cx = 40 + 2 * index + role;
  const double cy = 50 + index;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      const double coverage = std::clamp(36 - d, 0.0, 1.0);
      if (coverage <= 0) continue;
      const auto a = std::uint8_t(std::lround(255 * coverage));
      std::uint8_t* p = &image.pixels[(std::size_t(y) * 128 + x) * 4];
      p[0] = std::uint8_t(a * (x * 2 % 256) / 255);
      p[1] = std::uint8_t(a * ((y + 10 * index) % 256) / 255);
      p[2] = std::uint8_t(a * ((role * 20) % 256) / 255);
      p[3] = a;
    }
  }
  return image;
}

void writeToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// libpng with its defaults, from straight-alpha RGBA rows.
std::string encodeWithLibpng(const Image& premultiplied) {
  std::vector<std::uint8_t> straight(premultiplied.pixels.size());
  for (std::size_t i = 0; i < straight.size(); i += 4) {
    const unsigned a = premultiplied.pixels[i + 3];
    for (int c = 0; c < 3; ++c) straight[i + c] = a ? std::uint8_t((premultiplied.pixels[i + c] * 255 + a / 2) / a) : 0;
    straight[i + 3] = std::uint8_t(a);
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, writeToString, nullptr);
  png_set_IHDR(png, info, premultiplied.width, premultiplied.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < premultiplied.height; ++y)
    png_write_row(png, &straight[std::size_t(y) * premultiplied.width * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// libpng's own decoding of a frame file to RGBA; the byte count decoded.
std::size_t decodeWithLibpng(const std::string& data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return 0;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return 0;
  }
  return pixels.size();
}

// "ratio R [low - high] (target at most T)", and MISSED when the median is over the target.
void printRatio(const char* row, const std::vector<double>& ratios, double target) {
  const double m = middle(ratios);
  std::printf("  %-22s ratio %.2f [%.2f - %.2f] (target at most %.1f)%s\n", row, m,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), target,
              m <= target ? "" : "  MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pointer_skin_bench <dist folder> [rounds]\n");
    return 2;
  }
  const fs::path dist = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char home[] = "/tmp/pointer-bench-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("TMPDIR", home, 1);
  ::unsetenv("XDG_STATE_HOME");

  // The stand-in libraries at the framework paths of a system root of our own.
  const fs::path root = fs::path(home) / "root";
  for (const char* fixed : {platform::cursors::kSkyLightPath, platform::cursors::kHIServicesPath}) {
    const fs::path link = root / (fixed + 1);
    fs::create_directories(link.parent_path());
    fs::create_symlink(dist / (fixed + 1), link);
  }
  platform::state::setValue("system", "root", root.string());
  loadAPI();
  keepHeapMemory();

  std::vector<json> entries;
  for (int role = 0; role < 12; ++role) {
    json frames = json::array();
    for (int i = 0; i < 24; ++i) {
      const std::string png = encodeWithLibpng(frameImage(role, i));
      frames.push_back({{"png", nivola::codec::toBase64(png)}, {"duration", 40}, {"hotspotX", 8}, {"hotspotY", 8}});
    }
    entries.push_back({{"role", kRoles[role]}, {"frames", frames}});
  }

  // Ours and the reference in pairs, which goes first alternating (the reference encodes the
  // strips ours made in the first round). Each pair's ratio counts; the median of the pairs is
  // printed with their spread. Every round's strips must be the first round's, pixel for pixel.
  const auto ours = [&](double& prepareSeconds) {
    std::vector<std::string> stripFiles;
    prepareSeconds = 0;
    for (const json& entry : entries) {
      const auto before = Clock::now();
      CursorDescription prepared = prepare(entry, 32);
      prepareSeconds += secondsSince(before);
      prepared.name = namesForRole(entry["role"])[0];
      install(prepared, true);
      stripFiles.insert(stripFiles.end(), prepared.images.begin(), prepared.images.end());
    }
    return stripFiles;
  };
  double unused = 0;
  std::vector<Image> strips;
  for (const std::string& strip : ours(unused)) strips.push_back(image(strip));
  if (strips.size() != 36) {
    std::fprintf(stderr, "pointer_skin_bench: %zu strips, not 36\n", strips.size());
    return 1;
  }
  std::vector<double> hostTimes, prepareTimes, referenceTimes, ratios;
  for (int round = 0; round < rounds; ++round) {
    double host = 0, prepareSeconds = 0, reference = 0;
    std::vector<std::string> made;
    std::size_t bytes = 0;
    const auto runOurs = [&] {
      const auto start = Clock::now();
      made = ours(prepareSeconds);
      host = secondsSince(start);
    };
    const auto runReference = [&] {
      const auto start = Clock::now();
      for (const Image& strip : strips) bytes += encodeWithLibpng(strip).size();
      reference = secondsSince(start);
    };
    if (round % 2 == 0) {
      runOurs();
      runReference();
    } else {
      runReference();
      runOurs();
    }
    if (bytes == 0 || made.size() != strips.size()) return 1;
    for (std::size_t i = 0; i < made.size(); ++i) {
      const Image again = image(made[i]);
      if (again.width != strips[i].width || again.height != strips[i].height || again.pixels != strips[i].pixels) {
        std::fprintf(stderr, "pointer_skin_bench: strip %zu differs in round %d\n", i, round);
        return 1;
      }
    }
    hostTimes.push_back(host);
    prepareTimes.push_back(prepareSeconds);
    referenceTimes.push_back(reference);
    ratios.push_back(host / reference);
  }
  std::printf("pointer skin: 12 roles x 24 frames of 128 px at size 32 (%zu strips), median of %d interleaved pairs\n",
              strips.size(), rounds);
  std::printf("  prepare + install  %8.1f ms  (prepare %.1f ms)\n", middle(hostTimes) * 1000,
              middle(prepareTimes) * 1000);
  std::printf("  libpng encode only %8.1f ms\n", middle(referenceTimes) * 1000);
  printRatio("prepare + install", ratios, 1.5);
  std::fflush(stdout);

  // The real program, from a fresh window server each round.
  namespace cursors = platform::cursors;
  const fs::path work = nivola::testing::makeTemporaryFolder(0700);
  const json config = {{"size", 32}, {"parentId", ::getpid()}, {"entries", entries}};
  nivola::testing::writeFile(work / "config.json", config.dump(), 0600);
  const std::string host = (dist / "NivolaPointerHost").string();
  std::vector<std::string> frameFiles;
  for (const json& entry : entries)
    for (const json& frame : entry["frames"]) {
      const auto bytes = nivola::codec::fromBase64(frame["png"].get<std::string>());
      frameFiles.emplace_back(bytes->begin(), bytes->end());
    }
  // What each role's names must show once applied: the strips made above.
  std::vector<std::pair<std::string, std::vector<cursors::Image>>> expected;
  for (std::size_t role = 0; role < entries.size(); ++role) {
    std::vector<cursors::Image> shown;
    for (std::size_t k = 0; k < 3; ++k) {
      const Image& strip = strips[role * 3 + k];
      shown.push_back({strip.width, strip.height, strip.pixels});
    }
    for (const std::string& name : namesForRole(entries[role]["role"])) expected.emplace_back(name, shown);
  }

  std::vector<double> applyTimes, restoreTimes, floorTimes, applyRatios, restoreRatios;
  std::size_t replaced = 0;
  for (int round = 0; round < rounds; ++round) {
    cursors::seedDefault();
    const Registry seed = cursors::registeredCursors();
    double apply = 0, restoreSeconds = 0, floor = 0;
    std::size_t decodedBytes = 0, encodedBytes = 0;
    std::string failure;
    const auto runProgram = [&] {
      const auto start = Clock::now();
      nivola::testing::RunningProgram program({host, "--apply", (work / "config.json").string()});
      if (program.readLine(120) != std::optional<std::string>("READY")) {
        failure = "no READY";
        return;
      }
      apply = secondsSince(start);
      // The same work as the floor's: every replaced name shows its role's strips.
      const Registry applied = cursors::registeredCursors();
      std::size_t shown = 0;
      for (const auto& [name, images] : expected) {
        const auto found = std::find_if(applied.begin(), applied.end(), [&](const auto& c) { return c.first == name; });
        shown += found != applied.end() && found->second.images == images;
      }
      const json status = json::parse(nivola::testing::readFile(work / "status.json"));
      replaced = status.value("registeredRoles", std::size_t{0});
      if (shown == 0 || shown != replaced)
        failure = std::to_string(shown) + " names show the skin, status says " + std::to_string(replaced);
      const auto ending = Clock::now();
      program.closeInput();
      if (program.readLine(120) != std::optional<std::string>("RESTORED") || program.finish(120) != 0) {
        failure = "no RESTORED";
        return;
      }
      restoreSeconds = secondsSince(ending);
      if (nivola::bench::difference(cursors::registeredCursors(), seed)) failure = "cursors not restored";
    };
    const auto runFloor = [&] {
      const auto start = Clock::now();
      for (const std::string& file : frameFiles) decodedBytes += decodeWithLibpng(file);
      for (const Image& strip : strips) encodedBytes += encodeWithLibpng(strip).size();
      floor = secondsSince(start);
    };
    if (round % 2 == 0) {
      runProgram();
      runFloor();
    } else {
      runFloor();
      runProgram();
    }
    if (!failure.empty() || decodedBytes != frameFiles.size() * 128 * 128 * 4 || encodedBytes == 0) {
      std::fprintf(stderr, "pointer_skin_bench: round %d of the program: %s\n", round,
                   failure.empty() ? "the floor did not decode every frame" : failure.c_str());
      return 1;
    }
    applyTimes.push_back(apply);
    restoreTimes.push_back(restoreSeconds);
    floorTimes.push_back(floor);
    applyRatios.push_back(apply / floor);
    restoreRatios.push_back(restoreSeconds / floor);
  }
  std::printf("NivolaPointerHost: the same skin, %zu cursor names replaced, median of %d interleaved pairs\n", replaced,
              rounds);
  std::printf("  apply to READY       %8.1f ms\n", middle(applyTimes) * 1000);
  std::printf("  restore to RESTORED  %8.1f ms\n", middle(restoreTimes) * 1000);
  std::printf("  libpng decode %zu frames + encode %zu strips %8.1f ms\n", frameFiles.size(), strips.size(),
              middle(floorTimes) * 1000);
  printRatio("apply to READY", applyRatios, 2.5);
  printRatio("restore", restoreRatios, 2.5);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
