// SHA-256 through OpenSSL's EVP interface.
#include "common/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace common {

namespace {
EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void init_or_throw(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 init failed");
  }
}
}  // namespace

// A failed allocation of the context throws bad_alloc; the digest is set up at once, so update can
// be called right after construction.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) {
    throw std::bad_alloc();
  }
  init_or_throw(ctx_of(ctx_));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span is skipped without touching the context; any other failure from the library
  // throws.
  if (!bytes.empty() && EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("sha256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // The call must succeed and report exactly as many bytes as the digest array holds, or it
  // throws.
  if (EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("sha256 final failed");
  }
  // Setting the context up again lets one object hash a new input after finish; a second finish
  // with nothing fed gives the digest of empty input.
  init_or_throw(ctx_of(ctx_));
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    throw std::runtime_error("sha256 failed");
  }
  return out;
}

// Each byte becomes two lower-case digits, high nibble first: 0xA7 gives "a7".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }

// The characters are read as raw bytes, so the digest covers the text's bytes exactly as stored.
std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace common
