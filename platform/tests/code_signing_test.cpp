#include "platform/code_signing.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace cs = platform::code_signing;

namespace {

constexpr const char* kId = "org.nivola.signed";
constexpr const char* kTeam = "AB12CD34EF";
constexpr std::uint32_t kStrict =
    cs::kSecCSCheckAllArchitectures | cs::kSecCSCheckNestedCode | cs::kSecCSStrictValidate;

std::string home() { return nivola::testing::testHome().string(); }
std::string keys() { return home() + "/signing-keys"; }

// Signs through the repository script, as the end-to-end tests do.
void signWithScript(const std::string& path, const std::string& identifier, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {(nivola::testing::sourceDirectory() / "scripts/sign-for-tests").string(), "--sim",
                                   nivola::testing::platformSimPath(), "--keys", keys()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  argv.push_back(identifier);
  auto r = nivola::testing::runProgram(argv);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
}

std::string makeBundle(const std::string& name, const std::string& program = "/bin/sleep") {
  std::string bundle = home() + "/" + name + ".app";
  fs::remove_all(bundle);
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directories(bundle + "/Contents/Resources/deep");
  fs::copy_file(program, bundle + "/Contents/MacOS/" + name);
  nivola::testing::writeFile(bundle + "/Contents/Resources/deep/a.txt", "resource");
  fs::create_symlink("deep/a.txt", bundle + "/Contents/Resources/link");
  platform::bundle::writePropertyList(bundle + "/Contents/Info.plist",
                                      {{"CFBundleIdentifier", kId}, {"CFBundleExecutable", name}},
                                      platform::bundle::PlistFormat::xml, {.mode = 0644});
  return bundle;
}

cs::OSStatus check(const std::string& path, const std::optional<std::string>& requirementText) {
  std::optional<cs::Code> code;
  if (auto s = cs::createStaticCodeWithPath(path, code)) return s;
  std::optional<cs::Requirement> requirement;
  if (requirementText) {
    if (auto s = cs::createRequirement(*requirementText, requirement)) return s;
  }
  return cs::checkValidity(*code, kStrict, requirement ? &*requirement : nullptr);
}

std::string teamRequirement(const std::string& id, const std::string& team) {
  return "anchor apple generic and identifier \"" + id + "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

class CodeSigning : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::forgetSigningAnchors(); }
};

}  // namespace

TEST_F(CodeSigning, OnlyTheThreeRequirementFormsAreUnderstood) {
  struct Case {
    std::string text;
    bool valid;
    std::optional<std::string> identifier = std::nullopt;
    std::optional<std::string> team = std::nullopt;
  } cases[] = {
      {"anchor apple generic", true, std::nullopt, std::nullopt},
      {R"(anchor apple generic and identifier "a.b" and certificate leaf[subject.OU] = "T1")", true, "a.b", "T1"},
      {R"(anchor apple generic and certificate leaf[subject.OU] = "T1" and identifier "a.b")", true, "a.b", "T1"},
      {"", false},
      {"anchor apple", false},
      {"anchor apple generic ", false},
      {" anchor apple generic", false},
      {"anchor  apple generic", false},
      {"Anchor apple generic", false},
      {"anchor apple generic and identifier \"a.b\"", false},
      {"anchor apple generic and certificate leaf[subject.OU] = \"T1\"", false},
      {R"(anchor apple generic and identifier "a.b" and identifier "a.b")", false},
      {R"(anchor apple generic and identifier "" and certificate leaf[subject.OU] = "T1")", false},
      {R"(anchor apple generic and identifier "a\"b" and certificate leaf[subject.OU] = "T1")", false},
      {R"(anchor apple generic and identifier "a\b" and certificate leaf[subject.OU] = "T1")", false},
      {"anchor apple generic and identifier \"a\nb\" and certificate leaf[subject.OU] = \"T1\"", false},
      {R"(anchor apple generic and identifier "a.b" and certificate leaf[subject.OU] = "T1" )", false},
      {R"(anchor apple generic and identifier "a.b" and certificate leaf[subject.OU] = "T1" or anchor apple)", false},
      {R"(anchor apple generic and identifier "a.b" and certificate leaf[subject.CN] = "T1")", false},
      {R"(anchor apple generic or identifier "a.b" and certificate leaf[subject.OU] = "T1")", false},
      {R"(anchor apple and identifier "a.b" and certificate leaf[subject.OU] = "T1")", false},
      {R"(identifier "a.b")", false},
      {std::string("anchor apple generic\0", 21), false},
  };
  for (const auto& c : cases) {
    std::optional<cs::Requirement> r;
    cs::OSStatus status = cs::createRequirement(c.text, r);
    EXPECT_EQ(status, c.valid ? cs::errSecSuccess : cs::errSecCSReqInvalid) << c.text;
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r) {
      EXPECT_EQ(r->identifier(), c.identifier) << c.text;
      EXPECT_EQ(r->leafOrganizationalUnit(), c.team) << c.text;
    }
  }
}

