// Base64 through OpenSSL's block coder, behind a strict check of the text.
#include "common/base64.h"

#include <openssl/evp.h>

namespace common {

namespace {

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

bool is_base64_alphabet(char c) {
  return alphabet_value(c) >= 0;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    // EVP_EncodeBlock writes a terminating NUL after the text: give it room, then drop it.
    out.resize(out.size() + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  if (text.empty()) {
    return std::vector<std::uint8_t>{};
  }
  std::size_t padding = 0;
  if (text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t data_chars = text.size() - padding;
  for (std::size_t i = 0; i < data_chars; ++i) {
    if (alphabet_value(text[i]) < 0) {
      return std::nullopt;
    }
  }
  // The bits after the last whole byte must be zero, or two texts would give the same bytes.
  if (padding == 1 && (alphabet_value(text[data_chars - 1]) & 0x03) != 0) {
    return std::nullopt;
  }
  if (padding == 2 && (alphabet_value(text[data_chars - 1]) & 0x0f) != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padded positions as zero bytes.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace common
