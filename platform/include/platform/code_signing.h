#pragma once
// Code signing (the Security framework's SecCode / SecStaticCode / SecRequirement calls and the
// codesign tool's signing).
//
// Simulated: a signature is a file beside the code, checked for real with OpenSSL.
//   - a bundle (a folder): <bundle>/Contents/_CodeSignature/CodeSignature.json (no Contents
//     folder: <bundle>/_CodeSignature/CodeSignature.json); it seals every item of the bundle
//     outside _CodeSignature (file contents by SHA-256, links by their target text);
//   - a plain program file: <file>.codesignature, sealing the file's content.
// The file holds the signed payload (identifier and seal), the signer's certificate chain (leaf
// first) and the signature over the payload's compact JSON. The team identifier is the leaf
// certificate's subject OU. "anchor apple generic" holds when the chain ends in one of the
// anchors kept in the state folder (area "code-signing", key "anchors": PEM texts); none is kept
// by default, so on a fresh machine every requirement check fails closed.
//
// Requirements: only three texts are understood, with exactly these spaces; any other text is
// an invalid requirement (errSecCSReqInvalid):
//   anchor apple generic
//   anchor apple generic and identifier "<id>" and certificate leaf[subject.OU] = "<team>"
//   anchor apple generic and certificate leaf[subject.OU] = "<team>" and identifier "<id>"
// where <id> and <team> hold no double quote, backslash or control character.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::code_signing {

using OSStatus = std::int32_t;

constexpr OSStatus errSecSuccess = 0;
constexpr OSStatus errSecCSInvalidSymlink = -67003;
constexpr OSStatus errSecCSUnimplemented = -67072;
constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
constexpr OSStatus errSecCSInvalidAttributeValues = -67066;
constexpr OSStatus errSecCSNoSuchCode = -67065;
constexpr OSStatus errSecCSGuestInvalid = -67063;
constexpr OSStatus errSecCSUnsigned = -67062;
constexpr OSStatus errSecCSSignatureFailed = -67061;
constexpr OSStatus errSecCSBadResource = -67054;
constexpr OSStatus errSecCSReqInvalid = -67052;
constexpr OSStatus errSecCSReqFailed = -67050;

// Flags.
constexpr std::uint32_t kSecCSDefaultFlags = 0;
constexpr std::uint32_t kSecCSSigningInformation = 2;
constexpr std::uint32_t kSecCSCheckAllArchitectures = 1;
constexpr std::uint32_t kSecCSCheckNestedCode = 8;
constexpr std::uint32_t kSecCSStrictValidate = 16;

class Requirement {
 public:
  const std::optional<std::string>& identifier() const { return identifier_; }
  const std::optional<std::string>& leafOrganizationalUnit() const { return leafOU_; }

 private:
  friend OSStatus createRequirement(std::string_view text, std::optional<Requirement>& out);
  std::optional<std::string> identifier_;
  std::optional<std::string> leafOU_;
};

// SecRequirementCreateWithString: errSecCSReqInvalid for any text outside the three forms.
OSStatus createRequirement(std::string_view text, std::optional<Requirement>& out);

// A code object: static code on disk, or a running guest (a process and the code it runs).
class Code {
 public:
  // The bundle folder or the program file.
  const std::string& path() const { return path_; }
  bool isBundle() const { return bundle_; }
  // A running guest: its pid (0 for static code).
  pid_t pid() const { return pid_; }

 private:
  friend struct CodeAccess;
  struct Accepted;  // what the last successful validity check accepted (shared by copies)
  std::string path_;
  bool bundle_ = false;
  pid_t pid_ = 0;
  std::uint64_t startTime_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> image_;  // a guest from a token: device, inode
  std::shared_ptr<Accepted> accepted_;
};

