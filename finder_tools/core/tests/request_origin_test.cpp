#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/io.h"
#include "finder_tools/request_origin.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "test_support.h"

namespace fs = std::filesystem;
using finder_tools::AppleEventDescriptor;
using finder_tools::FinderRequestOrigin;

namespace {

// Polls until the condition holds, for at most 30 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    ::usleep(10'000);
  }
  return condition();
}

class RequestOriginTest : public ::testing::Test {
 protected:
  const fs::path home = fs::canonical(nivola::testing::testHome());
  const fs::path root = home / "origin";

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
    platform::testing::forgetSigningAnchors();
  }

  // Signs the program at the path through the repository script (a local test root is trusted as
  // the anchor unless noTrust).
  void sign(const fs::path& path, const std::string& identifier, const std::string& team, bool trust = true) {
    std::vector<std::string> argv = {(nivola::testing::sourceDirectory() / "scripts/sign-for-tests").string(),
                                     "--sim",
                                     nivola::testing::platformSimPath(),
                                     "--keys",
                                     (home / "signing-keys").string(),
                                     "--team",
                                     team};
    if (!trust) argv.push_back("--no-trust");
    argv.push_back(path.string());
    argv.push_back(identifier);
    const auto result = nivola::testing::runProgram(argv);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }

  // A copy of the probe: the tools program as installed.
  fs::path tools(const std::string& name = "tools") {
    const fs::path path = root / name;
    fs::copy_file(REQUEST_ORIGIN_PROBE, path, fs::copy_options::overwrite_existing);
    return path;
  }

  // A running sender: a copy of sleep, signed or not.
  platform::process::Process sender(const std::string& name) {
    const fs::path path = root / name;
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    platform::process::SpawnOptions options;
    options.arguments = {"30"};
    return platform::process::Process::spawn(path.string(), options);
  }

  std::string ask(const fs::path& probe, const std::string& what) {
    const auto result = nivola::testing::runProgram({probe.string(), what});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out;
  }
};

}  // namespace

TEST_F(RequestOriginTest, RequirementText) {
  EXPECT_EQ(FinderRequestOrigin::requirement("AB12CD34EF"),
            "anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\" and identifier "
            "\"com.orvane.nivola.findertools.finder\"");
}

TEST_F(RequestOriginTest, NoEventOrAWrongTokenIsNeverTrusted) {
  EXPECT_FALSE(FinderRequestOrigin::isSignedFinderExtension());
  EXPECT_FALSE(FinderRequestOrigin::isSignedFinderExtension(std::nullopt));
  EXPECT_FALSE(FinderRequestOrigin::isSignedFinderExtension(AppleEventDescriptor{}));
  {
    finder_tools::HandlingAppleEvent handling(AppleEventDescriptor{std::string(32, '\0')});
    ASSERT_TRUE(finder_tools::currentAppleEvent());
    EXPECT_FALSE(FinderRequestOrigin::isSignedFinderExtension());  // this test program is unsigned
  }
  EXPECT_FALSE(finder_tools::currentAppleEvent());
}

TEST_F(RequestOriginTest, OnlyTheSameTeamsExtensionIsTrusted) {
  auto extension = sender("extension");
  sign(root / "extension", FinderRequestOrigin::extensionIdentifier, "NIVOLATEST");
  auto other = sender("other");
  sign(root / "other", "com.orvane.nivola.findertools", "NIVOLATEST");
  auto foreign = sender("foreign");
  sign(root / "foreign", FinderRequestOrigin::extensionIdentifier, "OTHERTEAM1");
  auto unsignedSender = sender("unsigned");

  // Unsigned tools trust nobody.
  const fs::path probe = tools();
  EXPECT_EQ(ask(probe, std::to_string(extension.pid())), "false");

  sign(probe, "com.orvane.nivola.findertools", "NIVOLATEST");
  EXPECT_EQ(ask(probe, std::to_string(extension.pid())), "true");
  EXPECT_EQ(ask(probe, "none"), "false");
  EXPECT_EQ(ask(probe, "short"), "false");
  EXPECT_EQ(ask(probe, "long"), "false");
  EXPECT_EQ(ask(probe, std::to_string(other.pid())), "false");    // same team, another identifier
  EXPECT_EQ(ask(probe, std::to_string(foreign.pid())), "false");  // the identifier, another team
  EXPECT_EQ(ask(probe, std::to_string(unsignedSender.pid())), "false");
  EXPECT_EQ(ask(probe, std::to_string(::getpid())), "false");  // an unsigned test program

  // The tools' own team identifier must be ten upper-case letters or digits.
  for (const std::string team : {"NIVOLATESt", "NIVOLATES", "NIVOLATEST1"}) {
    const fs::path odd = tools("tools-" + team);
    sign(odd, "com.orvane.nivola.findertools", team);
    auto sameTeam = sender("extension-" + team);
    sign(root / ("extension-" + team), FinderRequestOrigin::extensionIdentifier, team);
    EXPECT_EQ(ask(odd, std::to_string(sameTeam.pid())), "false") << team;
    sameTeam.terminate(SIGKILL);
    sameTeam.wait();
  }

  for (auto* process : {&extension, &other, &foreign, &unsignedSender}) {
    process->terminate(SIGKILL);
    process->wait();
  }
}

