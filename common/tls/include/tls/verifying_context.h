// The verifying TLS client set-up that every TLS client of the program shares (the PAC download,
// the proxied connections, the HTTP client, the websockets): trusted roots, peer verification,
// host-name check and SNI. Written against OpenSSL alone (no Asio, no Beast), so that any client
// can wrap the context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "common/error.h"

namespace common::tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS client context that verifies every peer, with the provider's default protocol versions
// and algorithms and no client certificate. Its roots: when the environment variable
// SSL_CERT_FILE or SSL_CERT_DIR is set, only the PEM certificates of that file and that directory
// (hashed names, as c_rehash writes them); otherwise OpenSSL's default verify paths (Debian's
// ca-certificates). Errors of the loading itself are ignored: with nothing trusted, every
// handshake fails verification. The PEM certificates of extra_trusted_pem are trusted as well
// when it is not empty (in-process tests add their CA here; empty in production). On failure,
// OpenSSL's text for the error.
common::Expected<SslCtxPtr, std::string> make_verifying_client_context(
    std::string_view extra_trusted_pem = {});

// Binds one connection to the host it is meant to reach, before its handshake: a host name is
// sent as SNI and must match the certificate's DNS names; an IP address literal (IPv6 without
// brackets) must match its IP addresses and is not sent as SNI.
common::Expected<void, std::string> expect_peer(SSL* ssl, std::string_view host, bool host_is_ip);

// Whether a host name can be a TLS server name: at most 253 bytes without one final dot, labels
// of 1 to 63 ASCII letters, digits, "-" or "_" that neither start nor end with "-", and a last
// label that is not all digits (that would be an address written wrongly). IP address literals
// are not names; they go to expect_peer as addresses.
bool is_valid_server_name(std::string_view host);

// After a failed handshake: "certificate verify failed: " and OpenSSL's reason when the peer's
// certificate was refused, else empty.
std::string verify_failure_text(const SSL* ssl);

}  // namespace common::tls
