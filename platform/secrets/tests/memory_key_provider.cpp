// Test-only key provider: keys in memory, made with the same random generator as the keyring's.
#include "memory_key_provider.h"

#include <openssl/rand.h>

#include <array>

namespace platform::secrets::testing {

MemoryKeyProvider::MemoryKeyProvider(std::span<const std::uint8_t, kKeySize> key) : key_(key) {}

common::Expected<SecretKey, KeyError> MemoryKeyProvider::key(KeyAccess access) {
  if (!key_) {
    if (access == KeyAccess::existing_only) {
      return common::fail(KeyError{KeyFailure::not_found, {}});
    }
    std::array<std::uint8_t, kKeySize> fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
      return common::fail(KeyError{KeyFailure::no_randomness, {}});
    }
    key_.emplace(fresh);
    wipe(fresh.data(), fresh.size());
  }
  return SecretKey(key_->bytes());
}

}  // namespace platform::secrets::testing
