// Writing proxy credentials into a proxy URL.
#include "types/proxy_credentials.h"

namespace quellor {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_credential(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (is_unreserved(c)) {
      out.push_back(raw);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string proxy_url_with_credentials(std::string_view scheme,
                                       const ProxyCredentials& credentials,
                                       std::string_view address) {
  std::string out(scheme);
  out += "://";
  out += percent_encode_credential(credentials.user);
  if (!credentials.password.empty()) {
    out.push_back(':');
    out += percent_encode_credential(credentials.password);
  }
  out.push_back('@');
  out += address;
  return out;
}

}  // namespace quellor
