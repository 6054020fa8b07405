// Verifying TLS client contexts and per-connection peer names over OpenSSL.
#include "tls/verifying_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace common::tls {

namespace {

// The oldest queued OpenSSL error as text (the queue is emptied), or fallback when there is none.
std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(fallback);
  }
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return std::string(buf.data());
}

// The variables name the roots *instead of* the system's. OpenSSL's default verify paths alone
// would not do that: with only SSL_CERT_FILE set they still trust the system directory. A missing
// store is not an error of its own: with nothing trusted, every handshake fails verification,
// which is the safe outcome.
void load_roots(SSL_CTX* ctx) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file == nullptr && dir == nullptr) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (file != nullptr) {
      X509_STORE_load_file(store, file);
    }
    if (dir != nullptr) {
      X509_STORE_load_path(store, dir);
    }
  }
  ERR_clear_error();
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_label_byte(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const {
  SSL_CTX_free(ctx);
}

common::Expected<SslCtxPtr, std::string> make_verifying_client_context(
    std::string_view extra_trusted_pem) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return common::fail(take_openssl_error("cannot create a TLS context"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  load_roots(ctx.get());

  if (!extra_trusted_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    BIO* bio =
        BIO_new_mem_buf(extra_trusted_pem.data(), static_cast<int>(extra_trusted_pem.size()));
    if (bio == nullptr) {
      return common::fail(take_openssl_error("cannot read the trusted certificates"));
    }
    int added = 0;
    std::string failure;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      const int ok = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (ok != 1) {
        failure = take_openssl_error("cannot add a trusted certificate");
        break;
      }
      ++added;
    }
    BIO_free(bio);
    if (failure.empty() && added == 0) {
      failure = take_openssl_error("no certificate in the trusted PEM text");
    }
    if (!failure.empty()) {
      return common::fail(std::move(failure));
    }
    // Reading stops at the end of the text with a "no start line" error that means nothing.
    ERR_clear_error();
  }
  return ctx;
}

common::Expected<void, std::string> expect_peer(SSL* ssl, std::string_view host, bool host_is_ip) {
  ERR_clear_error();
  const std::string name(host);
  if (host_is_ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return common::fail(take_openssl_error("bad server address"));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return common::fail(take_openssl_error("bad server name"));
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return common::fail(take_openssl_error("bad server name"));
  }
  return {};
}

bool is_valid_server_name(std::string_view host) {
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (host.empty() || host.size() > 253) {
    return false;
  }
  std::string_view last;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!is_label_byte(c)) {
        return false;
      }
    }
    last = label;
    start = dot + 1;
  }
  for (char c : last) {
    if (!is_ascii_digit(c)) {
      return true;
    }
  }
  return false;
}

std::string verify_failure_text(const SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) {
    return {};
  }
  return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
}

}  // namespace common::tls
