#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "finder_tools/icon_file.h"
#include "finder_tools/tool_core.h"
#include "platform/files.h"
#include "platform/images.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "test_support.h"
#include "tool_failure.h"

namespace fs = std::filesystem;
namespace images = platform::images;
using finder_tools::ToolCore;
using finder_tools::testing::failure;
using images::Bitmap;
using nivola::testing::readFile;
using nivola::testing::runProgram;
using nivola::testing::writeFile;

namespace {

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void putBig(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  putBig(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  putBig(out, crc32(body));
}

// A PNG whose header declares the size, with no picture data after it.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  putBig(header, width);
  putBig(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  pngChunk(png, "IHDR", header);
  pngChunk(png, "IEND", "");
  return png;
}

Bitmap filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  Bitmap bitmap = Bitmap::blank(width, height);
  for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) std::copy(rgba.begin(), rgba.end(), &bitmap.pixels[i]);
  return bitmap;
}

// A soft-edged orange disc on transparency, to look at.
Bitmap disc(std::uint32_t side) {
  Bitmap bitmap = Bitmap::blank(side, side);
  const double centre = side / 2.0;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double distance = std::hypot(x + 0.5 - centre, y + 0.5 - centre) / centre;
      const double alpha = std::clamp((1.0 - distance) * 12.0, 0.0, 1.0);
      const std::uint8_t a = static_cast<std::uint8_t>(std::lround(alpha * 255));
      std::uint8_t* p = bitmap.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(std::lround(alpha * 250));
      p[1] = static_cast<std::uint8_t>(std::lround(alpha * (120 + 100 * (1 - distance))));
      p[2] = static_cast<std::uint8_t>(std::lround(alpha * 40));
      p[3] = a;
    }
  }
  return bitmap;
}

// Keeps a result in the build folder for a person to open.
void keep(const fs::path& result, const std::string& name) {
  const fs::path kept = nivola::testing::buildDirectory() / name;
  fs::remove_all(kept);
  fs::copy(result, kept, fs::copy_options::recursive);
}

std::string hexOf(const std::string& sumOutput) { return sumOutput.substr(0, sumOutput.find(' ')); }

class ToolCoreImagesTest : public ::testing::Test {
 protected:
  const fs::path home = fs::canonical(nivola::testing::testHome());
  const fs::path root = home / "images";
  ToolCore core{home / "prefs" / "preferences.json"};

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
    core.systemTools["/usr/bin/iconutil"] = NIVOLA_ICONUTIL;
    core.systemTools["/usr/bin/ditto"] = NIVOLA_DITTO;
  }

  fs::path picture(const std::string& name, const Bitmap& bitmap, std::string_view type = images::kPngType) {
    const fs::path path = root / name;
    writeFile(path, images::encode(bitmap, type));
    return path;
  }

  // A tool of the table that records its arguments, then does what the script's tail says.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = root / name;
    writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(folder)) result.insert(entry.path().filename().string());
    return result;
  }
};

// ---- hash ---------------------------------------------------------------------------------

TEST_F(ToolCoreImagesTest, HashEqualsTheSystemDigestTools) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"empty", 0}, {"one block", 1 << 20}, {"one block and a byte", (1 << 20) + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const fs::path file = root / c.name;
    writeFile(file, content);
    const std::string expected = "MD5: " + hexOf(runProgram({"/usr/bin/md5sum", file.string()}).out) +
                                 "\nSHA1: " + hexOf(runProgram({"/usr/bin/sha1sum", file.string()}).out) +
                                 "\nSHA256: " + hexOf(runProgram({"/usr/bin/sha256sum", file.string()}).out) +
                                 "\nSHA512: " + hexOf(runProgram({"/usr/bin/sha512sum", file.string()}).out);
    EXPECT_EQ(core.hash(file), expected);
  }
  EXPECT_EQ(core.hash(root / "empty").substr(0, 37), "MD5: d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ToolCoreImagesTest, HashNeverOpensAnythingButARegularFile) {
  const fs::path fifo = root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  nivola::testing::FileOpenCounter opens(fifo);
  try {
    core.hash(fifo);
    ADD_FAILURE() << "a FIFO was digested";
  } catch (const platform::files::FileError& error) {
    EXPECT_EQ(error.errorNumber(), EINVAL);
  }
  EXPECT_EQ(opens.take(), 0);
  // The watch sees an open of the FIFO when there is one.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(opens.take(), 1);

  try {
    core.hash(root);
    ADD_FAILURE() << "a folder was digested";
  } catch (const platform::files::FileError& error) {
    EXPECT_EQ(error.errorNumber(), EISDIR);
  }
  EXPECT_THROW(core.hash(root / "missing"), platform::files::FileError);
}

