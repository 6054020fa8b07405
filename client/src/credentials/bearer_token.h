// The one syntax rule for bearer tokens, shared by the sign-in exchange, token installation and
// the token store.
#pragma once

#include <string_view>

namespace client::credentials {

// At most 8192 bytes; before the first "=" (or in the whole token when it has none) 20 to 4096
// bytes, each an ASCII letter, an ASCII digit or one of - . _ ~ + /; from the first "=" on,
// nothing but "=".
bool is_valid_bearer_token(std::string_view token);

}  // namespace client::credentials
