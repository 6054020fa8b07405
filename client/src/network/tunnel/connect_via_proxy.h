// connect_via_proxy: a byte stream to a target through an HTTP proxy (CONNECT, over TCP or over
// TLS) or a SOCKS5 proxy.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/parsed_url.h"
#include "kit/asio.h"
#include "network/tunnel/byte_stream.h"
#include "network/tunnel/connect_direct.h"

namespace client::network {

// A stream to host:port through `proxy`, a URL as choose_proxy gives it: its scheme says how.
//   "http":  CONNECT over a TCP connection to the proxy;
//   "https": CONNECT over TLS to the proxy, verified against the platform's roots (see
//            common::tls::make_verifying_client_context) and options.extra_trusted_pem, with the
//            proxy's host as server name (SNI and a name check) or, for an IP literal, an
//            address check without SNI;
//   "socks5", "socks5h": SOCKS5, identical for both: the target always goes to the proxy as a
//            name (an IP literal as its text), and the proxy resolves it.
// The proxy's port is its explicit one, else 80 for "http" and 443 for "https". A user name in
// the URL (percent-encoded, with its password or none) is decoded and sent as Basic proxy
// credentials or SOCKS5 user name and password. The target host comes without brackets; the
// CONNECT authority brackets an IPv6 literal.
//
// Everything that can be checked before connecting is (the scheme, the port, the credentials
// and the SOCKS5 field lengths), so that a request bound to fail sends nothing. The stream is
// handed out positioned right after the proxy's answer: not a byte of the tunnel is consumed.
// No time limit of its own: the caller bounds the call and may drop it at any await point,
// which closes every socket it opened. Nothing is retried or logged, and no credential appears
// anywhere. Every failure is kNetworkProxyUnavailable.
kit::Task<common::Expected<ByteStream, common::Code>> connect_via_proxy(
    common::ParsedUrl proxy, std::string host, std::uint16_t port, ConnectOptions options = {});

// A stream to the proxy itself, for requests that the proxy forwards: TCP to an "http" proxy,
// TLS over TCP to an "https" one, with the same port, addresses and verification as above and no
// handshake. Any other scheme fails before connecting. Every failure is kNetworkProxyUnavailable.
kit::Task<common::Expected<ByteStream, common::Code>> connect_to_proxy(common::ParsedUrl proxy,
                                                                       ConnectOptions options = {});

}  // namespace client::network
