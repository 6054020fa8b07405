// OpenSSL initialisation and its default provider.
#include "lib/tls_provider.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace client {

bool ensure_tls_provider() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) {
    return false;
  }
  if (OSSL_PROVIDER_available(nullptr, "default") != 1) {
    // Kept loaded for the life of the process: connections may start at any time.
    (void)OSSL_PROVIDER_load(nullptr, "default");
  }
  return OSSL_PROVIDER_available(nullptr, "default") == 1;
}

}  // namespace client
