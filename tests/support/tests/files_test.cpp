// Files and folders with exact modes, and the build's folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace nivola::testing {
namespace {

namespace fs = std::filesystem;

// Every case runs under a umask that would change the modes if it applied.
class TestFiles : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ::umask(0077); }
  void TearDown() override { ::umask(previous_); }
  mode_t previous_ = 0;
};

TEST_F(TestFiles, FileGetsExactlyItsContentAndMode) {
  const fs::path path = testHome() / "a" / "b" / "file";
  const std::string content("one\0two\n", 8);
  for (const mode_t mode : {0644, 0600, 0444, 0000, 04755, 0666}) {
    writeFile(path, content, mode);
    EXPECT_EQ(fileMode(path), mode) << std::oct << mode;
    EXPECT_EQ(readFile(path), content);
  }
  EXPECT_EQ(fileMode(testHome() / "a"), 0755u);
  EXPECT_EQ(fileMode(testHome() / "a" / "b"), 0755u);
}

TEST_F(TestFiles, WritingReplacesALinkInsteadOfWritingThroughIt) {
  const fs::path target = testHome() / "target";
  writeFile(target, "kept", 0600);
  fs::create_symlink(target, testHome() / "link");
  writeFile(testHome() / "link", "new", 0640);
  EXPECT_EQ(readFile(target), "kept");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(testHome() / "link")));
  EXPECT_EQ(readFile(testHome() / "link"), "new");
}

TEST_F(TestFiles, FolderGetsExactlyItsModeAlsoWhenItExisted) {
  const fs::path folder = testHome() / "x" / "y";
  makeFolder(folder, 0711);
  EXPECT_EQ(fileMode(folder), 0711u);
  EXPECT_EQ(fileMode(testHome() / "x"), 0755u);
  makeFolder(folder, 0500);
  EXPECT_EQ(fileMode(folder), 0500u);
  makeFolder(folder);
  EXPECT_EQ(fileMode(folder), 0755u);
  writeFile(testHome() / "plain", "", 0644);
  EXPECT_THROW(makeFolder(testHome() / "plain"), fs::filesystem_error);
}

TEST_F(TestFiles, TemporaryFoldersAreNewEmptyAndInsideTheTestHome) {
  const fs::path a = makeTemporaryFolder();
  const fs::path b = makeTemporaryFolder(0750);
  EXPECT_NE(a, b);
  EXPECT_EQ(fileMode(a), 0700u);
  EXPECT_EQ(fileMode(b), 0750u);
  EXPECT_TRUE(fs::is_empty(a));
  EXPECT_EQ(a.string().rfind(testHome().string() + "/", 0), 0u) << a;
}

TEST_F(TestFiles, FailuresThrow) {
  EXPECT_THROW(readFile(testHome() / "missing"), fs::filesystem_error);
  EXPECT_THROW(readFile(testHome()), fs::filesystem_error);
  EXPECT_THROW(fileMode(testHome() / "missing"), fs::filesystem_error);
  writeFile(testHome() / "blocker", "a file where a folder is needed");
  EXPECT_THROW(writeFile(testHome() / "blocker" / "file", "x"), fs::filesystem_error);
}

TEST_F(TestFiles, OpensAreCountedEachTime) {
  const fs::path path = testHome() / "watched";
  writeFile(path, "x");
  FileOpenCounter opens(path);
  EXPECT_EQ(opens.take(), 0);
  for (int i = 0; i < 3; ++i) readFile(path);
  EXPECT_EQ(opens.take(), 3) << "repeated opens are not merged";
  EXPECT_EQ(opens.take(), 0);
  EXPECT_THROW(FileOpenCounter(testHome() / "missing"), fs::filesystem_error);
}

TEST(BuildPaths, NameThisBuild) {
  EXPECT_TRUE(fs::is_regular_file(sourceDirectory() / "tests" / "support" / "test_main.cpp"));
  EXPECT_TRUE(fs::is_regular_file(buildDirectory() / "CMakeCache.txt"));
  EXPECT_EQ(distDirectory(), buildDirectory() / "dist");
  EXPECT_TRUE(fs::is_directory(distDirectory()));
}

TEST(ErrorMessage, WhatTheCallThrowsOrNothing) {
  EXPECT_EQ(errorMessage([] {}), "");
  EXPECT_EQ(errorMessage([] { throw std::runtime_error("文件名无效"); }), "文件名无效");
  const fs::filesystem_error missing("copy", std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(errorMessage([&] { throw missing; }), missing.what());
  int calls = 0;
  errorMessage([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(errorMessage([] { throw 42; }), int);
}

}  // namespace
}  // namespace nivola::testing
