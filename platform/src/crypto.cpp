#include "platform/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/fd.h"
#include "base/io.h"
#include "platform/files.h"

namespace platform::crypto {
namespace {

const EVP_MD* method(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::md5: return EVP_md5();
    case Algorithm::sha1: return EVP_sha1();
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

}  // namespace

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  Algorithm algorithm;
  ~State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

std::size_t digestLength(Algorithm algorithm) { return static_cast<std::size_t>(EVP_MD_get_size(method(algorithm))); }

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->algorithm = algorithm;
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, method(algorithm), nullptr) != 1)
    throw std::runtime_error("digest initialisation failed");
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
  if (!state_ || !state_->ctx) throw std::logic_error("digest already finished");
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) throw std::runtime_error("digest update failed");
}

std::vector<std::uint8_t> Digest::finish() {
  if (!state_ || !state_->ctx) throw std::logic_error("digest already finished");
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1) throw std::runtime_error("digest failed");
  EVP_MD_CTX_free(state_->ctx);
  state_->ctx = nullptr;
  out.resize(length);
  return out;
}

std::string Digest::finishHex() { return toHex(finish()); }

std::vector<std::uint8_t> digest(Algorithm algorithm, std::string_view data) {
  Digest d(algorithm);
  d.update(data);
  return d.finish();
}

std::string digestHex(Algorithm algorithm, std::string_view data) { return toHex(digest(algorithm, data)); }

std::vector<std::uint8_t> digestFile(Algorithm algorithm, const std::string& path) {
  nivola::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw files::FileError(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw files::FileError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) throw files::FileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read", path);
  Digest d(algorithm);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = nivola::io::readSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) throw files::FileError(errno, "read", path);
    if (n == 0) break;
    d.update(buffer, static_cast<std::size_t>(n));
  }
  return d.finish();
}

std::string toHex(const std::vector<std::uint8_t>& bytes) { return nivola::codec::toHex(bytes); }

}  // namespace platform::crypto
