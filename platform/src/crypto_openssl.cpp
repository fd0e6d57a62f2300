// The OpenSSL backend: digests through EVP, and the certificates, chains and SHA-256 signatures
// of code signing.
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "crypto_detail.h"

namespace platform::detail {
namespace {

using crypto::Algorithm;

const EVP_MD* method(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::md5: return EVP_md5();
    case Algorithm::sha1: return EVP_sha1();
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

BioPtr readBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

X509Ptr parseCertificate(const std::string& pem) {
  BioPtr bio = readBio(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The first certificate of each PEM text (a text may hold several: each is taken).
std::vector<X509Ptr> parseCertificates(const std::vector<std::string>& pems) {
  std::vector<X509Ptr> out;
  for (const auto& pem : pems) {
    BioPtr bio = readBio(pem);
    if (!bio) return {};
    bool any = false;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      out.emplace_back(x);
      any = true;
    }
    if (!any) return {};
  }
  return out;
}

std::optional<std::string> toPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

KeyPtr privateKey(const std::string& pem) {
  BioPtr bio = readBio(pem);
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

void* startDigest(Algorithm algorithm) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), method(algorithm), nullptr) != 1) return nullptr;
  return ctx.release();
}

bool updateDigest(void* digest, const void* data, std::size_t size) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest), data, size) == 1;
}

std::optional<std::vector<std::uint8_t>> finishDigest(void* digest) {
  MdCtxPtr ctx(static_cast<EVP_MD_CTX*>(digest));
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

void dropDigest(void* digest) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest)); }

std::size_t digestLength(Algorithm algorithm) { return static_cast<std::size_t>(EVP_MD_get_size(method(algorithm))); }

std::optional<std::vector<std::string>> certificates(const std::vector<std::string>& pems) {
  const std::vector<X509Ptr> chain = parseCertificates(pems);
  if (chain.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& cert : chain) {
    auto pem = toPem(cert.get());
    if (!pem) return std::nullopt;
    out.push_back(std::move(*pem));
  }
  return out;
}

std::optional<std::string> subjectOU(const std::string& certificate) {
  X509Ptr cert = parseCertificate(certificate);
  if (!cert) return std::nullopt;
  X509_NAME* name = X509_get_subject_name(cert.get());
  int index = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return std::nullopt;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

bool anchored(const std::vector<std::string>& chainPems, const std::vector<std::string>& anchors) {
  std::vector<X509Ptr> chain;
  for (const auto& pem : chainPems) {
    chain.push_back(parseCertificate(pem));
    if (!chain.back()) return false;
  }
  if (chain.empty()) return false;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return false;
  int kept = 0;
  for (const auto& pem : anchors) {
    auto cert = parseCertificate(pem);
    if (cert && X509_STORE_add_cert(store.get(), cert.get()) == 1) ++kept;
  }
  if (kept == 0) return false;
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

bool verify(const std::string& certificate, std::string_view data, std::string_view signature) {
  X509Ptr cert = parseCertificate(certificate);
  if (!cert) return false;
  KeyPtr key(X509_get_pubkey(cert.get()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool keyMatches(const std::string& certificate, const std::string& privateKeyPem) {
  X509Ptr cert = parseCertificate(certificate);
  KeyPtr key = privateKey(privateKeyPem);
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

std::optional<std::string> sign(const std::string& privateKeyPem, std::string_view data) {
  KeyPtr key = privateKey(privateKeyPem);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1)
    return std::nullopt;
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return std::nullopt;
  signature.resize(length);
  return signature;
}

constexpr CryptoBackend kOpenssl = {startDigest, updateDigest, finishDigest, dropDigest, digestLength, certificates,
                                    subjectOU,   anchored,     verify,       keyMatches, sign};

}  // namespace

const CryptoBackend& opensslBackend() { return kOpenssl; }

}  // namespace platform::detail