// ---- process ------------------------------------------------------------------------------

TEST_F(ToolCoreImagesTest, ProcessReportsTheToolsOwnWordsOrItsStartError) {
  struct Case {
    const char* name;
    const char* body;
    const char* message;  // nullptr: success
  };
  const Case cases[] = {
      {"success", "exit 0", nullptr},
      // A tool that says nothing the user can read still gets a message.
      {"silent failure", "exit 1", "系统工具执行失败"},
      {"only blank lines", "printf '\\n \\n' >&2; exit 1", "系统工具执行失败"},
      {"message", "printf '已损坏' >&2; exit 3", "已损坏"},
      {"not UTF-8", "printf '\\377\\376' >&2; exit 1", "系统工具执行失败"},
      {"output ignored", "echo to-stdout; exit 2", "系统工具执行失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core.systemTools["/usr/bin/ditto"] = script("tool", c.body);
    const std::string message = failure([&] { core.process("/usr/bin/ditto", {}, std::nullopt); });
    EXPECT_EQ(message, c.message ? c.message : "(no failure)");
  }
  // A tool that cannot start is named, as the tools know it.
  core.systemTools["/usr/sbin/screencapture"] = root / "no-such-tool";
  EXPECT_EQ(failure([&] { core.process("/usr/sbin/screencapture", {}, std::nullopt); }),
            "无法启动系统工具：/usr/sbin/screencapture");
  core.systemTools.erase("/usr/bin/ditto");
  EXPECT_EQ(failure([&] { core.process((root / "no-such-tool").string(), {}, std::nullopt); }),
            "无法启动系统工具：" + (root / "no-such-tool").string());
}

TEST_F(ToolCoreImagesTest, ProcessKeepsTheFirst2000BytesOfALongErrorAndDrainsTheRest) {
  // 4 MiB on standard error: far more than a pipe holds, so a tool not drained would block.
  core.systemTools["/usr/bin/ditto"] = script("noisy", "head -c 4194304 /dev/zero | tr '\\0' 'e' >&2; exit 1");
  EXPECT_EQ(failure([&] { core.process("/usr/bin/ditto", {}, std::nullopt); }), std::string(2000, 'e'));
}

TEST_F(ToolCoreImagesTest, ProcessGivesArgumentsAsTheyAreTheFolderAndNoInput) {
  const fs::path log = root / "log";
  core.systemTools["/usr/sbin/screencapture"] =
      script("record", "pwd > '" + log.string() + "'; for a in \"$@\"; do echo \"[$a]\"; done >> '" + log.string() +
                           "'; cat >> '" + log.string() + "'; echo end >> '" + log.string() + "'");
  fs::create_directories(root / "work dir");
  core.process("/usr/sbin/screencapture", {"-i", "a b", "$HOME", ";x"}, root / "work dir");
  EXPECT_EQ(readFile(log), (root / "work dir").string() + "\n[-i]\n[a b]\n[$HOME]\n[;x]\nend\n");
}

// ---- image --------------------------------------------------------------------------------

TEST_F(ToolCoreImagesTest, ImageRefusesSizesOutsideTheLimitsFromTheHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"a.png", pngHeaderOnly(20001, 1), "图片尺寸过大或无效"},
      {"b.png", pngHeaderOnly(1, 20001), "图片尺寸过大或无效"},
      {"c.png", pngHeaderOnly(10001, 10000), "图片尺寸过大或无效"},
      {"d.png", pngHeaderOnly(0, 10), "无法读取图片"},
      {"text.png", "just some text, not a picture", "无法读取图片"},
      {"empty.png", "", "无法读取图片"},
      {"truncated.png", pngHeaderOnly(64, 64), "无法解码图片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root / c.name, c.bytes);
    EXPECT_EQ(failure([&] { core.image(root / c.name); }), c.message);
  }
  EXPECT_EQ(failure([&] { core.image(root / "missing.png"); }), "无法读取图片");
  EXPECT_EQ(failure([&] { core.image(root); }), "无法读取图片");
}

