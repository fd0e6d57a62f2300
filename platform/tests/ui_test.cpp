#include "platform/ui.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/state.h"
#include "sim_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
using platform::ui::Pasteboard;

namespace {

std::string pasteboardFile() { return platform::state::directory() + "/pasteboard.json"; }

}  // namespace

TEST(Pasteboard, FreshMachineHoldsNoString) {
  auto board = Pasteboard::general();
  EXPECT_EQ(board.string(), std::nullopt);
  EXPECT_EQ(board.changeCount(), 0);
}

TEST(Pasteboard, ClearThenSetKeepsTheStringPrivately) {
  auto board = Pasteboard::general();
  EXPECT_EQ(board.clearContents(), 1);
  EXPECT_TRUE(board.setString("拷贝的文字"));
  EXPECT_EQ(board.string(), "拷贝的文字");
  EXPECT_EQ(board.changeCount(), 1);
  struct stat st {};
  ASSERT_EQ(::lstat(pasteboardFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another copy replaces the string; a clear drops it and counts.
  EXPECT_TRUE(board.setString("second"));
  EXPECT_EQ(Pasteboard::general().string(), "second");
  EXPECT_EQ(board.clearContents(), 2);
  EXPECT_EQ(board.string(), std::nullopt);
  EXPECT_EQ(board.clearContents(), 3);
}

TEST(Pasteboard, StringsRoundTripExactly) {
  const std::vector<std::string> texts = {
      "",  // an empty string is a string, not "none"
      std::string("line\nbreak\ttab\0nul\x7f", 19),
      "😀 emoji \"quoted\" \\ back",
      std::string(Pasteboard::kMaxStringBytes, 'x'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    ASSERT_TRUE(Pasteboard::general().setString(text));
    EXPECT_EQ(Pasteboard::general().string(), text);
  }
}

TEST(Pasteboard, RefusedTextLeavesTheOldString) {
  ASSERT_TRUE(Pasteboard::general().setString("kept"));
  const std::vector<std::string> refused = {
      "\xff",                                             // not UTF-8
      "a\xed\xa0\x80",                                    // a surrogate
      "\xc0\xaf",                                         // overlong
      std::string(Pasteboard::kMaxStringBytes + 1, 'x'),  // over the cap
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text.size());
    EXPECT_FALSE(Pasteboard::general().setString(text));
    EXPECT_EQ(Pasteboard::general().string(), "kept");
  }
}

TEST(Pasteboard, WrongTypedStoredValuesReadAsNone) {
  platform::state::write("pasteboard", {{"string", 5}, {"changeCount", "7"}});
  auto board = Pasteboard::general();
  EXPECT_EQ(board.string(), std::nullopt);
  EXPECT_EQ(board.changeCount(), 0);
  EXPECT_EQ(board.clearContents(), 1);
  platform::state::write("pasteboard", {{"string", "x"}, {"changeCount", -4}});
  EXPECT_EQ(board.changeCount(), 0);
  EXPECT_EQ(board.clearContents(), 1);
}

// A link planted at the pasteboard's path is neither read through nor written over.
TEST(Pasteboard, ALinkAtItsPathIsLeftAlone) {
  platform::state::ensureDirectory();
  const fs::path target = nivola::testing::testHome() / "elsewhere.json";
  nivola::testing::writeFile(target, R"({"string":"planted","changeCount":9})");
  fs::create_symlink(target, pasteboardFile());

  auto board = Pasteboard::general();
  EXPECT_EQ(board.string(), std::nullopt);
  EXPECT_FALSE(board.setString("new"));
  EXPECT_EQ(board.clearContents(), 0);
  EXPECT_EQ(platform::files::readFile(target.string()), R"({"string":"planted","changeCount":9})");
  EXPECT_TRUE(fs::is_symlink(pasteboardFile()));
}

TEST(Pasteboard, OtherProcessesSeeTheSamePasteboard) {
  ASSERT_TRUE(Pasteboard::general().setString("from here"));
  EXPECT_EQ(sim({"get", "pasteboard", "string"}).out, "\"from here\"\n");
  ASSERT_EQ(sim({"set", "pasteboard", "string", "\"from there\""}).code, 0);
  EXPECT_EQ(Pasteboard::general().string(), "from there");
}

TEST(Pasteboard, AnImageIsKeptBesideTheStringUntilTheNextClear) {
  auto board = Pasteboard::general();
  board.clearContents();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\xFF rest of the file", 19);
  EXPECT_TRUE(board.writeImage(png));
  EXPECT_TRUE(board.setString("text too"));
  EXPECT_EQ(Pasteboard::general().image(), png);
  EXPECT_EQ(board.string(), "text too");
  // Not a PNG, or too long: refused, the image stays.
  EXPECT_FALSE(board.writeImage("GIF89a"));
  EXPECT_FALSE(board.writeImage(png + std::string(Pasteboard::kMaxImageBytes, 'x')));
  EXPECT_EQ(board.image(), png);
  board.clearContents();
  EXPECT_EQ(board.image(), std::nullopt);
}
