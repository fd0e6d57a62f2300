#pragma once
// Message digests (the CommonCrypto / CryptoKit hashes) through OpenSSL's EVP interface.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

enum class Algorithm { md5, sha1, sha256, sha512 };

// Digest length in bytes: 16, 20, 32, 64.
std::size_t digestLength(Algorithm algorithm);

// Streaming digest: update any number of times, then finish once.
class Digest {
 public:
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest bytes; the object cannot be updated afterwards (throws std::logic_error).
  std::vector<std::uint8_t> finish();
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::vector<std::uint8_t> digest(Algorithm algorithm, std::string_view data);
// Lowercase hexadecimal, two digits per byte in digest order.
std::string digestHex(Algorithm algorithm, std::string_view data);
// Digest of a file's content read in chunks; throws platform::files::FileError when it cannot be read.
std::vector<std::uint8_t> digestFile(Algorithm algorithm, const std::string& path);

std::string toHex(const std::vector<std::uint8_t>& bytes);

}  // namespace platform::crypto
