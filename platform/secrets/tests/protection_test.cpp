// The envelope with keys held in memory: layout, round trip, and every way a blob must be refused.
#include "platform/secrets/protection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "memory_key_provider.h"

namespace platform::secrets {
namespace {

using testing::MemoryKeyProvider;
using Bytes = std::vector<std::uint8_t>;

// 45 ASCII bytes, the length the token store's label has.
constexpr std::string_view kLabel = "veltaro token file sealing label, version 1.0";
// The assertion stops the build if the label's length no longer matches the one the token store
// uses.
static_assert(kLabel.size() == 45);

constexpr std::array<std::uint8_t, kKeySize> kKeyA = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// Differs from kKeyA in its first byte only, so a refused blob shows that one key bit's change is
// enough.
constexpr std::array<std::uint8_t, kKeySize> kKeyB = {
    0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A failed protect is recorded by EXPECT_TRUE and yields an empty blob, so the calling test fails
// on its later checks instead of reading a missing value.
Bytes seal(KeyProvider& keys, const Bytes& plaintext, std::string_view label = kLabel) {
  auto blob = protect(keys, plaintext, label);
  EXPECT_TRUE(blob.has_value());
  return blob.value_or(Bytes{});
}

bool opens(KeyProvider& keys, const Bytes& blob, std::string_view label = kLabel) {
  return unprotect(keys, blob, label).has_value();
}

// The sizes 1, 42 and 8192 each give plaintext plus 32 bytes: 4 of magic, a 12-byte nonce and a
// 16-byte tag around the ciphertext.
TEST(Protection, RoundTripAddsThirtyTwoBytesAndHidesThePlaintext) {
  MemoryKeyProvider keys(kKeyA);
  for (const std::string& text :
       {std::string("x"), std::string("abcdefghijklmnopqrstuvwxyz0123456789-._~+/"),
        std::string(8192, 'T')}) {
    SCOPED_TRACE(text.size());
    const Bytes plaintext = bytes_of(text);
    const Bytes blob = seal(keys, plaintext);
    ASSERT_EQ(blob.size(), plaintext.size() + 32);
    EXPECT_TRUE(std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), blob.begin()));
    if (plaintext.size() >= 16) {  // a byte or two may turn up in random output by chance
      EXPECT_EQ(std::search(blob.begin(), blob.end(), plaintext.begin(), plaintext.end()),
                blob.end());
    }
    auto opened = unprotect(keys, blob, kLabel);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
  }
}

TEST(Protection, EveryBlobHasItsOwnNonce) {
  MemoryKeyProvider keys(kKeyA);
  const Bytes plaintext = bytes_of("the same plaintext twice");
  // The same key and plaintext sealed twice must differ, which only a fresh nonce per call can
  // bring about.
  EXPECT_NE(seal(keys, plaintext), seal(keys, plaintext));
}

// The layout is a file format: read a blob by its offsets with OpenSSL alone.
TEST(Protection, EnvelopeIsMagicNonceCiphertextTagWithMagicAndLabelAuthenticated) {
  MemoryKeyProvider keys(kKeyA);
  const Bytes plaintext = bytes_of("a plaintext read back by hand");
  const Bytes blob = seal(keys, plaintext);
  ASSERT_EQ(blob.size(), plaintext.size() + 32);
  // The ciphertext is as long as the plaintext, since GCM adds no padding; it starts at offset 16,
  // after the magic and the 12-byte nonce.
  const std::size_t n = plaintext.size();
  Bytes tag(blob.end() - 16, blob.end());
  const std::string aad = std::string(kEnvelopeMagic) + std::string(kLabel);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(n);
  int len = 0;
  int final_len = 0;
  // The nonce is read at offset 4 and used as OpenSSL's default GCM nonce length of 12 bytes.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKeyA.data(), blob.data() + 4), 1);
  // A null output buffer makes this update feed additional authenticated data: the magic, then the
  // label, with no separator between them.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())),
            1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &len, blob.data() + 16, static_cast<int>(n)), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  // DecryptFinal returns 1 only when the tag matches, so this proves that both the magic and the
  // label are authenticated.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + len, &final_len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, plaintext);
}

