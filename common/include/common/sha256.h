// SHA-256 over OpenSSL, with the lower-case hex form that digests are recorded in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hashing for data that arrives in pieces (a file read in blocks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Ends the hash; the object starts over afterwards.
  Sha256Digest finish();

 private:
  void* ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> bytes);

// True for the recorded form of a digest: exactly 64 characters "0"-"9" and "a"-"f" (upper-case
// hexadecimal is another text and refused).
constexpr bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace common
