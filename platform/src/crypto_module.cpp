// The crypto module: the OpenSSL backend for a program that loads it on first use.
#include "crypto_detail.h"

extern "C" __attribute__((visibility("default"))) const platform::detail::CryptoBackend* nivola_crypto_backend_v1() {
  return &platform::detail::opensslBackend();
}
