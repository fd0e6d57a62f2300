#pragma once
// Runs the built platform-sim with the test's environment: its exit status and standard output.
#include <string>
#include <vector>

#include "build_paths.h"
#include "platform/process.h"

struct SimResult {
  int code;
  std::string out;
};

inline SimResult sim(const std::vector<std::string>& args) {
  platform::process::SpawnOptions options;
  options.arguments = args;
  options.output = platform::process::Stdio::pipe;
  options.error = platform::process::Stdio::null;
  auto child = platform::process::Process::spawn(nivola::testing::platformSimPath(), options);
  std::string out = platform::process::readAll(child.outputFd());
  auto status = child.wait();
  return {status.exited ? status.code : -1, out};
}
