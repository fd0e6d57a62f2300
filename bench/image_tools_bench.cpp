// image_tools_bench [work folder]
// The Finder tools' file digests and picture work against doing the same alone with the bare
// libraries or tools, measured interleaved (ours, reference, ours, reference, ...) in one run on
// the same data; the best of three rounds of each counts. Prints each time and the ratio
// ours / reference (lower is faster) against its target:
//   hash of a 1 GiB file        against md5sum, sha1sum, sha256sum and sha512sum one after another
//   PNG to JPEG of 4000 x 3000  against libpng decoding and libjpeg-turbo encoding alone
//   square of it to 1024        against stb_image_resize's box filter alone (and the mean
//                               difference of their pixels, in levels of 255)
// Default work folder: $TMPDIR (or /tmp).
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "finder_tools/tool_core.h"
#include "platform/files.h"
#include "platform/images.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace images = platform::images;

namespace {

void makeLargeFile(const fs::path& path) { nivola::bench::writeRandomFile(path, 1024, 7); }

// A photograph-like picture: smooth gradients with some grain, opaque.
images::Bitmap makePicture(std::uint32_t width, std::uint32_t height) {
  images::Bitmap bitmap = images::Bitmap::blank(width, height);
  std::mt19937 random(11);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = bitmap.pixel(x, y);
      const int grain = static_cast<int>(random() % 9) - 4;
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / width) + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / height) + grain, 0, 255));
      p[2] =
          static_cast<std::uint8_t>(std::clamp(static_cast<int>(128 + 100 * std::sin((x + y) / 97.0)) + grain, 0, 255));
      p[3] = 255;
    }
  }
  return bitmap;
}

// The reference conversion: the file read, libpng's decode, libjpeg-turbo's encode at the same
// quality, the file written.
void referenceConvert(const fs::path& source, const fs::path& target) {
  const std::string data = platform::files::readFile(source.string());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) throw std::runtime_error("libpng: begin");
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) throw std::runtime_error("libpng: read");

  jpeg_compress_struct compress{};
  jpeg_error_mgr errors{};
  compress.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compress);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&compress, &out, &outSize);
  compress.image_width = image.width;
  compress.image_height = image.height;
  compress.input_components = 3;
  compress.in_color_space = JCS_RGB;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, 92, TRUE);
  jpeg_start_compress(&compress, TRUE);
  while (compress.next_scanline < compress.image_height) {
    JSAMPROW row = rgb.data() + std::size_t{compress.next_scanline} * image.width * 3;
    jpeg_write_scanlines(&compress, &row, 1);
  }
  jpeg_finish_compress(&compress);
  jpeg_destroy_compress(&compress);
  std::ofstream(target, std::ios::binary)
      .write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(outSize));
  std::free(out);
}

struct Row {
  std::string name;
  nivola::bench::Pairs pairs;
  double target;
};