TEST_F(ToolCoreImagesTest, ImageAcceptsTheLongestSidesAndDecodesUpright) {
  const Bitmap wide = core.image(picture("wide.png", filled(20000, 2, {0, 0, 255, 255})));
  EXPECT_EQ(wide.width, 20000u);
  EXPECT_EQ(wide.height, 2u);

  // A 3 × 2 JPEG with EXIF orientation 6 (turned right) comes back 2 × 3.
  std::string jpeg = images::encode(filled(3, 2, {200, 10, 10, 255}), images::kJpegType);
  std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                     std::string("\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 12) + std::string(4, '\0');
  std::string app1 = "\xFF\xE1";
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  app1.push_back(static_cast<char>(((exif.size() + 2) >> 8) & 0xFF));
  app1.push_back(static_cast<char>((exif.size() + 2) & 0xFF));
  jpeg.insert(2, app1 + exif);
  writeFile(root / "turned.jpg", jpeg);
  const Bitmap upright = core.image(root / "turned.jpg");
  EXPECT_EQ(upright.width, 2u);
  EXPECT_EQ(upright.height, 3u);
}

// The refusal costs nothing in proportion to the declared size: measured in a child process whose
// peak resident memory is reset just before the call.
TEST_F(ToolCoreImagesTest, ImageRefusesHugeDeclaredSizesBeforeAllocating) {
  // 10,001 × 10,000 would take 400 MB once decoded.
  writeFile(root / "huge.png", pngHeaderOnly(10001, 10000));
  writeFile(root / "wide.png", pngHeaderOnly(20001, 1));
  for (const char* name : {"huge.png", "wide.png"}) {
    SCOPED_TRACE(name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      const auto kilobytes = [](const char* key) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
          if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
        }
        return -1L;
      };
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = kilobytes("VmRSS:");
      const std::string message = failure([&] { core.image(root / name); });
      const std::string report = std::to_string(kilobytes("VmHWM:") - before) + " " + message;
      [[maybe_unused]] ssize_t n = ::write(fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    const std::string report = platform::process::readAll(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const long grown = std::stol(report.substr(0, report.find(' ')));
    EXPECT_EQ(report.substr(report.find(' ') + 1), "图片尺寸过大或无效");
    EXPECT_LT(grown, 8 * 1024) << "peak memory grew by " << grown << " KiB";
  }
}

// ---- opaque, square -----------------------------------------------------------------------

TEST_F(ToolCoreImagesTest, APictureShortenedWhileItIsReadIsAnErrorNotACrash) {
  // A large picture of noise (slow to decode), cut short by another program at some moment of
  // the decoding, in a child so that a crash shows as its end.
  Bitmap noise = Bitmap::blank(2000, 2000);
  std::uint32_t state = 12345;
  for (auto& byte : noise.pixels) byte = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  const std::string encoded = images::encodePng(noise);
  const fs::path picture = root / "noise.png";
  for (const int delayMs : {0, 5, 20, 60, 150}) {
    SCOPED_TRACE(delayMs);
    writeFile(picture, encoded);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        core.image(picture);
        ::_exit(0);
      } catch (const finder_tools::ToolFailure&) {
        ::_exit(1);
      }
      ::_exit(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ASSERT_EQ(::truncate(picture.c_str(), 100000), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
}

TEST_F(ToolCoreImagesTest, OpaqueDrawsOverWhite) {
  Bitmap bitmap = filled(2, 1, {0, 0, 0, 0});
  bitmap.pixels[4] = 128;  // half-transparent red, premultiplied
  bitmap.pixels[7] = 128;
  const Bitmap over = core.opaque(bitmap);
  EXPECT_EQ(std::vector<std::uint8_t>(over.pixels.begin(), over.pixels.begin() + 4),
            (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(over.pixels[7], 255);
  EXPECT_NEAR(over.pixels[4], 255, 1);
  EXPECT_NEAR(over.pixels[5], 127, 1);
}

TEST_F(ToolCoreImagesTest, SquareShrinksByAreaWithoutAliasing) {
  // One-pixel black and white columns, 20,000 wide: at 16 pixels every pixel of the picture is
  // their average grey, never a sampled black or white.
  Bitmap stripes = Bitmap::blank(20000, 1250);
  for (std::uint32_t y = 0; y < stripes.height; ++y) {
    for (std::uint32_t x = 0; x < stripes.width; ++x) {
      std::uint8_t* p = stripes.pixel(x, y);
      p[0] = p[1] = p[2] = (x % 2) ? 255 : 0;
      p[3] = 255;
    }
  }
  const Bitmap small = core.square(stripes, 16);
  ASSERT_EQ(small.width, 16u);
  ASSERT_EQ(small.height, 16u);
  // Drawn 16 × 1 in the middle, transparent above and below.
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint8_t* p = small.pixel(x, y);
      if (y == 7 || y == 8) {
        EXPECT_NEAR(p[3], 128, 1) << x << "," << y;
        EXPECT_NEAR(p[0], 64, 2) << x << "," << y;
      } else {
        EXPECT_EQ(p[3], 0) << x << "," << y;
      }
    }
  }
}

TEST_F(ToolCoreImagesTest, SquareAveragesInPremultipliedSpaceAndCentres) {
  // White columns beside fully transparent ones: the result is white at half coverage, not grey.
  Bitmap half = Bitmap::blank(64, 64);
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; x += 2) std::fill(half.pixel(x, y), half.pixel(x, y) + 4, 255);
  }
  const Bitmap shrunk = core.square(half, 8);
  const auto straight = images::unpremultiplied(shrunk);
  for (std::size_t i = 0; i < straight.size(); i += 4) {
    EXPECT_NEAR(shrunk.pixels[i + 3], 128, 1);
    EXPECT_GE(straight[i], 253);
  }
  // A 4 × 2 picture enlarged to 8 fills rows 2 to 5; the rows above and below stay transparent.
  const Bitmap grown = core.square(filled(4, 2, {0, 0, 255, 255}), 8);
  for (std::uint32_t y = 0; y < 8; ++y) {
    EXPECT_EQ(grown.pixel(0, y)[3], (y >= 2 && y < 6) ? 255 : 0) << y;
    EXPECT_EQ(grown.pixel(7, y)[2], (y >= 2 && y < 6) ? 255 : 0) << y;
  }
}

// ---- encode, convert ----------------------------------------------------------------------

TEST_F(ToolCoreImagesTest, EncodeWritesOnlyNewFilesOfWritableTypes) {
  const Bitmap bitmap = filled(4, 4, {10, 20, 30, 255});
  EXPECT_EQ(failure([&] { core.encode(bitmap, root / "x.heic", "public.heic"); }),
            "此系统不支持编码此图片格式；原图保持不变");
  EXPECT_FALSE(fs::exists(root / "x.heic"));
  writeFile(root / "taken.png", "someone else's");
  EXPECT_EQ(failure([&] { core.encode(bitmap, root / "taken.png", images::kPngType); }), "无法创建转换文件");
  EXPECT_EQ(readFile(root / "taken.png"), "someone else's");
  EXPECT_EQ(failure([&] { core.encode(bitmap, root / "no-folder" / "x.png", images::kPngType); }), "无法创建转换文件");

  core.encode(bitmap, root / "out.webp", images::kWebPType);
  const auto info = images::probe(readFile(root / "out.webp"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, images::kWebPType);
}

// What an encode that fails, or is killed, while it writes leaves: nothing of its own under the
// name or beside it, and a file another program saved at the name meanwhile (the way editors
// save: a temporary file renamed over the name) stays. Run in a child that the write limit
// stops, or that is killed, at the moment the data would go in; on the file system's unnamed
// files and on the hidden-name way of file systems without them.
std::string gSavedBy;  // the editor's content, or empty for a kill

void whileEncoding(const std::string& path) {
  if (gSavedBy.empty()) ::raise(SIGKILL);
  const std::string swap = path + ".swp";
  writeFile(swap, gSavedBy);
  ::rename(swap.c_str(), path.c_str());
}

TEST_F(ToolCoreImagesTest, AFailedOrKilledEncodeLeavesNoPartialFileAndKeepsAFileSavedMeanwhile) {
  // Noise: a PNG far larger than the write limit below.
  Bitmap noise = Bitmap::blank(96, 96);
  std::uint32_t state = 7;
  for (auto& byte : noise.pixels) byte = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  struct Case {
    const char* name;
    bool hiddenWay;
    bool killed;
  };
  const Case cases[] = {
      {"saved meanwhile, write fails", false, false},
      {"killed while writing", false, true},
      {"saved meanwhile, write fails, hidden way", true, false},
      {"killed while writing, hidden way", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder =
        root / (std::string(c.hiddenWay ? "hidden" : "unnamed") + (c.killed ? "-killed" : "-saved"));
    fs::create_directories(folder);
    const fs::path target = folder / "out.png";
    gSavedBy = c.killed ? "" : "the editor's text";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      platform::testing::withoutUnnamedFiles(c.hiddenWay);
      platform::testing::setNewFileHook(whileEncoding);
      const std::string message = failure([&] { core.encode(noise, target, images::kPngType); });
      [[maybe_unused]] ssize_t n = ::write(fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    const std::string message = platform::process::readAll(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(message, "图片转换失败");
      EXPECT_EQ(readFile(target), "the editor's text");
    }
    const std::set<std::string> after = names(folder);
    const std::size_t leftovers = std::count_if(
        after.begin(), after.end(), [](const std::string& name) { return name.starts_with(".nivola-new-"); });
    // A kill leaves the hidden way's file, locked by nobody, for the next new file there to take.
    EXPECT_EQ(leftovers, c.killed && c.hiddenWay ? 1u : 0u);
    EXPECT_EQ(after.size(), leftovers + (c.killed ? 0u : 1u));
    platform::testing::withoutUnnamedFiles(c.hiddenWay);
    core.encode(filled(4, 4, {1, 2, 3, 255}), folder / "next.png", images::kPngType);
    platform::testing::withoutUnnamedFiles(false);
    const std::set<std::string> expected =
        c.killed ? std::set<std::string>{"next.png"} : std::set<std::string>{"next.png", "out.png"};
    EXPECT_EQ(names(folder), expected);
  }
}

TEST_F(ToolCoreImagesTest, ConvertWritesBesideEachItemUnderAFreeName) {
  const fs::path clear = picture("clear.png", filled(8, 8, {0, 0, 0, 0}));
  const fs::path photo = picture("photo.jpg", filled(8, 8, {0, 128, 0, 255}), images::kJpegType);
  const std::vector<fs::path> results = core.convert({clear, photo}, "jpeg");
  ASSERT_EQ(results, (std::vector<fs::path>{root / "clear.jpg", root / "photo 2.jpg"}));
  const Bitmap white = images::decode(readFile(results[0]));
  EXPECT_EQ(white.pixels[0], 255);
  EXPECT_EQ(white.pixels[1], 255);
  EXPECT_EQ(white.pixels[2], 255);
  EXPECT_EQ(core.convert({clear}, "png"), std::vector<fs::path>{root / "clear 2.png"});

  // The first failure ends the call; what was made before stays.
  writeFile(root / "broken.png", "no picture");
  EXPECT_EQ(failure([&] { core.convert({photo, root / "broken.png"}, "png"); }), "无法读取图片");
  EXPECT_TRUE(fs::exists(root / "photo.png"));
  EXPECT_FALSE(fs::exists(root / "broken 2.png"));
}

TEST_F(ToolCoreImagesTest, ConvertToWebpPrefersTheInstalledEncoder) {
  const fs::path source = picture("p.png", filled(8, 8, {1, 2, 3, 255}));
  std::vector<std::pair<fs::path, fs::path>> calls;
  std::string given;
  core.webpEncoder = [&](const fs::path& from, const fs::path& to) {
    calls.emplace_back(from, to);
    given = readFile(from);
    std::ofstream(to) << "from the encoder";
  };
  EXPECT_EQ(core.convert({source}, "webp"), std::vector<fs::path>{root / "p.webp"});
  ASSERT_EQ(calls.size(), 1u);
  // It reads a private copy of the picture as it was opened, under its name, and writes beside
  // that copy; what it wrote is put in place.
  EXPECT_EQ(calls[0].first.filename(), "p.png");
  EXPECT_NE(calls[0].first.parent_path(), root);
  EXPECT_EQ(calls[0].second.parent_path(), calls[0].first.parent_path());
  EXPECT_EQ(given, readFile(source));
  EXPECT_EQ(readFile(root / "p.webp"), "from the encoder");
  core.webpEncoder = [](const fs::path&, const fs::path&) { throw finder_tools::ToolFailure("编码器失败"); };
  EXPECT_EQ(failure([&] { core.convert({source}, "webp"); }), "编码器失败");

  core.webpEncoder = nullptr;
  EXPECT_EQ(core.convert({source}, "webp"), std::vector<fs::path>{root / "p 2.webp"});
  EXPECT_EQ(images::decode(readFile(root / "p 2.webp")).width, 8u);
}

// ---- icon sets ----------------------------------------------------------------------------

TEST_F(ToolCoreImagesTest, IosIconSetHasEighteenOpaquePicturesAndItsContents) {
  const fs::path source = picture("logo.png", filled(300, 200, {255, 0, 0, 128}));
  const fs::path out = core.iconset(source, true, false);
  EXPECT_EQ(out, root / "logo.appiconset");
  std::set<std::string> expected = {"Contents.json"};
  const nlohmann::ordered_json contents = nlohmann::ordered_json::parse(readFile(out / "Contents.json"));
  ASSERT_EQ(contents["images"].size(), 18u);
  for (const auto& entry : contents["images"]) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"idiom", "size", "scale", "filename"}));
    const std::string name = entry["filename"];
    expected.insert(name);
    const double points = std::stod(entry["size"].get<std::string>());
    const int scale = std::stoi(entry["scale"].get<std::string>());
    const Bitmap bitmap = images::decode(readFile(out / name));
    EXPECT_EQ(bitmap.width, static_cast<std::uint32_t>(points * scale)) << name;
    EXPECT_EQ(bitmap.height, bitmap.width) << name;
    for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4) ASSERT_EQ(bitmap.pixels[i], 255) << name;
  }
  EXPECT_EQ(names(out), expected);
  EXPECT_EQ(contents["images"][0].dump(),
            R"({"idiom":"iphone","size":"20x20","scale":"2x","filename":"iphone-20.0-2.png"})");
  EXPECT_EQ(contents["images"][16].dump(),
            R"({"idiom":"ipad","size":"83.5x83.5","scale":"2x","filename":"ipad-83.5-2.png"})");
  EXPECT_EQ(contents["images"][17]["filename"], "ios-marketing-1024.0-1.png");
  EXPECT_EQ(contents["info"].dump(), R"({"version":1,"author":"Nivola"})");
  EXPECT_EQ(images::decode(readFile(out / "ipad-83.5-2.png")).width, 167u);
  EXPECT_NE(readFile(out / "Contents.json").find("\n  \"images\": ["), std::string::npos);
  EXPECT_EQ(core.iconset(source, true, false), root / "logo 2.appiconset");
}

