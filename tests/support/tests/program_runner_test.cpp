// Running programs to their end and line by line.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support.h"

namespace nivola::testing {
namespace {

namespace fs = std::filesystem;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RunProgram, KeepsOutputErrorAndExitCodeApart) {
  const ProgramResult run = runProgram({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(run.out, "out");
  EXPECT_EQ(run.err, "err");
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_EQ(run.signal, 0);
  EXPECT_FALSE(run.timedOut);
}

TEST(RunProgram, LargeInputAndOutputDoNotDeadlock) {
  // More than a pipe holds in each direction while the program writes to both outputs.
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += std::to_string(i) + "\n";
  const ProgramResult run = runProgram({"/bin/sh", "-c", "tee /dev/stderr"}, {.input = input});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, input);
  EXPECT_EQ(run.err, input);
}

TEST(RunProgram, AProgramThatDoesNotReadItsInputStillEnds) {
  const ProgramResult run = runProgram({"/bin/true"}, {.input = std::string(1 << 20, 'x')});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(run.timedOut);
}

TEST(RunProgram, InputFromAFileOrAFolder) {
  writeFile(testHome() / "input", "from the file\n");
  ProgramResult run = runProgram({"/bin/cat"}, {.input = "ignored", .inputFile = testHome() / "input"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "from the file\n");
  // A folder opens for reading; the program's first read fails.
  run = runProgram({"/bin/cat"}, {.inputFile = testHome()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Is a directory"), std::string::npos) << run.err;
}

TEST(RunProgram, WorkingFolderAndEnvironment) {
  const fs::path folder = makeTemporaryFolder();
  ProgramResult run = runProgram({"/bin/pwd"}, {.workingDirectory = folder});
  EXPECT_EQ(run.out, folder.string() + "\n");
  run = runProgram({"/usr/bin/env"}, {.environment = std::vector<std::string>{"ONLY=this"}});
  EXPECT_EQ(run.out, "ONLY=this\n");
}

TEST(RunProgram, SignalAndTimeout) {
  ProgramResult run = runProgram({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(run.exitStatus, -1);
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_FALSE(run.timedOut);

  const auto start = std::chrono::steady_clock::now();
  run = runProgram({"/bin/sh", "-c", "printf started; exec sleep 30"}, {.timeout = 0.3});
  EXPECT_LT(secondsSince(start), 10);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(run.out, "started");
}

TEST(RunProgram, AMissingProgramThrows) {
  EXPECT_THROW(runProgram({(testHome() / "missing").string()}), std::system_error);
}

TEST(RunningProgram, LineByLineRoundTrips) {
  RunningProgram program({"/bin/cat"});
  for (const std::string line : {"one", "", "你好 three"}) {
    program.writeLine(line);
    EXPECT_EQ(program.readLine(), line);
  }
  program.write("a\nb\n");
  EXPECT_EQ(program.readLine(), "a");
  EXPECT_EQ(program.readLine(), "b");
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.readLine(), std::nullopt);
}

TEST(RunningProgram, ALineWrittenInPiecesAndAFinalPieceWithoutNewline) {
  RunningProgram program({"/bin/sh", "-c", "printf par; sleep 0.2; printf 'tial\\nlast'"});
  EXPECT_EQ(program.readLine(), "partial");
  EXPECT_EQ(program.readLine(), "last");
  EXPECT_EQ(program.readLine(), std::nullopt);
  EXPECT_EQ(program.finish(), 0);
}

TEST(RunningProgram, ReadingWaitsNoLongerThanAsked) {
  RunningProgram program({"/bin/cat"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(program.readLine(0.2), std::nullopt);
  EXPECT_GE(secondsSince(start), 0.19);
  EXPECT_LT(secondsSince(start), 5);
  // Nothing was lost by the timeout.
  program.writeLine("late");
  EXPECT_EQ(program.readLine(), "late");
}

TEST(RunningProgram, WritingToAnEndedProgramThrows) {
  RunningProgram program({"/bin/true"});
  EXPECT_EQ(program.readLine(), std::nullopt);  // its output ended
  // The end of its output does not yet mean its input is closed: wait for the exit itself.
  auto handle = platform::process::ProcessHandle::open(program.pid());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->waitForExit(10));
  EXPECT_THROW(program.writeLine("anyone?"), std::runtime_error);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_THROW(program.writeLine("anyone?"), std::runtime_error);
}

TEST(RunningProgram, FinishKillsAProgramThatDoesNotEnd) {
  RunningProgram program({"/bin/sleep", "30"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(program.finish(0.2), -1);
  EXPECT_LT(secondsSince(start), 10);
}

TEST(RunningProgram, DestroyingKillsAndReapsTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  {
    RunningProgram program({"/bin/sleep", "30"});
    pid = program.pid();
  }
  EXPECT_LT(secondsSince(start), 10);
  EXPECT_FALSE(platform::process::ProcessHandle::open(pid)) << "still running or not reaped";
}

TEST(RunningProgram, WorkingFolderAndEnvironment) {
  const fs::path folder = makeTemporaryFolder();
  RunningProgram program({"/bin/sh", "-c", "pwd; echo \"$ONLY\""},
                         {.workingDirectory = folder, .environment = std::vector<std::string>{"ONLY=this"}});
  EXPECT_EQ(program.readLine(), folder.string());
  EXPECT_EQ(program.readLine(), "this");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace nivola::testing
