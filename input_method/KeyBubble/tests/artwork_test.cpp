// The artwork look's files: the pinned reader, the folder rules, decoding and the font.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "key_bubble/key_bubble.h"
#include "platform/crypto.h"
#include "platform/graphics.h"
#include "platform/images.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace orvane;
using nivola::testing::makeTemporaryFolder;
using nivola::testing::readFile;
using nivola::testing::writeFile;

namespace {

std::string sha256(std::string_view data) {
  return platform::crypto::digestHex(platform::crypto::Algorithm::sha256, data);
}

const std::string& shippedBackground() {
  static const std::string bytes = readFile(fs::path(KEY_BUBBLE_ARTWORK) / "typing-bubble.png");
  return bytes;
}
const std::string& shippedFont() {
  static const std::string bytes = readFile(fs::path(KEY_BUBBLE_ARTWORK) / "nubi-rounded.woff2");
  return bytes;
}

// A private artwork folder holding the shipped files, as the desktop application installs it.
fs::path installArtwork() {
  fs::path folder = makeTemporaryFolder(0700) / "key-bubble-artwork";
  nivola::testing::makeFolder(folder, 0700);
  writeFile(folder / "typing-bubble.png", shippedBackground(), 0600);
  writeFile(folder / "nubi-rounded.woff2", shippedFont(), 0600);
  return folder;
}

// The user "nobody": owns nothing of ours.
constexpr uid_t kOtherUser = 65534;

nivola::UniqueFd openFolder(const fs::path& folder) {
  return nivola::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A PNG of that pixel size padded to the background's exact size with a private chunk.
std::string paddedPng(std::uint32_t width, std::uint32_t height) {
  std::string png = platform::images::encodePng(platform::images::Bitmap::blank(width, height));
  const std::size_t iend = png.size() - 12;
  const std::size_t padding = kKeyBubbleBackgroundBytes - png.size() - 12;
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((padding >> shift) & 0xff));
  chunk += "nvPd" + std::string(padding, '\0') + std::string(4, '\0');
  // A correct CRC, so the decoder accepts the chunk.
  const std::string crcInput = chunk.substr(4, 4 + padding);
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : crcInput) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  for (int i = 0; i < 4; ++i) chunk[chunk.size() - 4 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  return png.substr(0, iend) + chunk + png.substr(iend);
}

}  // namespace

TEST(KeyBubbleArtwork, ShippedFilesHaveTheirSizesAndPixelSizeAndMatchThePins) {
  EXPECT_EQ(shippedBackground().size(), kKeyBubbleBackgroundBytes);
  EXPECT_EQ(shippedFont().size(), kKeyBubbleFontBytes);
  EXPECT_EQ(sha256(shippedBackground()), kKeyBubbleBackgroundDigest);
  EXPECT_EQ(sha256(shippedFont()), kKeyBubbleFontDigest);
  const auto info = platform::images::probe(shippedBackground());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 447u);
  EXPECT_EQ(info->height, 451u);
}

TEST(KeyBubbleArtwork, LoadsTheShippedArtworkWithItsFontFromData) {
  const auto artwork = QKNubiKeyBubbleArtwork::initWithDirectory(installArtwork().string());
  ASSERT_TRUE(artwork);
  EXPECT_EQ(artwork->background().width, 447u);
  EXPECT_EQ(artwork->background().height, 451u);
  // The font is the one made from the file, not the system's.
  EXPECT_NE(artwork->font().family, platform::graphics::kSystemFontFamily);
  EXPECT_EQ(artwork->font().size, 24);
  // The font is a subset of a face whose licence reserves its name for unmodified copies.
  EXPECT_FALSE(artwork->font().family.starts_with("Comfortaa")) << artwork->font().family;
  const auto copy = artwork->fontOfSize(17.5);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->family, artwork->font().family);
  EXPECT_EQ(copy->size, 17.5);
  // FreeType's face measures differently from the system font: the data really is in use.
  EXPECT_NE(platform::graphics::textWidth("WWW", *copy),
            platform::graphics::textWidth("WWW", platform::graphics::Font::system(17.5)));
  // Nor does an installed face of the artwork's family (Comfortaa, regular, from Debian) stand
  // in for the pinned bold subset.
  EXPECT_NE(platform::graphics::textWidth("WWW", *copy),
            platform::graphics::textWidth("WWW", platform::graphics::Font{"Comfortaa", 17.5}));
}

struct PinnedCase {
  const char* name;
  std::function<void(const fs::path& folder)> prepare;
  // The digest the reader is given; empty: the shipped background's.
  std::function<std::string(const fs::path& folder)> digest;
  bool accepted;
};