TEST_F(CodeSigning, UnsignedCodeFailsClosed) {
  std::string bundle = makeBundle("Plain");
  EXPECT_EQ(check(bundle, std::nullopt), cs::errSecCSUnsigned);
  EXPECT_EQ(check(bundle, "anchor apple generic"), cs::errSecCSUnsigned);
  std::optional<cs::Code> code;
  ASSERT_EQ(cs::createStaticCodeWithPath(bundle, code), 0);
  cs::SigningInformation info;
  EXPECT_EQ(cs::copySigningInformation(*code, cs::kSecCSSigningInformation, info), 0);
  EXPECT_FALSE(info.signedCode);
  EXPECT_FALSE(info.identifier);
  EXPECT_FALSE(info.teamIdentifier);
  EXPECT_EQ(cs::createStaticCodeWithPath(home() + "/missing.app", code), cs::errSecCSStaticCodeNotFound);
  EXPECT_FALSE(code);
  // The running test program is unsigned too.
  ASSERT_EQ(cs::copySelf(code), 0);
  EXPECT_EQ(code->path(), platform::files::readLink("/proc/self/exe"));
  EXPECT_FALSE(code->isBundle());
  EXPECT_EQ(cs::checkValidity(*code, 0, nullptr), cs::errSecCSUnsigned);
}

