// The scripted typing the key benchmarks share, and the key events macOS sends for it.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/keysyms.h"
#include "platform/imk.h"

namespace bench {

struct Step {
  bool english;
  int key;
};

// Words typed and ended the ways people end them: space, a digit, punctuation, Return, paging.
inline std::vector<Step> typingScript() {
  using namespace nivola::keysym;
  std::vector<Step> steps;
  auto type = [&](bool english, const std::string& keys) {
    for (char c : keys) steps.push_back({english, static_cast<unsigned char>(c)});
  };
  auto press = [&](bool english, int key) { steps.push_back({english, key}); };
  type(false, "nihao ");
  type(false, "women2");
  type(false, "zhongguo ");
  type(false, "shijie,");
  type(false, "jintiantianqihenhao ");
  type(false, "xiexie");
  press(false, kBackSpace);
  type(false, "e ");
  type(false, "pinyin=- ");
  type(false, "shurufa");
  press(false, kReturn);
  type(true, "hello world ");
  type(true, "input1");
  type(true, "method");
  press(true, kReturn);
  type(true, "typing");
  press(true, kBackSpace);
  type(true, "g the=- ");
  type(true, "quick");
  press(true, kEscape);
  return steps;
}

// Microseconds of processor time this thread has used: what a key costs, whatever else the
// machine is doing meanwhile.
inline double threadMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The key event macOS sends for a script key.
inline platform::imk::KeyEvent keyEventFor(int key, double timestamp) {
  using namespace nivola::keysym;
  platform::imk::KeyEvent e;
  e.timestamp = timestamp;
  switch (key) {
    case kReturn:
      e.keyCode = 36;
      e.characters = u"\r";
      break;
    case kBackSpace:
      e.keyCode = 51;
      e.characters = u"\x7f";
      break;
    case kEscape:
      e.keyCode = 53;
      e.characters = u"\x1b";
      break;
    case ' ':
      e.keyCode = 49;
      e.characters = u" ";
      break;
    default: e.characters = std::u16string(1, static_cast<char16_t>(key)); break;
  }
  e.charactersIgnoringModifiers = e.characters;
  return e;
}

// The shared main of the in-process key benchmarks: <program> <application data root> [rounds],
// run in a private temporary folder that is removed afterwards.
inline int keyBenchMain(
    int argc, char** argv, const char* name, int defaultRounds,
    const std::function<int(const std::filesystem::path& dist, int rounds, const std::filesystem::path& work)>& run) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <application data root> [rounds]\n", name);
    return 2;
  }
  const std::filesystem::path dist = std::filesystem::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : defaultRounds;
  char templ[] = "/tmp/orvane-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const std::filesystem::path work = templ;
  int status = 0;
  try {
    status = run(dist, rounds, work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return status;
}

}  // namespace bench
