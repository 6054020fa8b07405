// The HTTP token rule (RFC 9110) for methods and header names, shared by the HTTP and websocket
// clients.
#pragma once

#include <string_view>

namespace client::network {

// Letters, digits and !#$%&'*+-.^_`|~; at least one.
inline bool is_http_token(std::string_view text) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace client::network