TEST_F(CodeSigning, SignedBundleMeetsTheRequirementOnlyWithAKeptAnchor) {
  std::string bundle = makeBundle("Signed");
  signWithScript(bundle, kId, {"--team", kTeam, "--no-trust"});
  EXPECT_TRUE(fs::exists(bundle + "/Contents/_CodeSignature/CodeSignature.json"));
  EXPECT_EQ(cs::signatureFilePath(bundle), bundle + "/Contents/_CodeSignature/CodeSignature.json");
  // Valid as a signature, but nothing vouches for its root yet.
  EXPECT_EQ(check(bundle, std::nullopt), 0);
  EXPECT_EQ(check(bundle, "anchor apple generic"), cs::errSecCSReqFailed);
  EXPECT_EQ(check(bundle, teamRequirement(kId, kTeam)), cs::errSecCSReqFailed);

  signWithScript(bundle, kId, {"--team", kTeam});
  struct Case {
    std::string requirement;
    cs::OSStatus status;
  } cases[] = {
      {"anchor apple generic", 0},
      {teamRequirement(kId, kTeam), 0},
      {R"(anchor apple generic and certificate leaf[subject.OU] = ")" + std::string(kTeam) + R"(" and identifier ")" +
           kId + "\"",
       0},
      {teamRequirement("org.nivola.other", kTeam), cs::errSecCSReqFailed},
      {teamRequirement(kId, "ZZ12CD34EF"), cs::errSecCSReqFailed},
      {teamRequirement(kId, "ab12cd34ef"), cs::errSecCSReqFailed},
      {"anchor apple generic and identifier \"x\"", cs::errSecCSReqInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(check(bundle, c.requirement), c.status) << c.requirement;

  std::optional<cs::Code> code;
  ASSERT_EQ(cs::createStaticCodeWithPath(bundle, code), 0);
  cs::SigningInformation info;
  ASSERT_EQ(cs::copySigningInformation(*code, cs::kSecCSSigningInformation, info), 0);
  EXPECT_TRUE(info.signedCode);
  EXPECT_EQ(info.identifier, std::optional<std::string>(kId));
  EXPECT_EQ(info.teamIdentifier, std::optional<std::string>(kTeam));
}

TEST_F(CodeSigning, ALeafWithoutOrganizationalUnitHasNoTeam) {
  std::string bundle = makeBundle("NoTeam");
  signWithScript(bundle, kId, {"--no-team"});
  std::optional<cs::Code> code;
  ASSERT_EQ(cs::createStaticCodeWithPath(bundle, code), 0);
  cs::SigningInformation info;
  ASSERT_EQ(cs::copySigningInformation(*code, cs::kSecCSSigningInformation, info), 0);
  EXPECT_TRUE(info.signedCode);
  EXPECT_EQ(info.identifier, std::optional<std::string>(kId));
  EXPECT_FALSE(info.teamIdentifier);
  EXPECT_EQ(check(bundle, "anchor apple generic"), 0);
  EXPECT_EQ(check(bundle, teamRequirement(kId, kTeam)), cs::errSecCSReqFailed);
}

TEST_F(CodeSigning, AnyChangeToASealedBundleBreaksIt) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
    cs::OSStatus status;
  } cases[] = {
      {"one byte of the executable",
       [](const std::string& b) {
         std::fstream f(b + "/Contents/MacOS/Sealed", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         char c = 0;
         f.seekg(100);
         f.read(&c, 1);
         f.seekp(100);
         c = static_cast<char>(c ^ 1);
         f.write(&c, 1);
       },
       cs::errSecCSBadResource},
      {"a resource rewritten",
       [](const std::string& b) { nivola::testing::writeFile(b + "/Contents/Resources/deep/a.txt", "resourcE"); },
       cs::errSecCSBadResource},
      {"a file added", [](const std::string& b) { nivola::testing::writeFile(b + "/Contents/extra", "x"); },
       cs::errSecCSBadResource},
      {"a file added beside the signature",
       [](const std::string& b) { nivola::testing::writeFile(b + "/_CodeSignature/extra", "x"); },
       cs::errSecCSBadResource},
      {"a file removed", [](const std::string& b) { fs::remove(b + "/Contents/Resources/deep/a.txt"); },
       cs::errSecCSBadResource},
      {"a link retargeted",
       [](const std::string& b) {
         fs::remove(b + "/Contents/Resources/link");
         fs::create_symlink("deep", b + "/Contents/Resources/link");
       },
       cs::errSecCSBadResource},
      {"the payload edited",
       [](const std::string& b) {
         std::string path = b + "/Contents/_CodeSignature/CodeSignature.json";
         std::string text = nivola::testing::readFile(path);
         text.replace(text.find(kId), std::string(kId).size(), "org.nivola.forged");
         nivola::testing::writeFile(path, text);
       },
       cs::errSecCSSignatureFailed},
      {"the signature file damaged",
       [](const std::string& b) { nivola::testing::writeFile(b + "/Contents/_CodeSignature/CodeSignature.json", "{"); },
       cs::errSecCSSignatureFailed},
      {"the signature file removed", [](const std::string& b) { fs::remove_all(b + "/Contents/_CodeSignature"); },
       cs::errSecCSUnsigned},
  };
  for (const auto& c : cases) {
    std::string bundle = makeBundle("Sealed");
    signWithScript(bundle, kId, {"--team", kTeam});
    ASSERT_EQ(check(bundle, teamRequirement(kId, kTeam)), 0) << c.what;
    c.change(bundle);
    EXPECT_EQ(check(bundle, std::nullopt), c.status) << c.what;
    EXPECT_EQ(check(bundle, teamRequirement(kId, kTeam)), c.status) << c.what;
  }
}