TEST_F(ToolCoreImagesTest, MacIconSetKeepsTransparency) {
  const fs::path source = picture("mark.png", filled(40, 20, {0, 0, 200, 255}));
  const fs::path out = core.iconset(source, false, false);
  EXPECT_EQ(out, root / "mark.iconset");
  keep(core.iconset(picture("disc.png", disc(600)), false, false), "finder-tools-icon.iconset");
  std::set<std::string> expected;
  for (const auto& slot : finder_tools::iconSlots()) {
    expected.insert(std::string(slot.fileName));
    const Bitmap bitmap = images::decode(readFile(out / slot.fileName));
    EXPECT_EQ(bitmap.width, slot.pixels) << slot.fileName;
    EXPECT_EQ(bitmap.pixel(0, 0)[3], 0) << slot.fileName;  // above the wide picture
    EXPECT_EQ(bitmap.pixel(slot.pixels / 2, slot.pixels / 2)[3], 255) << slot.fileName;
  }
  EXPECT_EQ(names(out), expected);
}

TEST_F(ToolCoreImagesTest, IcnsIsReadBackByAnIndependentReader) {
  const fs::path source = picture("app.png", disc(300));
  writeFile(root / "app.icns", "already here");
  const fs::path icon = core.iconset(source, false, true);
  EXPECT_EQ(icon, root / "app 2.icns");
  keep(icon, "finder-tools-icon.icns");
  EXPECT_FALSE(fs::exists(root / "app.iconset"));
  EXPECT_EQ(readFile(root / "app.icns"), "already here");

  // The chunk table and each PNG's size, read by Python on its own.
  const char* reader = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:4] == b'icns' and struct.unpack('>I', data[4:8])[0] == len(data)
