// The test hooks stay beside the library's code paths, never in them: outside the blocks that
// define the platform::testing hooks, no platform source calls into a testing namespace (what
// the hooks and the library share lives in platform::detail).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "build_paths.h"

namespace fs = std::filesystem;

namespace {

// The line without its comment and the contents of its string literals.
std::string codeOf(const std::string& line) {
  std::string code;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    if (c == '"') inString = true;
    code += c;
  }
  return code;
}

}  // namespace

TEST(Hooks, LibraryCodeNeverCallsIntoTestingNamespaces) {
  const fs::path root = nivola::testing::sourceDirectory();
  const std::regex opensHooks(R"(^\s*namespace\s+(platform::)?(\w+::)?testing\s*\{)");
  int sources = 0;
  for (const auto& entry : fs::directory_iterator(root / "platform/src")) {
    std::ifstream in(entry.path());
    int depth = 0;  // braces open inside a hook block; 0 outside
    int number = 0;
    ++sources;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::string code = codeOf(line);
      bool opens = depth == 0 && std::regex_search(code, opensHooks);
      if (depth == 0 && !opens && code.find("testing::") != std::string::npos)
        ADD_FAILURE() << entry.path().filename().string() << ":" << number << ": " << line;
      if (depth > 0 || opens) {
        for (char c : code) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
      }
    }
  }
  EXPECT_GT(sources, 0);
}
