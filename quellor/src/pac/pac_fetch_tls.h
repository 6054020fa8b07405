// Verifying TLS client set-up over OpenSSL: trusted roots, peer verification, host-name check and
// SNI. Written against OpenSSL alone (no Asio), so that any client can wrap the context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "common/error.h"

namespace quellor::tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS client context that verifies every peer: OpenSSL's default verify paths (which honour
// SSL_CERT_FILE and SSL_CERT_DIR), plus the PEM certificates of extra_trusted_pem when it is not
// empty; the provider's default protocol versions and algorithms; no client certificate. On
// failure, OpenSSL's text for the error.
common::Expected<SslCtxPtr, std::string> make_verifying_client_context(
    std::string_view extra_trusted_pem = {});

// Binds one connection to the host it is meant to reach, before its handshake: a host name is
// sent as SNI and must match the certificate's DNS names; an IP address literal (IPv6 without
// brackets) must match its IP addresses and is not sent as SNI.
common::Expected<void, std::string> expect_peer(SSL* ssl, std::string_view host, bool host_is_ip);

// After a failed handshake: "certificate verify failed: " and OpenSSL's reason when the peer's
// certificate was refused, else empty.
std::string verify_failure_text(const SSL* ssl);

}  // namespace quellor::tls
