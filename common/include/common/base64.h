// Base64 with the standard alphabet and "=" padding; decoding accepts only the canonical form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Standard alphabet, padded with "=" to a multiple of 4 characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// One of the 64 characters of the standard alphabet: A-Z, a-z, 0-9, "+" and "/" (not "=").
bool is_base64_alphabet(char c);

// Strict decoding: only the characters A-Z, a-z, 0-9, "+" and "/", a length that is a multiple
// of 4, at most two "=" and only at the end, and unused bits of the last group zero (so every
// byte string has exactly one accepted text). No whitespace. Empty on any departure.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace common
