// The CONNECT and SOCKS5 handshakes, byte for byte.
#include "network/tunnel/proxy_exchange.h"

#include <array>
#include <cstddef>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/base64.h"
#include "common/percent_decode.h"
#include "common/text_units.h"
#include "common/white_space.h"
#include "network/policy/route.h"
#include "network/tunnel/dropped.h"

namespace client::network::tunnel_detail {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// as_tuple makes a failed operation complete with its error code instead of throwing. Each wait
// below can then call throw_if_dropped before it reports a failure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<kit::Executor>{});
// SOCKS5 carries each length in one byte, so a user name, password or host over 255 bytes cannot
// be sent.
constexpr std::size_t kSocksFieldLimit = 255;

tl::unexpected<common::Code> unavailable() {
  return common::fail(kNetworkProxyUnavailable);
}

// The decoded user name and password of a proxy URL; absent when it has no user name.
common::Expected<std::optional<ProxyCredentials>, common::Code> proxy_credentials(
    const common::ParsedUrl& proxy) {
  // Without a user name there are no credentials, even if the URL has a password.
  if (proxy.username().empty()) {
    return std::nullopt;
  }
  // Both parts are decoded. If percent_decode rejects either one, the whole proxy URL fails.
  std::optional<std::string> user = common::percent_decode(proxy.username());
  std::optional<std::string> password = common::percent_decode(proxy.password());
  if (!user || !password) {
    return unavailable();
  }
  return ProxyCredentials{std::move(*user), std::move(*password)};
}

// The first two pieces of a line split at runs of White_Space (white space at its start begins no
// piece); a piece the line does not have is empty.
std::array<std::string_view, 2> first_two_pieces(std::string_view line) {
  // Example: for "HTTP/1.1 200 OK", the first pass skips no space and takes "HTTP/1.1"; the second
  // skips the space and takes "200". white_space_at gives the byte length of the white space at a
  // position, or 0, so a multi-byte space is skipped whole.
  std::array<std::string_view, 2> pieces{};
  std::size_t at = 0;
  for (std::string_view& piece : pieces) {
    while (at < line.size()) {
      const std::size_t space = common::white_space_at(line, at);
      if (space == 0) {
        break;
      }
      at += space;
    }
    const std::size_t start = at;
    while (at < line.size() && common::white_space_at(line, at) == 0) {
      ++at;
    }
    piece = line.substr(start, at - start);
  }
  return pieces;
}

// An unsigned 16-bit decimal number: one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  // Empty text fails, as does any non-digit such as a sign or a space. The check after each digit
  // stops value early: "65536" fails at its last digit. Leading zeros pass, so "0200" is 200.
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

kit::Task<bool> write_all(ByteStream& stream, std::string_view bytes) {
  auto writing = asio::async_write(stream, asio::buffer(bytes), kAwait);
  const std::tuple<error_code, std::size_t> written = co_await std::move(writing);
  // A write that stops making progress ends without an error, short.
  if (std::get<0>(written) || std::get<1>(written) != bytes.size()) {
    co_await throw_if_dropped();
    co_return false;
  }
  co_return true;
}

kit::Task<bool> read_exactly(ByteStream& stream, std::span<std::uint8_t> bytes) {
  // Either the whole span is filled or the call fails. A peer that ends early gives eof and a
  // short count, and both count as failure.
  auto reading = asio::async_read(stream, asio::buffer(bytes.data(), bytes.size()), kAwait);
  const std::tuple<error_code, std::size_t> read = co_await std::move(reading);
  if (std::get<0>(read) || std::get<1>(read) != bytes.size()) {
    co_await throw_if_dropped();
    co_return false;
  }
  co_return true;
}

}  // namespace