TEST_F(CodeSigning, FileResourcesAreCheckedAgainstTheAcceptedSignature) {
  std::string bundle = makeBundle("Files");
  signWithScript(bundle, kId, {"--team", kTeam});
  const std::string executable = nivola::testing::readFile(bundle + "/Contents/MacOS/Files");
  const std::string info = nivola::testing::readFile(bundle + "/Contents/Info.plist");
  std::optional<cs::Code> code;
  ASSERT_EQ(cs::createStaticCodeWithPath(bundle, code), 0);
  std::optional<cs::Requirement> requirement;
  ASSERT_EQ(cs::createRequirement(teamRequirement(kId, kTeam), requirement), 0);
  ASSERT_EQ(cs::checkValidity(*code, kStrict, &*requirement), 0);

  // What the bundle holds now changes nothing: the data is held against the accepted seal.
  nivola::testing::writeFile(bundle + "/Contents/Info.plist", "<plist>renamed over</plist>");
  struct Case {
    std::string what;
    std::string path;
    std::string data;
    cs::OSStatus status;
  } cases[] = {
      {"the executable", "Contents/MacOS/Files", executable, 0},
      {"the Info.plist as signed", "Contents/Info.plist", info, 0},
      {"the Info.plist as it is now", "Contents/Info.plist", "<plist>renamed over</plist>", cs::errSecCSBadResource},
      {"one byte more", "Contents/MacOS/Files", executable + "x", cs::errSecCSBadResource},
      {"another file's content", "Contents/Resources/deep/a.txt", executable, cs::errSecCSBadResource},
      {"a file that is not sealed", "Contents/MacOS/Other", executable, cs::errSecCSBadResource},
      {"a folder", "Contents/Resources/deep", "", cs::errSecCSBadResource},
      {"a link", "Contents/Resources/link", "resource", cs::errSecCSBadResource},
      {"the signature itself", "Contents/_CodeSignature/CodeSignature.json",
       nivola::testing::readFile(bundle + "/Contents/_CodeSignature/CodeSignature.json"), cs::errSecCSBadResource},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::validateFileResource(*code, c.path, c.data, 0), c.status) << c.what;

  // Signed again by a root nobody trusts, with another executable: the code object keeps the
  // signature its check accepted.
  nivola::testing::writeFile(bundle + "/Contents/MacOS/Files", "#!/bin/sh\n", 0755);
  platform::testing::forgetSigningAnchors();
  signWithScript(bundle, kId, {"--team", kTeam, "--no-trust"});
  EXPECT_EQ(cs::validateFileResource(*code, "Contents/MacOS/Files", "#!/bin/sh\n", 0), cs::errSecCSBadResource);
  EXPECT_EQ(cs::validateFileResource(*code, "Contents/MacOS/Files", executable, 0), 0);

  // A code object no check has accepted is checked first (signature and seal, no requirement).
  std::optional<cs::Code> fresh;
  ASSERT_EQ(cs::createStaticCodeWithPath(bundle, fresh), 0);
  EXPECT_EQ(cs::validateFileResource(*fresh, "Contents/MacOS/Files", "#!/bin/sh\n", 0), 0);
  EXPECT_EQ(cs::validateFileResource(*fresh, "Contents/MacOS/Files", executable, 0), cs::errSecCSBadResource);
  // A failed check takes back what an earlier one accepted.
  ASSERT_EQ(cs::checkValidity(*code, kStrict, &*requirement), cs::errSecCSReqFailed);
  EXPECT_EQ(cs::validateFileResource(*code, "Contents/MacOS/Files", executable, 0), cs::errSecCSBadResource);
  std::string plain = makeBundle("Unsigned");
  ASSERT_EQ(cs::createStaticCodeWithPath(plain, fresh), 0);
  EXPECT_EQ(cs::validateFileResource(*fresh, "Contents/MacOS/Unsigned",
                                     nivola::testing::readFile(plain + "/Contents/MacOS/Unsigned"), 0),
            cs::errSecCSUnsigned);
}

