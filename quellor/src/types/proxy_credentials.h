// Proxy credentials inside a proxy address: the user name and password of a proxy URL
// ("scheme://user:password@host:port"), percent-encoded there and decoded by the transport right
// before its handshake with the proxy.
#pragma once

#include <string>
#include <string_view>

namespace quellor {

// A user name and password as the proxy must receive them (decoded). An empty user name means
// no credentials.
struct ProxyCredentials {
  std::string user;
  std::string password;
  friend bool operator==(const ProxyCredentials&, const ProxyCredentials&) = default;
};

// Every byte other than an ASCII letter, a digit, "-", ".", "_" or "~" written as "%" and two
// upper-case hexadecimal digits, so that no byte of a credential can end or split the URL's user
// information.
std::string percent_encode_credential(std::string_view text);

// scheme "://" user [":" password] "@" address, with user and password percent-encoded; the
// password and its ":" are left out when the password is empty.
std::string proxy_url_with_credentials(std::string_view scheme,
                                       const ProxyCredentials& credentials,
                                       std::string_view address);

}  // namespace quellor