common::Expected<std::optional<std::string>, common::Code> proxy_authorization(
    const common::ParsedUrl& proxy) {
  const auto credentials = proxy_credentials(proxy);
  if (!credentials) {
    return unavailable();
  }
  if (!*credentials) {
    return std::nullopt;
  }
  // The user and password are joined with a colon and Base64-encoded. For user "a" and password
  // "b" the value is "Basic YTpi".
  const std::string pair = (*credentials)->user + ":" + (*credentials)->password;
  return "Basic " + common::base64_encode(
                        std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

common::Expected<std::string, common::Code> connect_request(const common::ParsedUrl& proxy,
                                                            std::string_view host,
                                                            std::uint16_t port) {
  const auto authorization = proxy_authorization(proxy);
  if (!authorization) {
    return unavailable();
  }
  // Any colon marks an IPv6 literal, since a name or an IPv4 address has none. So "::1" with port
  // 443 gives "[::1]:443".
  std::string authority =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  authority += ":" + std::to_string(port);
  // The same authority goes in the request line and in the Host header, and an empty line ends the
  // request.
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (*authorization) {
    request += "Proxy-Authorization: " + **authorization + "\r\n";
  }
  request += "\r\n";
  return request;
}

bool connect_head_accepted(std::string_view head) {
  if (!common::is_valid_utf8(head)) {
    return false;
  }
  // The status line is everything before the first LF, with a trailing CR removed.
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) {
    status_line.remove_suffix(1);
  }
  // The second piece is the status code. "HTTP/1.1 200 Connection established" gives 200 and
  // passes, while 407 fails. The reason phrase and the headers are not examined.
  const std::optional<std::uint16_t> status = parse_u16(first_two_pieces(status_line)[1]);
  return status && *status >= 200 && *status <= 299;
}

kit::Task<common::Expected<void, common::Code>> http_connect(ByteStream& stream,
                                                             std::string request) {
  if (!co_await write_all(stream, request)) {
    co_return unavailable();
  }
  std::string head;
  char byte = 0;
  // One byte is read at a time, so nothing after the blank line is consumed and the tunnel's first
  // bytes stay in the stream.
  while (!(head.size() >= 4 && head.ends_with("\r\n\r\n"))) {
    // A proxy that sends kConnectHeadLimit bytes without the blank line fails.
    if (head.size() >= kConnectHeadLimit) {
      co_return unavailable();
    }
    auto reading = stream.async_read_some(asio::buffer(&byte, 1), kAwait);
    const std::tuple<error_code, std::size_t> read = co_await std::move(reading);
    if (std::get<0>(read) || std::get<1>(read) != 1) {
      co_await throw_if_dropped();
      co_return unavailable();
    }
    head.push_back(byte);
  }
  if (!connect_head_accepted(head)) {
    co_return unavailable();
  }
  co_return common::Expected<void, common::Code>{};
}

common::Expected<Socks5Request, common::Code> socks5_request(const common::ParsedUrl& proxy,
                                                             std::string_view host,
                                                             std::uint16_t port) {
  auto credentials = proxy_credentials(proxy);
  if (!credentials) {
    return unavailable();
  }
  if (*credentials && ((*credentials)->user.size() > kSocksFieldLimit ||
                       (*credentials)->password.size() > kSocksFieldLimit)) {
    return unavailable();
  }
  if (host.size() > kSocksFieldLimit) {
    return unavailable();
  }
  return Socks5Request{std::move(*credentials), std::string(host), port};
}

kit::Task<common::Expected<void, common::Code>> socks5_handshake(ByteStream& stream,
                                                                 Socks5Request request) {
  // Only one method is offered: 0x02 (user name and password) when there are credentials,
  // otherwise 0x00 (none). The proxy must choose exactly that method.
  const std::uint8_t method = request.credentials ? 0x02 : 0x00;
  const std::string greeting{'\x05', '\x01', static_cast<char>(method)};
  if (!co_await write_all(stream, greeting)) {
    co_return unavailable();
  }
  std::array<std::uint8_t, 2> chosen{};
  // Fails unless the reply has version 5 and the offered method; any other value fails.
  if (!co_await read_exactly(stream, chosen) || chosen[0] != 0x05 || chosen[1] != method) {
    co_return unavailable();
  }

  if (request.credentials) {
    const ProxyCredentials& credentials = *request.credentials;
    // User name and password version 1, with each field after its one-byte length. The limits
    // checked in socks5_request keep these casts from wrapping.
    std::string auth{'\x01', static_cast<char>(credentials.user.size())};
    auth += credentials.user;
    auth.push_back(static_cast<char>(credentials.password.size()));
    auth += credentials.password;
    if (!co_await write_all(stream, auth)) {
      co_return unavailable();
    }
    std::array<std::uint8_t, 2> status{};
    // Status 0 means success; any other value fails.
    if (!co_await read_exactly(stream, status) || status[0] != 0x01 || status[1] != 0x00) {
      co_return unavailable();
    }
  }

  // A CONNECT with address type 3 (a name) sends even an IP literal as text, and the proxy
  // resolves it. The port follows high byte first, so 443 becomes 0x01 0xBB.
  std::string connect{'\x05', '\x01', '\x00', '\x03', static_cast<char>(request.host.size())};
  connect += request.host;
  connect.push_back(static_cast<char>(request.port >> 8));
  connect.push_back(static_cast<char>(request.port & 0xff));
  if (!co_await write_all(stream, connect)) {
    co_return unavailable();
  }
  std::array<std::uint8_t, 4> reply{};
  // Version 5, reply 0 (succeeded) and a zero reserved byte are required. reply[3] is the address
  // type of the bound address that follows.
  if (!co_await read_exactly(stream, reply) || reply[0] != 0x05 || reply[1] != 0x00 ||
      reply[2] != 0x00) {
    co_return unavailable();
  }
  // The bound address and port, read to their end and discarded.
  std::size_t rest = 0;
  // IPv4 is 4 bytes plus a 2-byte port, IPv6 is 16 plus 2, and a name is its length plus 2. Any
  // other type fails, because its length is unknown.
  if (reply[3] == 0x01) {
    rest = 4 + 2;
  } else if (reply[3] == 0x04) {
    rest = 16 + 2;
  } else if (reply[3] == 0x03) {
    std::array<std::uint8_t, 1> length{};
    if (!co_await read_exactly(stream, length)) {
      co_return unavailable();
    }
    rest = std::size_t{length[0]} + 2;
  } else {
    co_return unavailable();
  }
  // Sized for the largest case, a 255-byte name plus the port, so every value of rest fits.
  std::array<std::uint8_t, 255 + 2> bound{};
  // Reading exactly rest bytes leaves the stream at the tunnel's first byte.
  if (!co_await read_exactly(stream, std::span(bound.data(), rest))) {
    co_return unavailable();
  }
  co_return common::Expected<void, common::Code>{};
}

}  // namespace client::network::tunnel_detail