TEST_F(CodeSigning, StrictValidationRefusesLinksLeadingOutOfTheBundle) {
  // The seal holds a link's text, not what it leads to: a link out of the bundle would let
  // anything there change under a valid signature.
  fs::create_directories(home() + "/outside");
  nivola::testing::writeFile(home() + "/outside/a.txt", "outside");
  using Links = std::vector<std::pair<std::string, std::string>>;  // path in the bundle, target
  auto out = [](const std::string& target) { return Links{{"Contents/Resources/out", target}}; };
  struct Case {
    std::string what;
    Links links;
    cs::OSStatus strict;
  } cases[] = {
      {"absolute, outside", out(home() + "/outside"), cs::errSecCSInvalidSymlink},
      {"absolute, to a file inside", out(home() + "/Linked.app/Contents/Resources/deep/a.txt"),
       cs::errSecCSInvalidSymlink},
      {"relative, out of the bundle", out("../../../outside"), cs::errSecCSInvalidSymlink},
      {"relative, out and back in", out("../../../Linked.app/Contents/Resources/deep"), cs::errSecCSInvalidSymlink},
      {"relative, to the bundle folder itself", out("../.."), 0},
      {"relative, inside", out("../MacOS/Linked"), 0},
      {"relative, through a name with dots", out("deep/..a"), 0},
      // ".." after a link climbs from where the link leads, as the system walks it.
      {"a chain: a link to the bundle folder, then one climbing from it",
       {{"Contents/Resources/up", "../.."}, {"Contents/Resources/esc", "up/../outside"}},
       cs::errSecCSInvalidSymlink},
      {"a chain climbing back from a deeper folder, inside",
       {{"Contents/down", "Resources/deep"}, {"Contents/back", "down/../../.."}},
       0},
      {"a chain out through a link to a link",
       {{"Contents/Resources/top", "../.."},
        {"Contents/Resources/hop", "top"},
        {"Contents/Resources/esc", "hop/../outside"}},
       cs::errSecCSInvalidSymlink},
      {"links in a loop", {{"Contents/Resources/a", "b"}, {"Contents/Resources/b", "a"}}, cs::errSecCSInvalidSymlink},
  };
  for (const auto& c : cases) {
    std::string bundle = makeBundle("Linked");
    for (const auto& [path, target] : c.links) fs::create_symlink(target, bundle + "/" + path);
    signWithScript(bundle, kId, {"--team", kTeam});
    EXPECT_EQ(check(bundle, teamRequirement(kId, kTeam)), c.strict) << c.what;
    std::optional<cs::Code> code;
    ASSERT_EQ(cs::createStaticCodeWithPath(bundle, code), 0);
    EXPECT_EQ(cs::checkValidity(*code, cs::kSecCSDefaultFlags, nullptr), 0) << c.what << ": only strict checks";
  }
}

TEST_F(CodeSigning, APlainProgramIsSignedBesideItself) {
  std::string program = home() + "/tool";
  fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
  signWithScript(program, "org.nivola.tool", {"--team", kTeam});
  EXPECT_TRUE(fs::exists(program + ".codesignature"));
  EXPECT_EQ(check(program, teamRequirement("org.nivola.tool", kTeam)), 0);
  std::ofstream(program, std::ios::app) << "x";
  EXPECT_EQ(check(program, std::nullopt), cs::errSecCSBadResource);
}

