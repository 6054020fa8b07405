// Test-only key provider: the key lives in memory. Two providers with different keys stand in for
// two users; an empty one behaves like a keyring that holds no key yet.
#pragma once

#include <optional>

#include "platform/secrets/key_provider.h"

namespace platform::secrets::testing {

class MemoryKeyProvider final : public KeyProvider {
 public:
  // Holds no key: the sealing path makes one, the opening path finds none.
  MemoryKeyProvider() = default;
  // Holds the given key.
  explicit MemoryKeyProvider(std::span<const std::uint8_t, kKeySize> key);

  common::Expected<SecretKey, KeyError> key(KeyAccess access) override;

  bool holds_key() const { return key_.has_value(); }

 private:
  std::optional<SecretKey> key_;
};

}  // namespace platform::secrets::testing
