// Pointer skin benchmark: preparing and installing a 24-frame skin of 128-pixel frames for all
// twelve roles (size 32, so three strips of 32, 64 and 128 pixels by 24 cells each), against
// libpng encoding the same strips alone, measured in the same run on the same pixels. Prints the
// median of a few interleaved pairs and their spread (target: at most 1.5).
//   pointer_skin_bench <dist folder> [rounds]
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "platform/cursors.h"
#include "platform/state.h"
#include "pointer_host/animation.h"
#include "pointer_host/store.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace nivola::pointer;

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

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
  std::sort(ratios.begin(), ratios.end());
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double ratio = median(ratios);
  std::printf("pointer skin: 12 roles x 24 frames of 128 px at size 32 (%zu strips), median of %d interleaved pairs\n",
              strips.size(), rounds);
  std::printf("  prepare + install  %8.1f ms  (prepare %.1f ms)\n", median(hostTimes) * 1000,
              median(prepareTimes) * 1000);
  std::printf("  libpng encode only %8.1f ms\n", median(referenceTimes) * 1000);
  std::printf("  ratio %.2f [%.2f - %.2f] (target at most 1.5)%s\n", ratio, ratios.front(), ratios.back(),
              ratio <= 1.5 ? "" : "  MISSED");
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