// SecCodeCopySelf: the running program (through /proc/self/exe), or the bundle it lies in.
OSStatus copySelf(std::optional<Code>& out);
// SecCodeCopyStaticCode: the code on disk of a guest (static code: itself).
OSStatus copyStaticCode(const Code& code, std::optional<Code>& out);
// SecStaticCodeCreateWithPath: errSecCSStaticCodeNotFound when nothing is at the path.
OSStatus createStaticCodeWithPath(const std::string& path, std::optional<Code>& out);

// The 32 bytes of an audit token: eight 32-bit words in host order; word 1 the effective user,
// word 5 the pid, word 7 the process's start time; words 2 and 3 (low, high) the inode and words
// 4 and 6 (low, high) the device of the program the process ran when the token was taken. The
// program stands for the pid version that macOS changes with every exec: a token names one
// program run by one process.
using AuditToken = std::array<std::uint8_t, 32>;
// The token of a process that runs now; nothing when there is none. Take it when the message
// it vouches for arrives: the process may exec another program afterwards.
std::optional<AuditToken> auditTokenForProcess(pid_t pid);
// SecCodeCopyGuestWithAttributes with kSecGuestAttributeAudit: errSecCSInvalidAttributeValues
// unless the data is 32 bytes; errSecCSNoSuchCode when that process (the same pid and start
// time) no longer runs, runs another program since (an exec), or its program is no longer the
// file at its path. checkValidity of such a guest gives errSecCSGuestInvalid once it has exec'd.
OSStatus copyGuestWithAuditToken(std::string_view token, std::optional<Code>& out);
// The same by pid (kSecGuestAttributePid).
OSStatus copyGuestWithPid(pid_t pid, std::optional<Code>& out);

// SecCodeCheckValidity / SecStaticCodeCheckValidity: the signature and its seal, and the
// requirement when one is given. errSecCSUnsigned without a signature, errSecCSSignatureFailed
// for a damaged or forged one, errSecCSBadResource when a sealed item changed, is missing or
// was added, errSecCSReqFailed when the requirement does not hold, errSecCSGuestInvalid for a
// guest that has ended. With kSecCSStrictValidate a bundle holding a link that is absolute or
// leads out of it gives errSecCSInvalidSymlink: the link is followed as the system follows it,
// through the other links on its way (a loop of links counts as leading out).
OSStatus checkValidity(const Code& code, std::uint32_t flags, const Requirement* requirement);

// SecCodeValidateFileResource: the data (a file's content, read by the caller through a
// descriptor it holds, say) is what the code's signature seals under the path relative to the
// bundle folder ("Contents/Info.plist"; "." for a plain program file). The signature is the one
// the last successful checkValidity of this code object (or a copy of it) accepted; without one,
// the code is checked first (no flags, no requirement). errSecCSBadResource when the data
// differs or the signature seals no file at that path.
OSStatus validateFileResource(const Code& code, const std::string& relativePath, std::string_view data,
                              std::uint32_t flags);

struct SigningInformation {
  bool signedCode = false;
  std::optional<std::string> identifier;      // kSecCodeInfoIdentifier
  std::optional<std::string> teamIdentifier;  // kSecCodeInfoTeamIdentifier (leaf subject OU)
};
// SecCodeCopySigningInformation: unsigned code gives errSecSuccess and empty information; the
// signature is read, not validated.
OSStatus copySigningInformation(const Code& code, std::uint32_t flags, SigningInformation& out);

// ---- signing (the codesign tool) ----------------------------------------------------------

// Signs the bundle folder or program file at the path with the identifier, the PEM private key
// and the PEM certificates (leaf first, then the rest of its chain), replacing an earlier
// signature. errSecCSStaticCodeNotFound when nothing is there; errSecCSSignatureFailed for a
// key or certificate that cannot be used, or a folder holding an item that cannot be sealed.
OSStatus sign(const std::string& path, const std::string& identifier, const std::string& privateKeyPem,
              const std::vector<std::string>& certificatePems);
// Where the signature of the code at the path lives.
std::string signatureFilePath(const std::string& path);

}  // namespace platform::code_signing