TEST(KeyBubbleArtwork, PinnedReaderTable) {
  const std::string good = shippedBackground();
  const auto contentDigest = [](const fs::path& folder) { return sha256(readFile(folder / "typing-bubble.png")); };
  const std::vector<PinnedCase> cases = {
      {"exact size and digest", [&](const fs::path& f) { writeFile(f / "typing-bubble.png", good, 0600); }, {}, true},
      // The wrong sizes are refused even with their own digest: the size decides first.
      {"one byte short", [&](const fs::path& f) { writeFile(f / "typing-bubble.png", good.substr(1), 0600); },
       contentDigest, false},
      {"one byte long", [&](const fs::path& f) { writeFile(f / "typing-bubble.png", good + "x", 0600); }, contentDigest,
       false},
      {"one flipped byte",
       [&](const fs::path& f) {
         std::string bytes = good;
         bytes[5000] = static_cast<char>(bytes[5000] ^ 0x01);
         writeFile(f / "typing-bubble.png", bytes, 0600);
       },
       {},
       false},
      {"mode 0640", [&](const fs::path& f) { writeFile(f / "typing-bubble.png", good, 0640); }, {}, false},
      {"mode 0604", [&](const fs::path& f) { writeFile(f / "typing-bubble.png", good, 0604); }, {}, false},
      {"a link to a good file",
       [&](const fs::path& f) {
         writeFile(f / "real.png", good, 0600);
         fs::create_symlink(f / "real.png", f / "typing-bubble.png");
       },
       {},
       false},
      {"missing", [](const fs::path&) {}, {}, false},
      // Another user's file, private and right in every other way (the tests run as root here).
      {"owned by another user",
       [&](const fs::path& f) {
         writeFile(f / "typing-bubble.png", good, 0600);
         ASSERT_EQ(::chown((f / "typing-bubble.png").c_str(), kOtherUser, kOtherUser), 0);
       },
       {},
       false},
      {"a folder", [](const fs::path& f) { nivola::testing::makeFolder(f / "typing-bubble.png", 0700); }, {}, false},
      // A fifo is opened without blocking and refused as not regular.
      {"a fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "typing-bubble.png").c_str(), 0600), 0); }, {}, false},
      {"an uppercase digest", [&](const fs::path& f) { writeFile(f / "typing-bubble.png", good, 0600); },
       [&](const fs::path&) {
         std::string digest = sha256(good);
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return digest;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "owned by another user" && ::geteuid() != 0) continue;
    const fs::path folder = makeTemporaryFolder(0700);
    c.prepare(folder);
    const std::string digest = c.digest ? c.digest(folder) : sha256(good);
    auto fd = openFolder(folder);
    ASSERT_TRUE(fd);
    const auto bytes = QKReadPinnedKeyBubbleAsset(fd.get(), "typing-bubble.png", kKeyBubbleBackgroundBytes, digest);
    EXPECT_EQ(bytes.has_value(), c.accepted);
    if (c.accepted && bytes) {
      EXPECT_EQ(*bytes, good);
    }
  }
}

struct FolderCase {
  const char* name;
  std::function<fs::path()> make;  // the path given to initWithDirectory
  bool loads;
};

TEST(KeyBubbleArtwork, FolderAndFileDefectsGiveNoArtwork) {
  std::string otherFont(kKeyBubbleFontBytes, 'x');
  const std::vector<FolderCase> cases = {
      {"the shipped artwork", installArtwork, true},
      {"folder mode 0755",
       [] {
         fs::path folder = installArtwork();
         fs::permissions(folder, fs::perms(0755));
         return folder;
       },
       false},
      {"folder mode 0710",
       [] {
         fs::path folder = installArtwork();
         fs::permissions(folder, fs::perms(0710));
         return folder;
       },
       false},
      {"a link to a good folder",
       [] {
         fs::path folder = installArtwork();
         fs::path link = folder.parent_path() / "linked";
         fs::create_symlink(folder, link);
         return link;
       },
       false},
      {"no folder", [] { return makeTemporaryFolder(0700) / "key-bubble-artwork"; }, false},
      {"a file instead of the folder",
       [] {
         fs::path path = makeTemporaryFolder(0700) / "key-bubble-artwork";
         writeFile(path, "x", 0600);
         return path;
       },
       false},
      {"an empty path", [] { return fs::path(); }, false},
      {"folder owned by another user",
       [] {
         fs::path folder = installArtwork();
         if (::chown(folder.c_str(), kOtherUser, kOtherUser) != 0) ADD_FAILURE() << "chown needs root";
         return folder;
       },
       false},
      {"no font",
       [] {
         fs::path folder = installArtwork();
         fs::remove(folder / "nubi-rounded.woff2");
         return folder;
       },
       false},
      {"no background",
       [] {
         fs::path folder = installArtwork();
         fs::remove(folder / "typing-bubble.png");
         return folder;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).find("another user") != std::string_view::npos && ::geteuid() != 0) continue;
    EXPECT_EQ(QKNubiKeyBubbleArtwork::initWithDirectory(c.make().string()) != nullptr, c.loads);
  }
  // Files that pass the pins (the test pins their own digests) but are no usable artwork.
  struct ContentCase {
    const char* name;
    std::string background;
    std::string font;
  };
  const std::vector<ContentCase> contents = {
      {"a 446x451 picture", paddedPng(446, 451), shippedFont()},
      {"a 447x452 picture", paddedPng(447, 452), shippedFont()},
      {"an undecodable picture", std::string(kKeyBubbleBackgroundBytes, 'p'), shippedFont()},
      {"an unloadable font", shippedBackground(), otherFont},
  };
  for (const auto& c : contents) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.background.size(), kKeyBubbleBackgroundBytes);
    fs::path folder = installArtwork();
    writeFile(folder / "typing-bubble.png", c.background, 0600);
    writeFile(folder / "nubi-rounded.woff2", c.font, 0600);
    EXPECT_FALSE(QKNubiKeyBubbleArtwork::initWithDirectory(folder.string(), sha256(c.background), sha256(c.font)));
  }
  // The padded 447x451 picture itself is fine: the cases above fail for the one reason each.
  fs::path folder = installArtwork();
  const std::string right = paddedPng(447, 451);
  writeFile(folder / "typing-bubble.png", right, 0600);
  EXPECT_TRUE(QKNubiKeyBubbleArtwork::initWithDirectory(folder.string(), sha256(right), kKeyBubbleFontDigest));
  // A correct picture whose digest is not the pinned one is refused.
  EXPECT_FALSE(QKNubiKeyBubbleArtwork::initWithDirectory(folder.string()));
}
