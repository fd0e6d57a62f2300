// The OpenSSL backend as a module in the program's bundle, loaded the first time the program
// hashes or checks a signature: Contents/MacOS/<program> finds it in Contents/Frameworks.
#include "bundle_module.h"
#include "crypto_detail.h"

namespace platform::detail {

const CryptoBackend& cryptoBackend() {
  // Tried again on the next call when it failed (a static's initialiser that throws).
  static const CryptoBackend& backend =
      loadBundleModule<CryptoBackend>("crypto", "libnivola-crypto.so", kCryptoBackendSymbol);
  return backend;
}

}  // namespace platform::detail
