#include "platform/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/codec.h"
#include "base/fd.h"
#include "base/io.h"
#include "crypto_detail.h"
#include "platform/files.h"

namespace platform::crypto {

struct Digest::State {
  explicit State(Algorithm algorithm) : algorithm(algorithm) {}
  const detail::CryptoBackend& backend = detail::cryptoBackend();
  void* ctx = nullptr;
  Algorithm algorithm;
  ~State() {
    if (ctx) backend.dropDigest(ctx);
  }
};

std::size_t digestLength(Algorithm algorithm) { return detail::cryptoBackend().digestLength(algorithm); }

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>(algorithm)) {
  state_->ctx = state_->backend.startDigest(algorithm);
  if (!state_->ctx) throw std::runtime_error("digest initialisation failed");
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
  if (!state_ || !state_->ctx) throw std::logic_error("digest already finished");
  if (size > 0 && !state_->backend.updateDigest(state_->ctx, data, size))
    throw std::runtime_error("digest update failed");
}

std::vector<std::uint8_t> Digest::finish() {
  if (!state_ || !state_->ctx) throw std::logic_error("digest already finished");
  auto out = state_->backend.finishDigest(state_->ctx);
  state_->ctx = nullptr;
  if (!out) throw std::runtime_error("digest failed");
  return std::move(*out);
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
