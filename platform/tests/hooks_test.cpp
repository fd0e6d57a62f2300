// The test hooks stay beside the library's code paths, never in them: they are declared in one
// header, platform/testing.h, in platform::testing, and only test code includes it. Outside the
// blocks that define the hooks, no platform source calls into a testing namespace (what the hooks
// and the library share lives in platform::detail).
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
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    if (c == '"') inString = true;
    code += c;
  }
  return code;
}

// A namespace opening whose last component is "testing" ("namespace testing {",
// "namespace platform::appkit::testing {", ...); the name as written in group 1.
const std::regex kOpensTesting(R"(^\s*namespace\s+((?:\w+::)*testing)\s*\{)");

bool isCode(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".cpp" || ext == ".h" || ext == ".cc" || ext == ".hpp";
}

}  // namespace

TEST(Hooks, LibraryCodeNeverCallsIntoTestingNamespaces) {
  const fs::path root = nivola::testing::sourceDirectory();
  int sources = 0;
  for (const auto& entry : fs::directory_iterator(root / "platform/src")) {
    std::ifstream in(entry.path());
    int depth = 0;  // braces open inside a hook block; 0 outside
    int number = 0;
    ++sources;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::string code = codeOf(line);
      std::smatch match;
      bool opens = depth == 0 && std::regex_search(code, match, kOpensTesting);
      const std::string where = entry.path().filename().string() + ":" + std::to_string(number) + ": ";
      // Defined anywhere else, a hook would not be the one testing.h declares.
      if (opens && match[1] != "platform::testing") ADD_FAILURE() << where << "hooks go in platform::testing";
      if (depth == 0 && !opens && code.find("testing::") != std::string::npos) ADD_FAILURE() << where << line;
      if (depth > 0 || opens) {
        for (char c : code) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
      }
    }
  }
  EXPECT_GT(sources, 0);
}

// An area header that declared a hook would show it to every production caller of the area.
TEST(Hooks, OnlyTheTestingHeaderDeclaresHooks) {
  const fs::path include = nivola::testing::sourceDirectory() / "platform/include";
  int headers = 0;
  bool testingHeaderSeen = false;
  for (const auto& entry : fs::recursive_directory_iterator(include)) {
    if (!entry.is_regular_file()) continue;
    ++headers;
    const bool isTestingHeader = entry.path() == include / "platform/testing.h";
    std::ifstream in(entry.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch match;
      const std::string code = codeOf(line);
      if (!std::regex_search(code, match, kOpensTesting)) continue;
      if (isTestingHeader && match[1] == "platform::testing") {
        testingHeaderSeen = true;
      } else {
        ADD_FAILURE() << fs::relative(entry.path(), include).string() << ":" << number << ": " << line;
      }
    }
  }
  EXPECT_GT(headers, 1);
  EXPECT_TRUE(testingHeaderSeen) << "platform/testing.h declares platform::testing";
}

// Test code (folders named tests, the fuzzers, the benchmarks) may include the hooks; so may
// the platform's own sources, which define them. Nothing else does.
TEST(Hooks, ProductionCodeNeverIncludesTheHooks) {
  const fs::path root = nivola::testing::sourceDirectory();
  const std::regex includesHooks(R"(^\s*#\s*include\s*[<"]platform/testing\.h[">])");
  int files = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (it->is_directory()) {
      const bool testCode = name == "tests" || (it.depth() == 0 && (name == "fuzz" || name == "bench"));
      if (testCode || name.starts_with(".") || name == "node_modules" || path == root / "platform/src" ||
          fs::exists(path / "CMakeCache.txt"))
        it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !isCode(path)) continue;
    ++files;
    std::ifstream in(path);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (std::regex_search(line, includesHooks))
        ADD_FAILURE() << fs::relative(path, root).string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(files, 0);
}