at = 8
while at < len(data):
    kind, length = data[at:at + 4].decode(), struct.unpack('>I', data[at + 4:at + 8])[0]
    png = data[at + 8:at + length]
    assert png[:8] == b'\x89PNG\r\n\x1a\n'
    width, height = struct.unpack('>II', png[16:24])
    print(kind, width, height)
    at += length
)";
  const auto result = runProgram({"/usr/bin/python3", "-c", reader, icon.string()});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  std::string expected;
  for (const auto& slot : finder_tools::iconSlots()) {
    expected += std::string(slot.type) + " " + std::to_string(slot.pixels) + " " + std::to_string(slot.pixels) + "\n";
  }
  EXPECT_EQ(result.out, expected);
}

TEST_F(ToolCoreImagesTest, IcnsFailureIsTheCompilersAndLeavesNothingBesideThePicture) {
  core.systemTools["/usr/bin/iconutil"] = script("iconutil", "echo 'Invalid Iconset.' >&2; exit 1");
  const fs::path source = picture("s.png", filled(16, 16, {0, 0, 0, 255}));
  EXPECT_EQ(failure([&] { core.iconset(source, false, true); }), "Invalid Iconset.\n");
  EXPECT_EQ(names(root), (std::set<std::string>{"iconutil", "s.png"}));
  EXPECT_EQ(failure([&] { core.iconset(root / "nothing.png", true, false); }), "无法读取图片");
}

