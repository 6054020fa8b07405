// The bearer-token syntax at its limits.
#include <gtest/gtest.h>

#include <string>

#include "credentials/bearer_token.h"

namespace {

TEST(BearerToken, LengthAlphabetAndPadding) {
  const std::string body20(20, 'a');
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {std::string(19, 'a'), false},
      {body20, true},
      {"AZaz09-._~+/AZaz09-.", true},  // every class of the alphabet
      {std::string(4096, 'b'), true},
      {std::string(4097, 'b'), false},
      {body20 + "=", true},
      {body20 + "==", true},
      {body20 + std::string(8172, '='), true},   // 8192 bytes
      {body20 + std::string(8173, '='), false},  // 8193 bytes
      {std::string(4096, 'b') + std::string(4096, '='), true},
      {std::string(19, 'a') + "=", false},  // the body before the first "=" is too short
      {"abcdefghij=klmnopqrstu", false},    // "=" in the middle
      {body20 + "=a", false},
      {body20 + " ", false},
      {"abcdefghij klmnopqrst", false},
      {body20 + "\"", false},
      {body20 + "\xc3\xa9", false},  // a non-ASCII byte
      {body20 + std::string(1, '\0'), false},
      {body20 + "%", false},
      {"", false},
      {"=", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::credentials::is_valid_bearer_token(c.token), c.ok)
        << c.token.size() << " bytes: " << c.token.substr(0, 40);
  }
}

}  // namespace
