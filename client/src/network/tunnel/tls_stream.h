// TLS over an established byte stream, verified and bound to the host it must reach: the stream
// to an https proxy, and the HTTP client's stream to an https target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "common/error.h"
#include "kit/asio.h"
#include "network/tunnel/byte_stream.h"

namespace client::network {

// The name a TLS peer must prove for a host that is a name: the host without one final dot (a
// server name is sent and checked without it); absent when it cannot be a server name (see
// common::tls::is_valid_server_name). Checked before connecting, so that a connection bound to
// fail sends nothing.
std::optional<std::string> tls_server_name(std::string_view host);

// The TLS handshake over `stream` with a verifying client context (common::tls), which the new
// stream keeps its own reference to: `host` is a name from tls_server_name (sent as SNI and
// checked against the certificate's names) or, when host_is_ip, an IP literal without brackets
// (checked against its addresses, no SNI). The new stream owns the old one. No time limit of its
// own; a dropped call closes the stream. Every failure is kNetworkProxyUnavailable.
kit::Task<common::Expected<ByteStream, common::Code>> start_tls(ByteStream stream, SSL_CTX* context,
                                                                std::string host, bool host_is_ip);

}  // namespace client::network