// The token names the program the sender ran when its request arrived: a sender that then
// replaces itself with the signed extension (exec) is still the program that sent.
TEST_F(RequestOriginTest, TheSenderIsTheProgramThatSentNotTheOneItExecsLater) {
  const fs::path extension = root / "extension";
  fs::copy_file("/bin/sleep", extension);
  sign(extension, FinderRequestOrigin::extensionIdentifier, "NIVOLATEST");
  const fs::path probe = tools();
  sign(probe, "com.orvane.nivola.findertools", "NIVOLATEST");

  struct Case {
    const char* name;
    bool shellFirst;      // the sender starts as a shell that execs the extension on a line
    bool execAfterToken;  // that line comes after the token was taken (else before)
    const char* trusted;
  };
  const Case cases[] = {
      {"exec", true, true, "false"},
      {"no exec", false, false, "true"},
      {"exec before sending", true, false, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::process::SpawnOptions options;
    options.input = platform::process::Stdio::pipe;
    options.arguments = c.shellFirst ? std::vector<std::string>{"-c", "read line; exec \"$0\" 30", extension.string()}
                                     : std::vector<std::string>{"30"};
    auto sender = platform::process::Process::spawn(c.shellFirst ? "/bin/sh" : extension.string(), options);
    const auto runs = [&](const fs::path& program) {
      return eventually([&] {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(sender.pid()) + "/exe", error) == program;
      });
    };
    const auto execs = [&] {
      ASSERT_TRUE(nivola::io::writeAll(sender.inputFd(), "go\n"));
      ASSERT_TRUE(runs(extension));
    };
    if (c.shellFirst) {
      ASSERT_TRUE(runs(fs::canonical("/bin/sh")));
      if (!c.execAfterToken) execs();
    }

    nivola::testing::RunningProgram check({probe.string(), std::to_string(sender.pid()), "wait"});
    EXPECT_EQ(check.readLine(30), "taken");
    if (c.shellFirst && c.execAfterToken) execs();
    check.writeLine("check");
    EXPECT_EQ(check.readLine(30), c.trusted);
    EXPECT_EQ(check.finish(30), 0);

    sender.terminate(SIGKILL);
    sender.wait();
  }
}

TEST_F(RequestOriginTest, WithoutATrustedAnchorNothingIsTrusted) {
  auto extension = sender("extension");
  sign(root / "extension", FinderRequestOrigin::extensionIdentifier, "NIVOLATEST", false);
  const fs::path probe = tools();
  sign(probe, "com.orvane.nivola.findertools", "NIVOLATEST", false);
  EXPECT_EQ(ask(probe, std::to_string(extension.pid())), "false");
  extension.terminate(SIGKILL);
  extension.wait();
}

// Tools that load the crypto backend from their bundle as a module (as NivolaTools does) check a
// sender the same way: the seals, the signature, the anchor and the team all go through it. A
// bundle without the module trusts nobody.
TEST_F(RequestOriginTest, ToolsCheckThroughTheCryptoModuleOfTheirBundle) {
  auto extension = sender("extension");
  sign(root / "extension", FinderRequestOrigin::extensionIdentifier, "NIVOLATEST");
  auto foreign = sender("foreign");
  sign(root / "foreign", FinderRequestOrigin::extensionIdentifier, "OTHERTEAM1");
  const auto bundle = [&](const std::string& name, bool withModule) {
    const fs::path path = root / name;
    fs::copy(REQUEST_ORIGIN_MODULE_PROBE_BUNDLE, path, fs::copy_options::recursive);
    const fs::path module = path / "Contents" / "Frameworks" / "libnivola-crypto.so";
    EXPECT_TRUE(fs::is_regular_file(module));
    if (!withModule) fs::remove(module);
    sign(path, "com.orvane.nivola.findertools", "NIVOLATEST");
    return path / "Contents" / "MacOS" / "request_origin_module_probe";
  };

  const fs::path probe = bundle("Tools.app", true);
  EXPECT_EQ(ask(probe, std::to_string(extension.pid())), "true");
  EXPECT_EQ(ask(probe, std::to_string(foreign.pid())), "false");  // the identifier, another team
  EXPECT_EQ(ask(probe, "none"), "false");
  EXPECT_EQ(ask(bundle("Bare.app", false), std::to_string(extension.pid())), "false");

  for (auto* process : {&extension, &foreign}) {
    process->terminate(SIGKILL);
    process->wait();
  }
}
