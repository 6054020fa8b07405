// AES-256-GCM through OpenSSL's EVP interface, with the envelope laid out in protection.h.
#include "platform/secrets/protection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace platform::secrets {

namespace {

constexpr std::size_t kMagicSize = kEnvelopeMagic.size();
constexpr std::size_t kNonceOffset = kMagicSize;
constexpr std::size_t kCiphertextOffset = kNonceOffset + kNonceSize;
// Keeps every length OpenSSL sees within its int arguments.
constexpr std::size_t kMaxLength = INT_MAX - kEnvelopeOverhead;

struct CipherContextFree {
  // Freeing the context also cleanses the key schedule it holds.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// AES-256-GCM set up in one direction with the key and the nonce, the associated data (magic,
// then label) already fed. Empty when OpenSSL refuses any step.
CipherContext start_gcm(const SecretKey& key, const std::uint8_t* nonce, std::string_view label,
                        bool encrypting) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  const int enc = encrypting ? 1 : 0;
  int ignored = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce, enc) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &ignored,
                       reinterpret_cast<const unsigned char*>(kEnvelopeMagic.data()),
                       static_cast<int>(kMagicSize)) != 1 ||
      (!label.empty() &&
       EVP_CipherUpdate(ctx.get(), nullptr, &ignored,
                        reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1)) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

common::Expected<std::vector<std::uint8_t>, ProtectionError> protect(
    KeyProvider& keys, std::span<const std::uint8_t> plaintext, std::string_view label) {
  const auto failed = common::fail(ProtectionError::protect_failed);
  // An empty plaintext would give a blob that unprotect must refuse.
  if (plaintext.empty() || plaintext.size() > kMaxLength || label.size() > kMaxLength) {
    return failed;
  }
  auto key = keys.key(KeyAccess::create_if_missing);
  if (!key) {
    return failed;
  }

  std::vector<std::uint8_t> blob(plaintext.size() + kEnvelopeOverhead);
  std::copy(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), blob.begin());
  std::uint8_t* nonce = blob.data() + kNonceOffset;
  std::uint8_t* ciphertext = blob.data() + kCiphertextOffset;
  std::uint8_t* tag = ciphertext + plaintext.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return failed;
  }

  CipherContext ctx = start_gcm(*key, nonce, label, true);
  int written = 0;
  int final_written = 0;
  if (!ctx ||
      EVP_EncryptUpdate(ctx.get(), ciphertext, &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
          1) {
    return failed;
  }
  return blob;
}

common::Expected<SecretBytes, ProtectionError> unprotect(KeyProvider& keys,
                                                         std::span<const std::uint8_t> blob,
                                                         std::string_view label) {
  const auto failed = common::fail(ProtectionError::unprotect_failed);
  // Checked before the keyring is asked, so a bad file never brings up an unlock prompt.
  if (blob.size() <= kEnvelopeOverhead || blob.size() - kEnvelopeOverhead > kMaxLength ||
      label.size() > kMaxLength ||
      !std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), blob.begin())) {
    return failed;
  }
  auto key = keys.key(KeyAccess::existing_only);
  if (!key) {
    return failed;
  }

  const std::size_t length = blob.size() - kEnvelopeOverhead;
  const std::uint8_t* nonce = blob.data() + kNonceOffset;
  const std::uint8_t* ciphertext = blob.data() + kCiphertextOffset;
  // OpenSSL's tag setter takes a writable buffer.
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy_n(ciphertext + length, kTagSize, tag.begin());

  SecretBytes plaintext(length);
  CipherContext ctx = start_gcm(*key, nonce, label, false);
  int written = 0;
  int final_written = 0;
  if (!ctx ||
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, ciphertext,
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      // The tag is checked here: a changed byte, another key or another label all end here.
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != length) {
    // The unverified output is wiped when `plaintext` is released.
    return failed;
  }
  return plaintext;
}

}  // namespace platform::secrets
