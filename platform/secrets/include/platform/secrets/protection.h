// Sealing and opening of small secrets (the saved sign-in) with AES-256-GCM under a key that only
// the same user's keyring releases. Knows nothing of what it seals.
//
// Envelope ("VTK1"), n = length of the plaintext:
//   offset 0        4 bytes   magic "VTK1"
//   offset 4       12 bytes   nonce, fresh from the random generator for every blob
//   offset 16       n bytes   ciphertext
//   offset 16 + n  16 bytes   GCM tag
// The associated data is the magic followed by the caller's label, so a blob opens only under the
// label it was sealed with. A blob is 32 bytes longer than its plaintext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/secrets/key_provider.h"
#include "platform/secrets/secret_bytes.h"

namespace platform::secrets {

inline constexpr std::string_view kEnvelopeMagic = "VTK1";
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kEnvelopeOverhead = kEnvelopeMagic.size() + kNonceSize + kTagSize;

enum class ProtectionError {
  protect_failed,
  unprotect_failed,
};

// Seals a plaintext of at least one byte; the key is created in the keyring on first use. Fails
// (protect_failed) on an empty plaintext, when no key can be had or stored, or on a cipher error.
common::Expected<std::vector<std::uint8_t>, ProtectionError> protect(
    KeyProvider& keys, std::span<const std::uint8_t> plaintext, std::string_view label);

// Opens a blob sealed by protect under the same label. Fails (unprotect_failed) on a blob too
// short to hold a byte of ciphertext, a wrong magic, a failed tag (any change, another key,
// another label), and whenever no stored key can be had; it never creates a key.
common::Expected<SecretBytes, ProtectionError> unprotect(KeyProvider& keys,
                                                         std::span<const std::uint8_t> blob,
                                                         std::string_view label);

}  // namespace platform::secrets
