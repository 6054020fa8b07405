// The two proxy handshakes of connect_via_proxy over an established stream: HTTP CONNECT and
// SOCKS5 (RFC 1928, with the user name and password method of RFC 1929). Internal to the network
// modules; every failure is kNetworkProxyUnavailable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/parsed_url.h"
#include "kit/asio.h"
#include "network/tunnel/byte_stream.h"

namespace client::network::tunnel_detail {

// The largest CONNECT response head; a proxy that has not ended its head by then fails.
inline constexpr std::size_t kConnectHeadLimit = 16384;

// The Proxy-Authorization value for a proxy URL's user information: "Basic " and the Base64 of
// the percent-decoded user name, ":" and password; absent when the URL has no user name. Fails
// when the credentials do not decode. (The HTTP client sends it with the requests that an http
// proxy forwards.)
common::Expected<std::optional<std::string>, common::Code> proxy_authorization(
    const common::ParsedUrl& proxy);

// The complete CONNECT request for host:port: the request line and a Host line with the same
// authority (an IPv6 literal in brackets), then, when the proxy URL has a user name, Basic
// credentials of the percent-decoded user name and password, and the empty line. Fails when the
// credentials do not decode.
common::Expected<std::string, common::Code> connect_request(const common::ParsedUrl& proxy,
                                                            std::string_view host,
                                                            std::uint16_t port);

// Whether a CONNECT response head (up to and including its empty line) accepts the tunnel: the
// head is UTF-8 and the second piece of its status line, split at runs of Unicode white space,
// is a decimal number from 200 to 299. Header lines are not examined.
bool connect_head_accepted(std::string_view head);

// Writes the request, then reads the response head one byte at a time, so that nothing after
// it leaves the stream, and checks it.
kit::Task<common::Expected<void, common::Code>> http_connect(ByteStream& stream,
                                                             std::string request);

// The decoded user name and password of a proxy URL (an absent password is empty).
struct ProxyCredentials {
  std::string user;
  std::string password;
};

// The SOCKS5 exchange as decided before a byte is sent: the credentials, when the proxy URL has
// a user name, and the target.
struct Socks5Request {
  std::optional<ProxyCredentials> credentials;
  std::string host;
  std::uint16_t port = 0;
};

// Fails when the credentials do not decode, or the user name, password or host is longer than
// 255 bytes.
common::Expected<Socks5Request, common::Code> socks5_request(const common::ParsedUrl& proxy,
                                                             std::string_view host,
                                                             std::uint16_t port);

// Greeting, authentication when there are credentials, and the connect request with the host
// always as a domain name (address type 03), so that the proxy resolves it; the reply's bound
// address is read exactly and discarded.
kit::Task<common::Expected<void, common::Code>> socks5_handshake(ByteStream& stream,
                                                                 Socks5Request request);

}  // namespace client::network::tunnel_detail
