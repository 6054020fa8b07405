// Wiping through OpenSSL, whose cleanse survives optimisation.
#include "platform/secrets/secret_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace platform::secrets {

// Skips null pointers and zero sizes, so empty buffers can be passed without a check by the
// caller.
void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) {
    OPENSSL_cleanse(data, size);
  }
}

SecretKey::SecretKey(std::span<const std::uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Copies the key, then wipes the source, so only the new object still holds the key bytes.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  wipe(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this check, a self-move would wipe the key it had just kept.
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(bytes_.data(), bytes_.size()); }

}  // namespace platform::secrets