// The set an icon file is made from never stands beside the picture: a folder of that name that
// someone fills meanwhile is theirs, and what they put there stays.
TEST_F(ToolCoreImagesTest, IcnsBuildsItsSetInAPrivateFolderAndLeavesTheUsersFolderAlone) {
  const fs::path source = picture("x.png", filled(40, 40, {200, 0, 0, 255}));
  const fs::path seen = root / "seen";
  core.systemTools["/usr/bin/iconutil"] =
      script("iconutil", "stat -c '%a %u' \"$(dirname \"$3\")\" > '" + seen.string() +
                             "'; dirname \"$(dirname \"$3\")\" >> '" + seen.string() + "'; mkdir -p '" +
                             (root / "x.iconset").string() + "' && echo mine > '" +
                             (root / "x.iconset" / "note.txt").string() + "' && exec '" NIVOLA_ICONUTIL "' \"$@\"");
  const fs::path icon = core.iconset(source, false, true);
  EXPECT_EQ(icon, root / "x.icns");
  EXPECT_EQ(readFile(root / "x.iconset" / "note.txt"), "mine\n");
  EXPECT_EQ(readFile(seen), "700 " + std::to_string(::geteuid()) + "\n" + platform::files::temporaryDirectory() + "\n");
  ASSERT_TRUE(fs::is_regular_file(icon));
  EXPECT_EQ(readFile(icon).substr(0, 4), "icns");
  // The private folder went with the call.
  for (const auto& entry : fs::directory_iterator(platform::files::temporaryDirectory())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".nivola-private-")) << entry.path();
  }
}

