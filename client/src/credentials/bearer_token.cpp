// The bearer-token syntax.
#include "credentials/bearer_token.h"

#include <algorithm>
#include <cstddef>

namespace client::credentials {

namespace {

bool is_token_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

bool is_valid_bearer_token(std::string_view token) {
  constexpr std::size_t kMaxBytes = 8192;
  constexpr std::size_t kMinBody = 20;
  constexpr std::size_t kMaxBody = 4096;
  if (token.size() > kMaxBytes) {
    return false;
  }
  // find gives npos when there is no "=", and min turns that into the whole length; for a 24-byte
  // token ending in "==", body is 22.
  const std::size_t body = std::min(token.find('='), token.size());
  if (body < kMinBody || body > kMaxBody) {
    return false;
  }
  // With no "=" this is empty, and all_of over an empty range is true.
  const std::string_view padding = token.substr(body);
  // Any "=" in the body would have ended it earlier, so only the body's other bytes need checking.
  return std::all_of(token.begin(), token.begin() + body, is_token_byte) &&
         std::all_of(padding.begin(), padding.end(), [](char c) { return c == '='; });
}

}  // namespace client::credentials
