// Installation targets and validation: locations, facts, the two policies, the signature check
// and the combined validation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "base/io.h"
#include "base/json.h"
#include "input_control/install.h"
#include "platform/bundle.h"
#include "platform/code_signing.h"
#include "platform/files.h"
#include "platform/runloop.h"
#include "platform/workspace.h"

namespace orvane::input_control {

namespace files = platform::files;
namespace cs = platform::code_signing;

namespace {

constexpr const char* kRelativeInstallPath = "Library/Input Methods/OrvaneInput.app";
constexpr const char* kSystemInstallPath = "/Library/Input Methods/OrvaneInput.app";
// An Info.plist larger than this is no bundle of ours.
constexpr std::size_t kInfoPlistCap = 1024 * 1024;

std::optional<std::string> textOf(const Value& info, const char* key) {
  const std::string* text = nivola::json::stringMember(info, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::string userInstallPath() { return files::joinPath(files::homeDirectory(), kRelativeInstallPath); }

std::string systemInstallPath() {
  try {
    return platform::files::fixedSystemPath(kSystemInstallPath);
  } catch (const std::exception&) {
    return kSystemInstallPath;
  }
}

std::string heartbeatPath() {
  return files::joinPath(files::userFolder(files::UserFolder::applicationSupport), "OrvaneInput/scene-state.json");
}

// ---- bundle facts ------------------------------------------------------------------------

BundleFacts QKInputBundleFactsFromInfo(const Value& info) {
  BundleFacts facts;
  facts.identifier = textOf(info, "CFBundleIdentifier").value_or("");
  facts.version = textOf(info, "CFBundleVersion");
  facts.executableEntry = info.is_object() && info.contains("CFBundleExecutable");
  // A file name inside Contents/MacOS only: "", "." and ".." name folders, a "/" leads elsewhere.
  if (auto name = textOf(info, "CFBundleExecutable")) {
    if (!name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
        name->find('\0') == std::string::npos)
      facts.executable = *name;
  }
  return facts;
}

BundleFacts QKInputBundleFactsFromData(std::string_view infoPlist) {
  try {
    auto info = platform::bundle::parsePropertyList(infoPlist);
    return info ? QKInputBundleFactsFromInfo(*info) : BundleFacts{};
  } catch (const std::exception&) {
    return BundleFacts{};
  }
}

std::optional<BundleFacts> QKInputBundleFactsAtPath(const std::string& path) {
  try {
    if (files::itemType(path, true) != files::ItemType::directory) return std::nullopt;
    std::string contents = files::joinPath(path, "Contents");
    std::string plist = files::itemType(contents, true) == files::ItemType::directory
                            ? files::joinPath(contents, "Info.plist")
                            : files::joinPath(path, "Info.plist");
    auto r = files::readBounded(plist, {kInfoPlistCap, false, files::OwnerCheck::any});
    if (!r) return BundleFacts{};
    return QKInputBundleFactsFromData(r.data);
  } catch (const std::exception&) {
    return BundleFacts{};
  }
}

// ---- locations ---------------------------------------------------------------------------

bool QKOwnBundleAtPath(const std::string& path) {
  auto facts = QKInputBundleFactsAtPath(path);
  return facts && (facts->identifier == QKInputBundleID || facts->identifier == QKLegacyInputBundleID);
}

std::string installedPath() {
  std::string user = userInstallPath();
  if (QKOwnBundleAtPath(user)) return user;
  std::string system = systemInstallPath();
  if (QKOwnBundleAtPath(system)) return system;
  return user;
}

bool QKInputPathHasSymlink(const std::string& path) {
  try {
    std::string standardized = files::standardizePath(path);
    struct stat st {};
    if (::lstat(standardized.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    // A link on the way that leads nowhere resolves to nothing, yet the path passes through it.
    for (std::size_t slash = standardized.find('/', 1); slash != std::string::npos;
         slash = standardized.find('/', slash + 1)) {
      if (::lstat(standardized.substr(0, slash).c_str(), &st) != 0) break;
      if (S_ISLNK(st.st_mode)) return true;
    }
    return standardized != files::resolvePath(standardized);
  } catch (const std::exception&) {
    // What cannot be resolved cannot be shown to be free of links.
    return true;
  }
}

// ---- facts and policies ------------------------------------------------------------------

Value InstallationFacts::dictionary() const {
  return {{"uid", uid},
          {"euid", euid},
          {"mainThread", mainThread},
          {"unreadable", unreadable},
          {"installCount", installCount},
          {"directory", directory},
          {"symlink", symlink},
          {"identifier", identifier},
          {"enabled", enabled}};
}

InstallationFacts QKInputInstallationFacts() {
  InstallationFacts facts;
  facts.uid = ::getuid();
  facts.euid = ::geteuid();
  facts.mainThread = platform::runloop::RunLoop::isMainThread();
  std::vector<std::string> existing;
  for (const std::string& location : {userInstallPath(), systemInstallPath()}) {
    struct stat st {};
    if (::lstat(location.c_str(), &st) == 0) {
      existing.push_back(location);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      facts.unreadable = true;
    }
  }
  facts.installCount = static_cast<unsigned>(existing.size());
  if (!existing.empty()) {
    const std::string& first = existing.front();
    struct stat st {};
    if (::lstat(first.c_str(), &st) == 0) {
      facts.directory = S_ISDIR(st.st_mode);
      facts.symlink = S_ISLNK(st.st_mode) || QKInputPathHasSymlink(first);
    } else {
      facts.symlink = QKInputPathHasSymlink(first);
    }
    if (facts.directory) {
      if (auto bundle = QKInputBundleFactsAtPath(first)) facts.identifier = bundle->identifier;
    }
  }
  const Value summary = QKInputRegistryState();
  facts.enabled = summary.value("enabled", false);
  return facts;
}

Reason QKInputInstallationPolicy(const InstallationFacts& facts) {
  if (facts.uid == 0 || facts.euid == 0 || facts.uid != facts.euid) return reason::kUnsafeUserContext;
  if (!facts.mainThread) return reason::kMainThreadRequired;
  if (facts.unreadable) return reason::kInstallationUnreadable;
  if (facts.installCount == 0) return reason::kNotInstalled;
  if (facts.installCount >= 2) return reason::kDuplicateInstallation;
  if (facts.symlink) return reason::kSymlinkInstallation;
  if (!facts.directory) return reason::kInvalidApplicationBundle;
  if (facts.identifier == QKLegacyInputBundleID) return reason::kLegacyIdentity;
  if (facts.identifier != QKInputBundleID) return reason::kUnexpectedIdentity;
  return std::nullopt;
}

Reason QKInputLaunchPolicy(const InstallationFacts& facts) {
  if (auto code = QKInputInstallationPolicy(facts)) return code;
  if (!facts.enabled) return reason::kInputSourceNotEnabled;
  return std::nullopt;
}

Value QKInputLaunchResult(bool ok, const std::string& reasonCode, const Value& extras) {
  Value result = {{"ok", ok}, {"reason", reasonCode}, {"engineReady", false}};
  if (extras.is_object()) {
    for (const auto& [key, value] : extras.items()) result[key] = value;
  }
  return result;
}

// ---- signature ---------------------------------------------------------------------------

namespace {

// The checks of QKInputValidateLaunchSignature; the bundle's code object, as accepted, in `code`.
Reason validateSignature(const std::string& bundlePath, std::int32_t& status, std::optional<cs::Code>& code) {
  status = 0;
  std::optional<cs::Requirement> anchor;
  std::optional<cs::Code> self;
  cs::SigningInformation info;
  cs::OSStatus s = cs::createRequirement("anchor apple generic", anchor);
  if (s == 0) s = cs::copySelf(self);
  if (s == 0) s = cs::checkValidity(*self, cs::kSecCSDefaultFlags, &*anchor);
  if (s == 0) s = cs::copySigningInformation(*self, cs::kSecCSSigningInformation, info);
  std::optional<std::string> team;
  static const std::regex kTeamPattern("^[A-Z0-9]{10}$");
  if (s == 0 && info.teamIdentifier && std::regex_match(*info.teamIdentifier, kTeamPattern)) team = info.teamIdentifier;
  if (s != 0 || !team) {
    status = s != 0 ? s : cs::errSecCSUnsigned;
    return reason::kHelperSignatureInvalid;
  }
  // The team is never stored: it is whatever this program is signed with.
  std::string text = std::string("anchor apple generic and identifier \"") + QKInputBundleID +
                     "\" and certificate leaf[subject.OU] = \"" + *team + "\"";
  std::optional<cs::Requirement> requirement;
  s = cs::createRequirement(text, requirement);
  if (s == 0) s = cs::createStaticCodeWithPath(bundlePath, code);
  if (s == 0)
    s = cs::checkValidity(*code, cs::kSecCSCheckAllArchitectures | cs::kSecCSCheckNestedCode | cs::kSecCSStrictValidate,
                          &*requirement);
  if (s != 0) {
    status = s;
    return reason::kComponentSignatureInvalid;
  }
  return std::nullopt;
}

}  // namespace

Reason QKInputValidateLaunchSignature(const std::string& bundlePath, std::int32_t& status) {
  std::optional<cs::Code> code;
  return validateSignature(bundlePath, status, code);
}

// ---- combined validation -----------------------------------------------------------------

std::optional<Value> QKInputValidatedTarget(bool requireEnabled, std::string& path) {
  ValidatedTarget target;
  auto failure = QKInputValidatedTarget(requireEnabled, target);
  if (!failure) path = target.path;
  return failure;
}

std::optional<Value> QKInputValidatedTarget(bool requireEnabled, ValidatedTarget& target) {
  try {
    InstallationFacts facts = QKInputInstallationFacts();
    Reason code = requireEnabled ? QKInputLaunchPolicy(facts) : QKInputInstallationPolicy(facts);
    if (code) return QKInputLaunchResult(false, *code);

    // The policy passed, so exactly one location exists and it is a directory.
    struct stat st {};
    std::string user = userInstallPath();
    std::string bundlePath = files::standardizePath(::lstat(user.c_str(), &st) == 0 ? user : systemInstallPath());

    auto bundle = QKInputBundleFactsAtPath(bundlePath);
    if (!bundle || !bundle->executable) return QKInputLaunchResult(false, reason::kInvalidApplicationExecutable);
    std::string executable = files::joinPath(bundlePath, "Contents/MacOS/" + *bundle->executable);
    const std::string prefix = bundlePath + "/Contents/MacOS/";
    if (!files::itemExists(executable, true) || QKInputPathHasSymlink(executable) ||
        files::standardizePath(executable).rfind(prefix, 0) != 0 ||
        files::itemType(executable, false) != files::ItemType::regular)
      return QKInputLaunchResult(false, reason::kInvalidApplicationExecutable);

    std::int32_t status = 0;
    std::optional<cs::Code> signedCode;
    if (auto signature = validateSignature(bundlePath, status, signedCode))
      return QKInputLaunchResult(false, *signature, {{"securityStatus", status}});

    // What is started and registered later is read now, through descriptors that follow no
    // link, and held against the signature just accepted: a file renamed over either path from
    // here on is never used.
    nivola::UniqueFd program(::open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat programStat {};
    if (!program || ::fstat(program.get(), &programStat) != 0 || !S_ISREG(programStat.st_mode))
      return QKInputLaunchResult(false, reason::kInvalidApplicationExecutable);
    // Written to while read, the bytes checked may be no version of the file.
    const auto identity = files::fileIdentity(program.get());
    auto programData = nivola::io::readAll(program.get());
    if (programData.error != 0 || !identity || files::fileIdentity(program.get()) != identity)
      return QKInputLaunchResult(false, reason::kInvalidApplicationExecutable);
    auto info = files::readBounded(files::joinPath(bundlePath, "Contents/Info.plist"),
                                   {kInfoPlistCap, true, files::OwnerCheck::any});
    cs::OSStatus held = info ? cs::validateFileResource(*signedCode, "Contents/MacOS/" + *bundle->executable,
                                                        programData.data, cs::kSecCSDefaultFlags)
                             : cs::errSecCSBadResource;
    if (held == 0)
      held = cs::validateFileResource(*signedCode, "Contents/Info.plist", info.data, cs::kSecCSDefaultFlags);
    if (held != 0) return QKInputLaunchResult(false, reason::kComponentSignatureInvalid, {{"securityStatus", held}});
    // The list as signed names what was opened.
    const BundleFacts signedFacts = QKInputBundleFactsFromData(info.data);
    if (signedFacts.executable != bundle->executable)
      return QKInputLaunchResult(false, reason::kInvalidApplicationExecutable);
    if (signedFacts.identifier != QKInputBundleID) return QKInputLaunchResult(false, reason::kUnexpectedIdentity);

    for (const auto& app : runningInputApplications(QKInputBundleID)) {
      if (!app.bundlePath() || files::standardizePath(*app.bundlePath()) != bundlePath)
        return QKInputLaunchResult(false, reason::kOtherInstallationRunning);
    }
    target.path = bundlePath;
    target.executable = std::move(program);
    target.executableIdentity = *identity;
    target.executableContent = std::make_shared<const std::string>(std::move(programData.data));
    target.infoPlist = std::move(info.data);
    return std::nullopt;
  } catch (const std::exception&) {
    // Nothing leaves the library as an exception; what could not be examined is unreadable.
    return QKInputLaunchResult(false, reason::kInstallationUnreadable);
  }
}

std::vector<platform::workspace::RunningApplication> runningInputApplications(const std::string& identifier) {
  auto apps = platform::workspace::runningApplicationsWithBundleIdentifier(identifier);
  std::erase_if(apps, [](const auto& app) { return app.processIdentifier() == ::getpid(); });
  return apps;
}

std::vector<platform::workspace::RunningApplication> runningInputApplications(const std::string& identifier,
                                                                              const std::string& bundlePath) {
  auto apps = platform::workspace::runningApplicationsWithBundleIdentifier(identifier, bundlePath);
  std::erase_if(apps, [](const auto& app) { return app.processIdentifier() == ::getpid(); });
  return apps;
}

}  // namespace orvane::input_control
