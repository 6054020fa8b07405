// HttpError: why an HTTP exchange failed, and whether a time limit ended it.
#pragma once

#include <cstdint>
#include <string>

namespace client::network {

// Carries no header value, body byte or credential: only where the exchange stood and which
// limit, if any, ended it.
class HttpError {
 public:
  // Where the exchange failed.
  enum class Kind : std::uint8_t {
    route,     // the request's route: its proxy function failed or gave an unusable proxy
    connect,   // the host lookup or the TCP connection to the target
    proxy,     // reaching the proxy, or its CONNECT or SOCKS5 exchange
    tls,       // the TLS set-up or handshake with the target
    protocol,  // a request the client will not send, or an answer that is not HTTP/1.1
    io,        // sending the request or reading the answer
  };
  // The time limit that ended the exchange.
  enum class Limit : std::uint8_t {
    none,
    connection,  // establishing the connection took too long
    request,     // the whole request took too long
  };

  explicit HttpError(Kind kind, Limit limit = Limit::none) : kind_(kind), limit_(limit) {}

  Kind kind() const { return kind_; }
  Limit limit() const { return limit_; }
  bool timed_out() const { return limit_ != Limit::none; }

  // For logs and test messages, such as "connect: timed out at the connection limit".
  std::string describe() const;

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  Kind kind_;
  Limit limit_;
};

}  // namespace client::network
