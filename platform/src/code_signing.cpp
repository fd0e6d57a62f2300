#include "platform/code_signing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/codec.h"
#include "base/json.h"
#include "crypto_detail.h"
#include "platform/bundle.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/state.h"
#include "process_facts_detail.h"

namespace platform::code_signing {

struct Code::Accepted {
  std::mutex mutex;
  std::optional<nivola::json::Value> seal;
};

struct CodeAccess {
  static Code make(std::string path, bool bundle, pid_t pid = 0, std::uint64_t startTime = 0) {
    Code c;
    c.path_ = std::move(path);
    c.bundle_ = bundle;
    c.pid_ = pid;
    c.startTime_ = startTime;
    c.accepted_ = std::make_shared<Code::Accepted>();
    return c;
  }
  static std::uint64_t startTime(const Code& c) { return c.startTime_; }
  static void setImage(Code& c, std::uint64_t device, std::uint64_t inode) { c.image_ = {device, inode}; }
  static std::optional<detail::ProcessImage> image(const Code& c) {
    if (!c.image_) return std::nullopt;
    return detail::ProcessImage{c.image_->first, c.image_->second};
  }
  static void accept(const Code& c, std::optional<nivola::json::Value> seal) {
    if (!c.accepted_) return;
    std::lock_guard lock(c.accepted_->mutex);
    c.accepted_->seal = std::move(seal);
  }
  static std::optional<nivola::json::Value> accepted(const Code& c) {
    if (!c.accepted_) return std::nullopt;
    std::lock_guard lock(c.accepted_->mutex);
    return c.accepted_->seal;
  }
};

namespace {

using detail::processEffectiveUser;
using detail::processImage;
using detail::processStartTime;

constexpr std::size_t kSignatureCap = 8 * 1024 * 1024;
constexpr const char* kSealFolder = "_CodeSignature";
constexpr const char* kBundleSignature = "CodeSignature.json";
constexpr const char* kFileSuffix = ".codesignature";

// ---- the OpenSSL backend ----------------------------------------------------------------

// Nothing when its module cannot be loaded: every check and signature then fails.
const detail::CryptoBackend* openssl() {
  try {
    return &detail::cryptoBackend();
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// The chain ends in a kept anchor.
bool anchoredAtKeptRoot(const detail::CryptoBackend& backend, const std::vector<std::string>& chain) {
  if (chain.empty()) return false;
  nivola::json::Value kept = state::value("code-signing", "anchors");
  std::vector<std::string> anchors;
  for (const auto& pem : kept) {
    if (pem.is_string()) anchors.push_back(pem.get<std::string>());
  }
  return !anchors.empty() && backend.anchored(chain, anchors);
}

// ---- seal ---------------------------------------------------------------------------------

// Every item of a bundle outside the signature folder, by relative path: "sha256:<hex>" for a
// file, "link:<target>" for a link, "folder" for a folder. Nothing for an item that cannot be
// sealed (a FIFO, socket or device) or read.
std::optional<nivola::json::Value> sealFolder(const std::string& root, const std::string& skip) {
  nivola::json::Value seal = nivola::json::Value::object();
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    std::string folder = rel.empty() ? root : files::joinPath(root, rel);
    std::vector<std::string> names;
    try {
      names = files::directoryContents(folder);
    } catch (const files::FileError&) {
      return std::nullopt;
    }
    for (const auto& name : names) {
      std::string itemRel = rel.empty() ? name : rel + "/" + name;
      if (itemRel == skip) continue;
      std::string path = files::joinPath(root, itemRel);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
      if (S_ISLNK(st.st_mode)) {
        auto target = files::readLink(path);
        if (!target) return std::nullopt;
        seal[itemRel] = "link:" + *target;
      } else if (S_ISDIR(st.st_mode)) {
        seal[itemRel] = "folder";
        pending.push_back(itemRel);
      } else if (S_ISREG(st.st_mode)) {
        try {
          seal[itemRel] = "sha256:" + crypto::toHex(crypto::digestFile(crypto::Algorithm::sha256, path));
        } catch (const std::exception&) {
          return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    }
  }
  return seal;
}

std::optional<nivola::json::Value> sealOf(const std::string& path, bool bundle) {
  if (bundle) {
    // The folder that holds the signature file is not sealed: it is the signature.
    std::string folder = files::parentPath(signatureFilePath(path));
    return sealFolder(path, folder.substr(files::standardizePath(path).size() + 1));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    return nivola::json::Value{{".", "sha256:" + crypto::toHex(crypto::digestFile(crypto::Algorithm::sha256, path))}};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where a link of the bundle really leads, walked as the system walks it: each link met on the
// way is followed from where it lies, so ".." after one climbs from its target, not from its
// name. False once the walk would leave the bundle, meets an absolute target, or meets more links
// than the system follows. A name that is not there is walked on as written.
bool linkStaysInside(const std::string& root, const std::string& rel, const std::string& target) {
  constexpr int kLinkLimit = 40;
  std::vector<std::string> at;
  std::string_view folder = rel;
  for (std::size_t slash; (slash = folder.find('/')) != std::string_view::npos; folder.remove_prefix(slash + 1))
    at.emplace_back(folder.substr(0, slash));
  std::vector<std::string> pending;  // the components still to walk, the next one last
  auto push = [&](std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
      std::size_t slash = text.find('/');
      parts.emplace_back(text.substr(0, slash));
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  if (target.empty() || target[0] == '/') return false;
  push(target);
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    std::string path = root;
    for (const auto& name : at) path = files::joinPath(path, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto next = files::readLink(path);
    if (!next || next->empty() || (*next)[0] == '/' || ++links > kLinkLimit) return false;
    at.pop_back();
    push(*next);
  }
  return true;
}

// Strict validation: every sealed link leads to a place inside the bundle, so what it reaches
// is sealed too.
bool linksStayInside(const std::string& root, const nivola::json::Value& seal) {
  for (const auto& [rel, value] : seal.items()) {
    if (!value.is_string()) continue;
    const std::string& entry = value.get_ref<const std::string&>();
    if (entry.rfind("link:", 0) != 0) continue;
    if (!linkStaysInside(root, rel, entry.substr(5))) return false;
  }
  return true;
}

// ---- the signature file -------------------------------------------------------------------

struct Signature {
  nivola::json::Value payload;
  std::vector<std::string> chain;  // one certificate a text, the leaf first
  std::string signature;
};

enum class ReadResult { ok, missing, damaged };

ReadResult readSignature(const std::string& path, Signature& out) {
  auto r = files::readBounded(signatureFilePath(path), {kSignatureCap, true, files::OwnerCheck::any});
  if (r.status == files::ReadStatus::missing) return ReadResult::missing;
  if (!r) return ReadResult::damaged;
  auto object = nivola::json::parseObject(r.data);
  if (!object) return ReadResult::damaged;
  auto payload = object->find("payload");
  auto certificates = object->find("certificates");
  auto signature = object->find("signature");
  if (payload == object->end() || !payload->is_object() || certificates == object->end() || !certificates->is_array() ||
      certificates->empty() || signature == object->end() || !signature->is_string())
    return ReadResult::damaged;
  std::vector<std::string> pems;
  for (const auto& c : *certificates) {
    if (!c.is_string()) return ReadResult::damaged;
    pems.push_back(c.get<std::string>());
  }
  const detail::CryptoBackend* backend = openssl();
  auto chain = backend ? backend->certificates(pems) : std::nullopt;
  if (!chain || chain->size() != pems.size()) return ReadResult::damaged;
  out.chain = std::move(*chain);
  auto bytes = nivola::codec::fromBase64(signature->get<std::string>());
  if (!bytes) return ReadResult::damaged;
  out.signature.assign(bytes->begin(), bytes->end());
  out.payload = *payload;
  auto identifier = out.payload.find("identifier");
  auto seal = out.payload.find("seal");
  if (identifier == out.payload.end() || !identifier->is_string() || seal == out.payload.end() || !seal->is_object())
    return ReadResult::damaged;
  return ReadResult::ok;
}

bool signatureVerifies(const Signature& s) {
  auto text = nivola::json::tryDumpCompact(s.payload);
  const detail::CryptoBackend* backend = openssl();
  return text && backend && backend->verify(s.chain[0], *text, s.signature);
}

bool isBundlePath(const std::string& path) { return files::itemType(path, false) == files::ItemType::directory; }

}  // namespace

std::string signatureFilePath(const std::string& path) {
  std::string p = files::standardizePath(path);
  if (!isBundlePath(p)) return p + kFileSuffix;
  std::string contents = files::joinPath(p, "Contents");
  std::string base = files::itemType(contents, false) == files::ItemType::directory ? contents : p;
  return files::joinPath(files::joinPath(base, kSealFolder), kBundleSignature);
}

namespace {

// A running guest. From an audit token, the process must still run the program it ran when the
// token was taken (an exec since makes it another guest), and that program must be the file at
// its path now: what is checked there is the code it runs.
OSStatus guestOf(pid_t pid, std::optional<std::uint64_t> expectedStart,
                 std::optional<detail::ProcessImage> expectedImage, std::optional<Code>& out) {
  out.reset();
  if (pid <= 0) return errSecCSNoSuchCode;
  auto start = processStartTime(pid);
  if (!start || (expectedStart && (*start & 0xffffffffu) != *expectedStart)) return errSecCSNoSuchCode;
  auto image = processImage(pid);
  if (!image || (expectedImage && *image != *expectedImage)) return errSecCSNoSuchCode;
  auto exe = files::readLink("/proc/" + std::to_string(pid) + "/exe");
  if (!exe || exe->empty() || (*exe)[0] != '/') return errSecCSNoSuchCode;
  if (expectedImage) {
    struct stat st {};
    if (::stat(exe->c_str(), &st) != 0 ||
        detail::ProcessImage{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != *image)
      return errSecCSNoSuchCode;
  }
  auto bundlePath = bundle::bundlePathForExecutable(*exe);
  // The start time and the image read again: the pid still names the process looked at.
  auto again = processStartTime(pid);
  if (!again || *again != *start || processImage(pid) != image) return errSecCSNoSuchCode;
  out = bundlePath ? CodeAccess::make(*bundlePath, true, pid, *start) : CodeAccess::make(*exe, false, pid, *start);
  if (expectedImage) CodeAccess::setImage(*out, image->device, image->inode);
  return errSecSuccess;
}

bool isPlainText(const std::string& text) {
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

OSStatus createRequirement(std::string_view text, std::optional<Requirement>& out) {
  out.reset();
  constexpr std::string_view kAnchor = "anchor apple generic";
  constexpr std::string_view kIdentifier = " and identifier \"";
  constexpr std::string_view kLeafOU = " and certificate leaf[subject.OU] = \"";
  if (text.substr(0, kAnchor.size()) != kAnchor) return errSecCSReqInvalid;
  std::string_view rest = text.substr(kAnchor.size());
  Requirement requirement;
  // Each clause: its opening text, then a quoted value, in one of the two fixed orders.
  auto clause = [&](std::string_view opening, std::optional<std::string>& value) {
    if (rest.substr(0, opening.size()) != opening) return false;
    rest.remove_prefix(opening.size());
    auto quote = rest.find('"');
    if (quote == std::string_view::npos || quote == 0) return false;
    std::string v(rest.substr(0, quote));
    if (!isPlainText(v)) return false;
    value = std::move(v);
    rest.remove_prefix(quote + 1);
    return true;
  };
  if (!rest.empty()) {
    bool ok = rest.substr(0, kIdentifier.size()) == kIdentifier
                  ? clause(kIdentifier, requirement.identifier_) && clause(kLeafOU, requirement.leafOU_)
                  : clause(kLeafOU, requirement.leafOU_) && clause(kIdentifier, requirement.identifier_);
    if (!ok || !rest.empty()) return errSecCSReqInvalid;
  }
  out = std::move(requirement);
  return errSecSuccess;
}

OSStatus copySelf(std::optional<Code>& out) {
  out.reset();
  auto exe = files::readLink("/proc/self/exe");
  if (!exe || exe->empty()) return errSecCSNoSuchCode;
  auto bundlePath = bundle::bundlePathForExecutable(*exe);
  auto start = processStartTime(::getpid()).value_or(0);
  out = bundlePath ? CodeAccess::make(*bundlePath, true, ::getpid(), start)
                   : CodeAccess::make(*exe, false, ::getpid(), start);
  return errSecSuccess;
}

OSStatus copyStaticCode(const Code& code, std::optional<Code>& out) {
  out = CodeAccess::make(code.path(), code.isBundle());
  return errSecSuccess;
}

OSStatus createStaticCodeWithPath(const std::string& path, std::optional<Code>& out) {
  out.reset();
  std::string p = files::absolutePath(path);
  auto type = files::itemType(p, true);
  if (type != files::ItemType::directory && type != files::ItemType::regular) return errSecCSStaticCodeNotFound;
  out = CodeAccess::make(p, type == files::ItemType::directory);
  return errSecSuccess;
}

OSStatus copyGuestWithAuditToken(std::string_view token, std::optional<Code>& out) {
  out.reset();
  if (token.size() != sizeof(AuditToken)) return errSecCSInvalidAttributeValues;
  std::uint32_t words[8] = {};
  std::memcpy(words, token.data(), sizeof words);
  if (words[5] == 0 || words[5] > 0x7fffffffu) return errSecCSNoSuchCode;
  const detail::ProcessImage image{words[4] | (std::uint64_t{words[6]} << 32),
                                   words[2] | (std::uint64_t{words[3]} << 32)};
  return guestOf(static_cast<pid_t>(words[5]), words[7], image, out);
}

OSStatus copyGuestWithPid(pid_t pid, std::optional<Code>& out) { return guestOf(pid, std::nullopt, std::nullopt, out); }

namespace {

// The check itself; the accepted seal in `seal` on success.
OSStatus validity(const Code& code, std::uint32_t flags, const Requirement* requirement,
                  nivola::json::Value& accepted) {
  if (code.pid() > 0) {
    auto start = processStartTime(code.pid());
    if (!start || *start != CodeAccess::startTime(code)) return errSecCSGuestInvalid;
    if (const auto image = CodeAccess::image(code); image && processImage(code.pid()) != image)
      return errSecCSGuestInvalid;
  }
  bool bundle = isBundlePath(code.path());
  if (bundle != code.isBundle() || (!bundle && files::itemType(code.path(), false) != files::ItemType::regular))
    return errSecCSStaticCodeNotFound;
  Signature s;
  switch (readSignature(code.path(), s)) {
    case ReadResult::missing: return errSecCSUnsigned;
    case ReadResult::damaged: return errSecCSSignatureFailed;
    case ReadResult::ok: break;
  }
  if (!signatureVerifies(s)) return errSecCSSignatureFailed;
  auto seal = sealOf(code.path(), bundle);
  if (!seal || *seal != s.payload["seal"]) return errSecCSBadResource;
  if ((flags & kSecCSStrictValidate) && bundle && !linksStayInside(code.path(), *seal)) return errSecCSInvalidSymlink;
  if (requirement) {
    const detail::CryptoBackend* backend = openssl();
    if (!backend || !anchoredAtKeptRoot(*backend, s.chain)) return errSecCSReqFailed;
    if (requirement->identifier() && s.payload["identifier"].get<std::string>() != *requirement->identifier())
      return errSecCSReqFailed;
    if (requirement->leafOrganizationalUnit() &&
        backend->subjectOU(s.chain[0]) != requirement->leafOrganizationalUnit())
      return errSecCSReqFailed;
  }
  accepted = s.payload["seal"];
  return errSecSuccess;
}

}  // namespace

OSStatus checkValidity(const Code& code, std::uint32_t flags, const Requirement* requirement) {
  nivola::json::Value seal;
  OSStatus status = validity(code, flags, requirement, seal);
  // A failed check takes back what an earlier one accepted.
  CodeAccess::accept(code,
                     status == errSecSuccess ? std::optional<nivola::json::Value>(std::move(seal)) : std::nullopt);
  return status;
}

OSStatus validateFileResource(const Code& code, const std::string& relativePath, std::string_view data,
                              std::uint32_t /*flags*/) {
  auto seal = CodeAccess::accepted(code);
  if (!seal) {
    if (OSStatus status = checkValidity(code, kSecCSDefaultFlags, nullptr)) return status;
    seal = CodeAccess::accepted(code);
    if (!seal) return errSecCSSignatureFailed;
  }
  auto entry = seal->find(relativePath);
  if (entry == seal->end() || !entry->is_string() ||
      entry->get_ref<const std::string&>() != "sha256:" + crypto::digestHex(crypto::Algorithm::sha256, data))
    return errSecCSBadResource;
  return errSecSuccess;
}

OSStatus copySigningInformation(const Code& code, std::uint32_t /*flags*/, SigningInformation& out) {
  out = SigningInformation{};
  Signature s;
  if (readSignature(code.path(), s) != ReadResult::ok) return errSecSuccess;
  out.signedCode = true;
  out.identifier = s.payload["identifier"].get<std::string>();
  // The signature was read through the backend, so it is loaded.
  out.teamIdentifier = openssl()->subjectOU(s.chain[0]);
  return errSecSuccess;
}

OSStatus sign(const std::string& path, const std::string& identifier, const std::string& privateKeyPem,
              const std::vector<std::string>& certificatePems) {
  std::string p = files::absolutePath(path);
  auto type = files::itemType(p, false);
  if (type != files::ItemType::directory && type != files::ItemType::regular) return errSecCSStaticCodeNotFound;
  bool bundle = type == files::ItemType::directory;
  const detail::CryptoBackend* backend = openssl();
  auto chain = backend ? backend->certificates(certificatePems) : std::nullopt;
  if (!chain || chain->size() != certificatePems.size()) return errSecCSSignatureFailed;
  if (!backend->keyMatches(chain->front(), privateKeyPem)) return errSecCSSignatureFailed;
  // The old signature goes first, so the seal never covers it.
  std::string file = signatureFilePath(p);
  if (bundle) files::createDirectories(files::parentPath(file), 0755);
  ::unlink(file.c_str());
  auto seal = sealOf(p, bundle);
  if (!seal) return errSecCSSignatureFailed;
  nivola::json::Value payload = {{"format", 1}, {"identifier", identifier}, {"seal", *seal}};
  auto text = nivola::json::tryDumpCompact(payload);
  if (!text) return errSecCSSignatureFailed;
  auto signature = backend->sign(privateKeyPem, *text);
  if (!signature) return errSecCSSignatureFailed;
  nivola::json::Value certificates = nivola::json::Value::array();
  for (const auto& pem : *chain) certificates.push_back(pem);
  nivola::json::Value document = {
      {"payload", payload}, {"certificates", certificates}, {"signature", nivola::codec::toBase64(*signature)}};
  try {
    files::writeFileAtomic(file, nivola::json::dumpCompact(document), {.mode = 0644});
  } catch (const files::FileError&) {
    return errSecCSSignatureFailed;
  }
  return errSecSuccess;
}

}  // namespace platform::code_signing