// ---- qr -----------------------------------------------------------------------------------

TEST_F(ToolCoreImagesTest, QrCodeDecodesBackToItsText) {
  std::string longest;
  for (int i = 0; longest.size() < 2000; ++i) longest += "Nivola-" + std::to_string(i) + " ";
  longest.resize(2000);
  const std::string texts[] = {"x", "https://例子.测试/路径?q=1", longest};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path file = core.qr(text, root);
    EXPECT_EQ(file, root / "二维码.png");
    if (text.size() > 1 && text.size() < 100) keep(file, "finder-tools-qr-code.png");
    const Bitmap bitmap = images::decode(readFile(file));
    EXPECT_EQ(bitmap.width % 10, 0u);
    EXPECT_EQ(bitmap.width, bitmap.height);
    const auto read = runProgram({"/usr/bin/zbarimg", "--raw", "-q", "-Sbinary", file.string()});
    ASSERT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, text);
  }
  EXPECT_EQ(core.qr("again", root), root / "二维码 2.png");
}

// A reader that takes the text as text (not as raw bytes) gets it back exactly: text beyond ASCII
// says it is UTF-8.
TEST_F(ToolCoreImagesTest, QrCodeTextReadsBackAsTextInAnyScript) {
  std::string longest;
  while (longest.size() + 3 <= 2000) longest += "码";
  const std::string texts[] = {"https://example.org/你好?x=1", "café", "Grüße aus Köln", "plain ASCII", longest};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path file = core.qr(text, root);
    const auto read = runProgram({"/usr/bin/zbarimg", "--raw", "-q", file.string()});
    ASSERT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, text + "\n");
  }
}

TEST_F(ToolCoreImagesTest, QrCodeRefusesEmptyAndLongTexts) {
  std::string chinese;
  for (int i = 0; i < 667; ++i) chinese += "码";
  for (const std::string& text : {std::string(), std::string(2001, 'a'), chinese}) {
    EXPECT_EQ(failure([&] { core.qr(text, root); }), "二维码内容为空或过长") << text.size();
  }
  EXPECT_TRUE(fs::is_empty(root));
}

// ---- office -------------------------------------------------------------------------------

TEST_F(ToolCoreImagesTest, OfficeDocumentsHoldTheirPartsAtTheTopLevel) {
  struct Case {
    const char* format;
    const char* listing;
  };
  const Case cases[] = {
      {"docx", "[Content_Types].xml\n_rels/\n_rels/.rels\nword/\nword/document.xml\n"},
      {"xlsx",
       "[Content_Types].xml\n_rels/\n_rels/.rels\nxl/\nxl/_rels/\nxl/_rels/workbook.xml.rels\nxl/workbook.xml\n"
       "xl/worksheets/\nxl/worksheets/sheet1.xml\n"},
      {"pptx", "[Content_Types].xml\n_rels/\n_rels/.rels\nppt/\nppt/presentation.xml\n"},
  };
  const fs::path temporary = platform::files::temporaryDirectory();
  const std::set<std::string> before = fs::exists(temporary) ? names(temporary) : std::set<std::string>{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const fs::path document = core.office(root, std::string("新文档.") + c.format, c.format);
    EXPECT_EQ(document, root / (std::string("新文档.") + c.format));
    const auto listing = runProgram({"/usr/bin/unzip", "-Z1", document.string()});
    ASSERT_EQ(listing.exitStatus, 0) << listing.err;
    EXPECT_EQ(listing.out, c.listing);
  }
  EXPECT_EQ(names(temporary), before);

  const std::string rels = runProgram({"/usr/bin/unzip", "-p", (root / "新文档.xlsx").string(), "_rels/.rels"}).out;
  EXPECT_EQ(rels,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
            "Target=\"xl/workbook.xml\"/></Relationships>");

  // An independent reader opens the Word document: one empty paragraph.
  const auto opened = runProgram({"/usr/bin/python3", "-c",
                                  "import docx, sys; d = docx.Document(sys.argv[1]); print(len(d.paragraphs))",
                                  (root / "新文档.docx").string()});
  ASSERT_EQ(opened.exitStatus, 0) << opened.err;
  EXPECT_EQ(opened.out, "1\n");
  keep(root / "新文档.docx", "finder-tools-new.docx");
  EXPECT_EQ(core.office(root, "新文档.docx", "docx"), root / "新文档 2.docx");
}