TEST(Protection, BadBlobsAreRefused) {
  MemoryKeyProvider keys(kKeyA);
  const Bytes one_byte = seal(keys, bytes_of("t"));
  const Bytes blob = seal(keys, bytes_of("a token of some length"));
  ASSERT_EQ(one_byte.size(), 33u);
  ASSERT_GT(blob.size(), 33u);

  Bytes wrong_magic = blob;
  wrong_magic[3] = '2';
  Bytes no_ciphertext = one_byte;
  // The one-byte blob is 16 header bytes, 1 ciphertext byte and a 16-byte tag, so erasing index 16
  // leaves 32 bytes with nothing to decrypt.
  no_ciphertext.erase(no_ciphertext.begin() + 16);
  const Bytes shortened(blob.begin(), blob.end() - 1);
  Bytes lengthened = blob;
  lengthened.push_back(0);

  const struct {
    const char* name;
    Bytes blob;
  } cases[] = {
      {"empty", {}},
      {"32 bytes: magic, nonce and tag only", no_ciphertext},
      {"wrong magic", wrong_magic},
      {"one byte short", shortened},
      {"one byte long", lengthened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = unprotect(keys, c.blob, kLabel);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ProtectionError::unprotect_failed);
  }
  // The unaltered one-byte blob must still open, which shows that only the edits caused the
  // refusals above.
  EXPECT_TRUE(opens(keys, one_byte));
}

TEST(Protection, AnyFlippedByteIsRefused) {
  MemoryKeyProvider keys(kKeyA);
  const Bytes blob = seal(keys, bytes_of("a token of some length"));
  // The blob of a 22-byte token is 54 bytes long, so the loop tries 108 variants, flipping the
  // lowest and the highest bit of each byte.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80}) {
      Bytes changed = blob;
      changed[i] ^= mask;
      EXPECT_FALSE(opens(keys, changed)) << "byte " << i << " mask " << int(mask);
    }
  }
  EXPECT_TRUE(opens(keys, blob));
}

TEST(Protection, AnotherKeyOrAnotherLabelIsRefused) {
  MemoryKeyProvider mine(kKeyA);
  MemoryKeyProvider another_user(kKeyB);
  const Bytes blob = seal(mine, bytes_of("a token of some length"));
  EXPECT_FALSE(opens(another_user, blob));

  // The label's last character is '0', so setting it to '1' changes one byte; the loop also tries
  // the label with its last byte cut and the empty label.
  std::string one_letter_off(kLabel);
  one_letter_off.back() = '1';
  for (std::string_view label :
       {std::string_view(one_letter_off), kLabel.substr(0, 44), std::string_view()}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(opens(mine, blob, label));
  }
  // An empty label is a label like any other.
  const Bytes unlabelled = seal(mine, bytes_of("plain"), "");
  EXPECT_TRUE(opens(mine, unlabelled, ""));
  EXPECT_FALSE(opens(mine, unlabelled, kLabel));
}

// The empty provider makes a key only when it is not asked with existing_only, so the final check
// passes only if opening a blob never asks for a new key.
TEST(Protection, SealingMakesTheKeyOpeningNeverDoes) {
  MemoryKeyProvider fresh;
  const Bytes blob = seal(fresh, bytes_of("first run"));
  EXPECT_TRUE(fresh.holds_key());
  EXPECT_TRUE(opens(fresh, blob));

  MemoryKeyProvider empty;
  auto opened = unprotect(empty, blob, kLabel);
  EXPECT_FALSE(opened.has_value());
  EXPECT_FALSE(empty.holds_key());
}

TEST(Protection, EmptyPlaintextIsNotSealed) {
  MemoryKeyProvider keys(kKeyA);
  // Sealing refuses empty input with protect_failed rather than producing a 32-byte blob with no
  // ciphertext, which opening would refuse anyway.
  auto blob = protect(keys, Bytes{}, kLabel);
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error(), ProtectionError::protect_failed);
}

}  // namespace
}  // namespace platform::secrets
