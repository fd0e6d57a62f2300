// The OpenSSL backend linked into the program (see crypto_backend_loader.cpp for the other way).
#include "crypto_detail.h"

namespace platform::detail {

const CryptoBackend& cryptoBackend() { return opensslBackend(); }

}  // namespace platform::detail
