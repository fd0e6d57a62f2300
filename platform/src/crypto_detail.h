#pragma once
// The OpenSSL backend of the hashes and code signing, reached through a table. Most programs
// link it in; a program that seldom hashes or checks a signature loads it as a module the first
// time it does, so it starts without libcrypto mapped and relocated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"

namespace platform::detail {

// The module exports its table under this name.
inline constexpr const char* kCryptoBackendSymbol = "nivola_crypto_backend_v1";

// Certificates travel as PEM texts of one certificate each.
struct CryptoBackend {
  // A digest under way; nothing when OpenSSL cannot start one. Ended by finish or drop.
  void* (*startDigest)(crypto::Algorithm algorithm);
  bool (*updateDigest)(void* digest, const void* data, std::size_t size);
  // The digest bytes; nothing when it failed. Either way the digest is gone.
  std::optional<std::vector<std::uint8_t>> (*finishDigest)(void* digest);
  void (*dropDigest)(void* digest);
  std::size_t (*digestLength)(crypto::Algorithm algorithm);
  // Every certificate of each text, in order, written out again; nothing when a text holds none.
  std::optional<std::vector<std::string>> (*certificates)(const std::vector<std::string>& pems);
  // The first subject OU of the certificate, when it is UTF-8 text.
  std::optional<std::string> (*subjectOU)(const std::string& certificate);
  // The chain (leaf first) verifies up to one of the anchors.
  bool (*anchored)(const std::vector<std::string>& chain, const std::vector<std::string>& anchors);
  // A SHA-256 signature of `data` by the certificate's key.
  bool (*verify)(const std::string& certificate, std::string_view data, std::string_view signature);
  // The private key (PEM) belongs to the certificate.
  bool (*keyMatches)(const std::string& certificate, const std::string& privateKeyPem);
  // The SHA-256 signature of `data` with the private key; nothing when it cannot sign.
  std::optional<std::string> (*sign)(const std::string& privateKeyPem, std::string_view data);
};

// The backend this program hashes and checks signatures with. Throws std::runtime_error when its
// module cannot be loaded.
const CryptoBackend& cryptoBackend();

// The OpenSSL backend itself, wherever it is linked.
const CryptoBackend& opensslBackend();

}  // namespace platform::detail