// Whether the file begins as a JPEG does.
bool isJpeg(const fs::path& path) {
  const std::string head = platform::files::readFile(path.string()).substr(0, 2);
  return head == "\xff\xd8";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path here = argc > 1 ? fs::path(argv[1]) : fs::path(platform::files::temporaryDirectory());
  const fs::path work = here / ("nivola-image-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  finder_tools::ToolCore core(work / "preferences.json");
  std::vector<Row> rows;
  double meanDifference = 0;
  std::size_t differing = 0;

  try {
    // Three pairs each, which goes first alternating; each side checks its own work.
    const auto measure = [&](const std::string& name, const std::function<void()>& ours,
                             const std::function<void()>& reference, double target) {
      rows.push_back(
          {name,
           nivola::bench::inPairs(
               3, [&] { return nivola::bench::timed(ours); }, [&] { return nivola::bench::timed(reference); }),
           target});
    };

    const fs::path large = work / "large.bin";
    makeLargeFile(large);
    std::string digests;
    std::vector<std::string> referenceDigests;
    const auto printDigests = [&] {
      std::vector<std::string> printed;
      for (const char* tool : {"/usr/bin/md5sum", "/usr/bin/sha1sum", "/usr/bin/sha256sum", "/usr/bin/sha512sum"}) {
        const auto result = nivola::testing::runProgram({tool, large.string()}, {.timeout = 600});
        if (result.exitStatus != 0 || result.out.find(' ') == std::string::npos)
          throw std::runtime_error(std::string(tool) + " failed");
        printed.push_back(result.out.substr(0, result.out.find(' ')));
      }
      referenceDigests = std::move(printed);
    };
    printDigests();  // once before the pairs, so every run of ours is checked against them
    measure(
        "hash 1 GiB",
        [&] {
          digests = core.hash(large);
          // The same work: every digest the tools print is among ours.
          for (const std::string& digest : referenceDigests)
            if (digests.find(digest) == std::string::npos) throw std::runtime_error("hash: a digest differs");
        },
        printDigests, 0.6);
    fs::remove(large);

    const images::Bitmap picture = makePicture(4000, 3000);
    const fs::path png = work / "picture.png";
    std::ofstream(png, std::ios::binary) << images::encodePng(picture);
    measure(
        "convert PNG to JPEG 4000x3000",
        [&] {
          const std::vector<fs::path> made = core.convert({png}, "jpeg");
          if (made.size() != 1 || !isJpeg(made.front())) throw std::runtime_error("convert: no JPEG made");
          fs::remove(made.front());
        },
        [&] {
          referenceConvert(png, work / "reference.jpg");
          if (!isJpeg(work / "reference.jpg")) throw std::runtime_error("convert: the reference made no JPEG");
          fs::remove(work / "reference.jpg");
        },
        1.2);

    images::Bitmap squared;
    std::vector<unsigned char> resized(std::size_t{1024} * 768 * 4);
    measure(
        "square 4000x3000 to 1024",
        [&] {
          squared = core.square(picture, 1024);
          if (squared.width != 1024 || squared.height != 1024) throw std::runtime_error("square: not 1024 square");
        },
        [&] {
          if (!stbir_resize_uint8_generic(picture.pixels.data(), 4000, 3000, 0, resized.data(), 1024, 768, 0, 4, 3,
                                          STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP, STBIR_FILTER_BOX,
                                          STBIR_COLORSPACE_LINEAR, nullptr)) {
            throw std::runtime_error("stb_image_resize failed");
          }
        },
        1.5);
    // The picture lies in rows 128 to 895 of the square.
    double total = 0;
    for (std::size_t i = 0; i < resized.size(); ++i) {
      const int difference =
          std::abs(static_cast<int>(squared.pixels[std::size_t{128} * 1024 * 4 + i]) - static_cast<int>(resized[i]));
      total += difference;
      differing += difference != 0;
    }
    meanDifference = total / static_cast<double>(resized.size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "image_tools_bench: %s\n", error.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);

  std::printf("Finder tools images and digests (%s), ratio = ours / reference\n", here.c_str());
  bool met = true;
  for (const Row& row : rows) {
    const double ratio = row.pairs.ratio();
    met = met && ratio <= row.target;
    std::printf(
        "  %-30s ours %7.3f s  reference %7.3f s  ratio %.2fx [%.2f - %.2f] (target at most %.1fx; median of %zu "
        "interleaved pairs)%s\n",
        row.name.c_str(), nivola::bench::middle(row.pairs.ours), nivola::bench::middle(row.pairs.reference), ratio,
        row.pairs.lowest(), row.pairs.highest(), row.target, row.pairs.ratios.size(),
        ratio <= row.target ? "" : "  ABOVE TARGET");
  }
  std::printf(
      "  square against stb_image_resize: mean difference %.4f of 255 a channel, %zu of %d channel values differ\n",
      meanDifference, differing, 1024 * 768 * 4);
  return met ? 0 : 1;
}