TEST_F(ToolCoreImagesTest, OfficeLeavesNoTemporaryFilesOnAnyWayOut) {
  const fs::path temporary = platform::files::temporaryDirectory();
  fs::create_directories(temporary);
  const std::set<std::string> before = names(temporary);
  EXPECT_EQ(failure([&] { core.office(root, "a.key", "key"); }), "此格式需要导入真实模板");
  EXPECT_EQ(names(temporary), before);
  // The parts and the archive lie in a fresh private folder of ours, under names nobody can
  // take in advance: not in the shared temporary folder itself.
  const fs::path mode = root / "mode";
  core.systemTools["/usr/bin/ditto"] =
      script("ditto", "stat -c %a \"$3\" > '" + mode.string() + "'; stat -c '%a %u' \"$(dirname \"$4\")\" >> '" +
                          mode.string() +
                          "'; [ \"$(dirname \"$3\")\" = \"$(dirname \"$4\")\" ] && dirname \"$(dirname \"$4\")\" >> '" +
                          mode.string() + "'; touch \"$4\"; echo 'ditto: no space' >&2; exit 1");
  EXPECT_EQ(failure([&] { core.office(root, "a.docx", "docx"); }), "ditto: no space\n");
  EXPECT_EQ(names(temporary), before);
  EXPECT_EQ(names(root), (std::set<std::string>{"ditto", "mode"}));
  EXPECT_EQ(readFile(mode), "700\n700 " + std::to_string(::geteuid()) + "\n" + temporary.string() + "\n");
}

}  // namespace

namespace {

// ---- the bundle's icon compiler and archiver ------------------------------------------------

TEST_F(ToolCoreImagesTest, TheHelpersNeverReplaceAnItemAndCheckTheirInput) {
  const fs::path set = core.iconset(picture("x.png", filled(8, 8, {9, 9, 9, 255})), false, false);
  writeFile(root / "taken.icns", "mine");
  writeFile(root / "taken.zip", "mine too");
  fs::create_directories(root / "parts" / "sub");
  writeFile(root / "parts" / "a.txt", "a");
  writeFile(root / "parts" / "sub" / "b.txt", "b");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"icns over an existing file",
       {NIVOLA_ICONUTIL, "-c", "icns", set.string(), "-o", (root / "taken.icns").string()},
       false},
      {"zip over an existing file",
       {NIVOLA_DITTO, "-c", "-k", (root / "parts").string(), (root / "taken.zip").string()},
       false},
      {"no such set",
       {NIVOLA_ICONUTIL, "-c", "icns", (root / "none.iconset").string(), "-o", (root / "n.icns").string()},
       false},
      {"wrong arguments", {NIVOLA_DITTO, "-x", (root / "parts").string(), (root / "p.zip").string()}, false},
      {"zip of a folder", {NIVOLA_DITTO, "-c", "-k", (root / "parts").string(), (root / "parts.zip").string()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = runProgram(c.argv);
    EXPECT_EQ(result.exitStatus == 0, c.succeeds) << result.err;
    if (!c.succeeds) {
      EXPECT_FALSE(result.err.empty());
    }
  }
  EXPECT_EQ(readFile(root / "taken.icns"), "mine");
  EXPECT_EQ(readFile(root / "taken.zip"), "mine too");
  EXPECT_FALSE(fs::exists(root / "n.icns"));
  EXPECT_EQ(runProgram({"/usr/bin/unzip", "-Z1", (root / "parts.zip").string()}).out, "a.txt\nsub/\nsub/b.txt\n");
  EXPECT_EQ(runProgram({"/usr/bin/unzip", "-p", (root / "parts.zip").string(), "sub/b.txt"}).out, "b");

  // A picture of the wrong size in the set.
  fs::remove(set / "icon_32x32.png");
  fs::copy(set / "icon_16x16.png", set / "icon_32x32.png");
  const auto wrong = runProgram({NIVOLA_ICONUTIL, "-c", "icns", set.string(), "-o", (root / "w.icns").string()});
  EXPECT_NE(wrong.exitStatus, 0);
  EXPECT_NE(wrong.err.find("icon_32x32.png"), std::string::npos) << wrong.err;
  EXPECT_FALSE(fs::exists(root / "w.icns"));
}

}  // namespace
