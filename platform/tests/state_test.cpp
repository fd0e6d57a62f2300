#include "platform/state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "test_support.h"

namespace state = platform::state;

namespace {
std::string home() { return nivola::testing::testHome().string(); }
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}
}  // namespace

TEST(State, FreshMachineHasDefaultsAndPrivateFiles) {
  EXPECT_EQ(state::directory(), home() + "/.local/state/nivola-platform");
  EXPECT_EQ(state::osMajorVersion(), 15);
  EXPECT_FALSE(state::secureInputEnabled());
  EXPECT_EQ(state::systemRoot(), "/");
  EXPECT_EQ(state::systemPath("/Library/Input Methods"), "/Library/Input Methods");
  EXPECT_TRUE(state::areas().empty());

  state::setValue("system", "osMajorVersion", 27);
  state::setValue("system", "secureInput", true);
  state::setValue("system", "root", home() + "/root");
  EXPECT_EQ(state::osMajorVersion(), 27);
  EXPECT_TRUE(state::secureInputEnabled());
  EXPECT_EQ(state::systemPath("/Library/Input Methods"), home() + "/root/Library/Input Methods");
  EXPECT_EQ(state::systemPath("/"), home() + "/root");
  EXPECT_EQ(modeOf(state::directory()), 0700u);
  EXPECT_EQ(modeOf(state::directory() + "/system.json"), 0600u);
  EXPECT_EQ(state::areas(), std::vector<std::string>{"system"});

  state::unsetValue("system", "osMajorVersion");
  EXPECT_EQ(state::osMajorVersion(), 15);
}

TEST(State, KeysAreCheckedAndBadStoredValuesReadAsDefaults) {
  EXPECT_THROW(state::setValue("system", "osMajorVersion", "27"), std::invalid_argument);
  EXPECT_THROW(state::setValue("system", "osMajorVersion", 27.5), std::invalid_argument);
  EXPECT_THROW(state::setValue("system", "nope", 1), std::invalid_argument);
  EXPECT_THROW(state::read("../escape"), std::invalid_argument);
  EXPECT_THROW(state::write("system", platform::json::Value::array()), std::invalid_argument);
  // Written by hand with the wrong types: the defaults hold.
  state::write("system", {{"osMajorVersion", "x"}, {"secureInput", 1}, {"root", "relative"}});
  EXPECT_EQ(state::osMajorVersion(), 15);
  EXPECT_FALSE(state::secureInputEnabled());
  EXPECT_EQ(state::systemRoot(), "/");
  // A damaged file reads as an empty area and is replaced by the next change.
  platform::writeFileAtomic(state::directory() + "/system.json", "{not json");
  EXPECT_EQ(state::read("system"), platform::json::Value::object());
  state::setValue("system", "secureInput", true);
  EXPECT_TRUE(state::secureInputEnabled());
}

TEST(State, XdgStateHomeMovesTheFolder) {
  setenv("XDG_STATE_HOME", (home() + "/xdg").c_str(), 1);
  EXPECT_EQ(state::directory(), home() + "/xdg/nivola-platform");
  state::update("registry", [](platform::json::Value& v) { v["sources"] = {"a"}; });
  EXPECT_TRUE(platform::itemExists(home() + "/xdg/nivola-platform/registry.json", false));
  unsetenv("XDG_STATE_HOME");
  EXPECT_TRUE(state::read("registry").empty());
}

TEST(State, ConcurrentUpdatesFromSeveralProcessesAreNotLost) {
  constexpr int kChildren = 4, kEach = 40;
  state::ensureDirectory();
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        state::update("counter", [](platform::json::Value& v) { v["n"] = v.value("n", 0) + 1; });
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(state::read("counter").value("n", 0), kChildren * kEach);
  state::remove("counter");
  EXPECT_TRUE(state::read("counter").empty());
}
