// Text at the PAC engine's boundary: the engine keeps strings as CESU-8 (characters outside the
// Basic Multilingual Plane as two 3-byte surrogate sequences), the rest of the system speaks UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quellor {

// UTF-8 into the engine's form: each character above U+FFFF becomes its surrogate pair, each
// ill-formed sequence (an encoded surrogate included) becomes U+FFFD.
std::string utf8_to_cesu8(std::string_view text);

// The engine's bytes into UTF-8: a high surrogate followed by a low one becomes the one 4-byte
// character; a lone surrogate and every ill-formed sequence become U+FFFD. Well-formed 4-byte
// sequences pass unchanged.
std::string cesu8_to_utf8(std::string_view text);

}  // namespace quellor