TEST_F(CodeSigning, GuestsAreFoundByAuditTokenOnlyWhileTheyRun) {
  std::string bundle = makeBundle("Guest");
  signWithScript(bundle, kId, {"--team", kTeam});
  platform::process::SpawnOptions options;
  options.arguments = {"30"};
  auto child = platform::process::Process::spawn(bundle + "/Contents/MacOS/Guest", options);
  auto token = cs::auditTokenForProcess(child.pid());
  ASSERT_TRUE(token);
  std::string bytes(reinterpret_cast<const char*>(token->data()), token->size());

  std::optional<cs::Code> guest;
  ASSERT_EQ(cs::copyGuestWithAuditToken(bytes, guest), 0);
  EXPECT_EQ(guest->pid(), child.pid());
  EXPECT_TRUE(guest->isBundle());
  EXPECT_EQ(guest->path(), platform::files::resolvePath(bundle));
  std::optional<cs::Requirement> requirement;
  ASSERT_EQ(cs::createRequirement(teamRequirement(kId, kTeam), requirement), 0);
  EXPECT_EQ(cs::checkValidity(*guest, 0, &*requirement), 0);
  std::optional<cs::Code> staticCode;
  ASSERT_EQ(cs::copyStaticCode(*guest, staticCode), 0);
  EXPECT_EQ(staticCode->pid(), 0);
  EXPECT_EQ(cs::checkValidity(*staticCode, 0, &*requirement), 0);

  // Wrong sizes never reach a process.
  EXPECT_EQ(cs::copyGuestWithAuditToken(bytes.substr(0, 31), guest), cs::errSecCSInvalidAttributeValues);
  EXPECT_EQ(cs::copyGuestWithAuditToken(bytes + "x", guest), cs::errSecCSInvalidAttributeValues);
  // Another start time (the pid reused by another process) is no such code.
  std::string other = bytes;
  other[28] = static_cast<char>(other[28] ^ 0x5a);
  EXPECT_EQ(cs::copyGuestWithAuditToken(other, guest), cs::errSecCSNoSuchCode);
  EXPECT_FALSE(guest);

  ASSERT_EQ(cs::copyGuestWithAuditToken(bytes, guest), 0);
  child.terminate(SIGKILL);
  child.wait();
  EXPECT_EQ(cs::checkValidity(*guest, 0, &*requirement), cs::errSecCSGuestInvalid);
  EXPECT_EQ(cs::copyGuestWithAuditToken(bytes, guest), cs::errSecCSNoSuchCode);
  EXPECT_EQ(cs::copyGuestWithPid(child.pid(), guest), cs::errSecCSNoSuchCode);
}

TEST_F(CodeSigning, SigningRefusesWhatItCannotSeal) {
  std::string bundle = makeBundle("Fifo");
  ASSERT_EQ(::mkfifo((bundle + "/Contents/pipe").c_str(), 0600), 0);
  std::string key = home() + "/k.pem";
  EXPECT_EQ(cs::sign(home() + "/missing", kId, "", {}), cs::errSecCSStaticCodeNotFound);
  EXPECT_EQ(cs::sign(bundle, kId, "not a key", {"not a certificate"}), cs::errSecCSSignatureFailed);
  signWithScript(makeBundle("Other"), kId, {"--team", kTeam});
  std::string keyPem = nivola::testing::readFile(keys() + "/leaf-" + kTeam + ".key");
  std::string leafPem = nivola::testing::readFile(keys() + "/leaf-" + kTeam + ".pem");
  std::string rootPem = nivola::testing::readFile(keys() + "/root.pem");
  EXPECT_EQ(cs::sign(bundle, kId, keyPem, {leafPem, rootPem}), cs::errSecCSSignatureFailed);
  // A key that does not belong to the leaf certificate.
  fs::remove(bundle + "/Contents/pipe");
  EXPECT_EQ(cs::sign(bundle, kId, nivola::testing::readFile(keys() + "/root.key"), {leafPem, rootPem}),
            cs::errSecCSSignatureFailed);
  EXPECT_EQ(cs::sign(bundle, kId, keyPem, {leafPem, rootPem}), 0);
  EXPECT_EQ(check(bundle, teamRequirement(kId, kTeam)), 0);
}

TEST_F(CodeSigning, PlatformSimChecksAndReports) {
  std::string bundle = makeBundle("Sim");
  signWithScript(bundle, kId, {"--team", kTeam});
  auto r = nivola::testing::runProgram(
      {nivola::testing::platformSimPath(), "codesign", "check", bundle, teamRequirement(kId, kTeam)});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "0\n");
  r = nivola::testing::runProgram(
      {nivola::testing::platformSimPath(), "codesign", "check", bundle, teamRequirement(kId, "OTHERTEAM1")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "-67050\n");
  r = nivola::testing::runProgram({nivola::testing::platformSimPath(), "codesign", "info", bundle});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(nivola::json::parse(r.out),
            nivola::json::parse(R"({"signed":true,"identifier":"org.nivola.signed","teamIdentifier":"AB12CD34EF"})"));
}
